// The router and the module library take connection buffers and deferred
// calls from the start-up arena, and from the heap once it is spent. These
// tests cross that boundary and check that nothing is lost or reordered on
// the way.
#include "bus_frame.h"
#include "event_loop.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<int> ran;
void note(void *arg) {
    ran.push_back((int)(intptr_t)arg);
}

// A burst of deferred calls whose records fill the arena (32 KiB) runs in
// the order it was made, and so does the next one.
TEST(Storage, DeferredCallsKeepTheirOrderBeyondTheArena) {
    for (int burst : {3, 2000, 2000}) {
        ran.clear();
        for (int i = 0; i < burst; i++)
            ASSERT_EQ(evl_defer(note, (void *)(intptr_t)i), 0);
        for (int turns = 0; (int)ran.size() < burst && turns < 10 * burst; turns++)
            evl_turn(0);
        std::vector<int> want;
        for (int i = 0; i < burst; i++)
            want.push_back(i);
        EXPECT_EQ(ran, want);
    }
}

void write_frame(int fd, uint32_t seq, size_t len) {
    bus_frame f = {};
    f.type = BUS_POST;
    f.len = (uint32_t)len;
    f.seq = seq;
    std::string payload(len, '\0');
    for (size_t i = 0; i < len; i++)
        payload[i] = (char)(seq * 31 + i * 7);
    std::string bytes((const char *)&f, sizeof f);
    bytes += payload;
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += (size_t)n;
    }
}

// Reads one frame, filling as needed; checks its payload against write_frame.
void expect_frame(bus_reader *r, int fd, uint32_t seq, size_t len) {
    bus_frame f;
    const char *payload;
    int got;
    while ((got = bus_reader_next(r, &f, &payload)) == 0)
        ASSERT_EQ(bus_reader_fill(r, fd), 1);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(f.seq, seq);
    ASSERT_EQ(f.len, len);
    for (size_t i = 0; i < len; i++)
        ASSERT_EQ(payload[i], (char)(seq * 31 + i * 7)) << "frame " << seq << " byte " << i;
}

// Two connections read at once, each starting in the arena and growing
// past it to the heap with frames in flight, then a third after them.
TEST(Storage, ConnectionBuffersGrowAndHandOverWithoutLosingBytes) {
    int a[2], b[2], c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    bus_reader ra = {}, rb = {}, rc = {};
    const size_t sizes[] = {0, 10, 4000, 3, 70000, 5};
    uint32_t seq = 0;
    for (size_t len : sizes) {
        // A small frame left half-read before a large one makes the buffer
        // move with unread bytes in it.
        write_frame(a[1], ++seq, len);
        write_frame(b[1], seq, len);
        expect_frame(&ra, a[0], seq, len);
        expect_frame(&rb, b[0], seq, len);
    }
    bus_reader_free(&ra);
    bus_reader_free(&rb);
    for (size_t len : sizes) {
        write_frame(c[1], ++seq, len);
        expect_frame(&rc, c[0], seq, len);
    }
    bus_reader_free(&rc);
    for (int fd : {a[0], a[1], b[0], b[1], c[0], c[1]})
        close(fd);
}

} // namespace
