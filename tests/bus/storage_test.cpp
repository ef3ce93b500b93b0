// The platform takes its name lists, deferred calls, connection buffers and
// module state from its arena, and from the heap once the arena is spent.
// These tests cross that boundary with each of them and check that nothing
// is lost, reordered or shared on the way; the arena's own rules come first.
#include "arena.h"
#include "bus.h"
#include "bus_frame.h"
#include "event_loop.h"
#include "rpc_names.h"
#include "zq_module.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct piece {
    unsigned char *p;
    size_t size;
    unsigned char fill;
};

bool intact(const piece &x, size_t size) {
    for (size_t i = 0; i < size; i++)
        if (x.p[i] != x.fill) return false;
    return true;
}

void take(std::vector<piece> &live, size_t size, unsigned char fill) {
    auto *p = (unsigned char *)arena_alloc(size);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ((uintptr_t)p % alignof(max_align_t), 0u) << size << " bytes at " << (void *)p;
    memset(p, fill, size);
    live.push_back({p, size, fill});
}

void grow(piece &x, size_t size) {
    auto *p = (unsigned char *)arena_realloc(x.p, x.size, size);
    ASSERT_NE(p, nullptr);
    x.p = p;
    ASSERT_TRUE(intact(x, x.size)) << "lost bytes growing " << x.size << " to " << size;
    ASSERT_EQ((uintptr_t)p % alignof(max_align_t), 0u);
    memset(p, x.fill, size);
    x.size = size;
}

// Pieces of many sizes, well past the arena's 32 KiB into the heap: each is
// aligned for any type and keeps its own bytes, whether it came from the
// arena or the heap, grew where it lay or moved, or followed a piece given
// back. Giving them all back must hand no piece of the arena to free(),
// which would abort (and a heap piece kept would show as a leak under the
// address sanitizer).
TEST(Arena, PiecesStayAlignedAndApartIntoTheHeap) {
    const size_t sizes[] = {1, 24, 0, 416, 4096, 17, 1024, 3000, 40000, 64};
    std::vector<piece> live;
    unsigned char fill = 0;
    for (int round = 0; round < 20; round++) {
        for (size_t size : sizes)
            take(live, size, ++fill);
        grow(live.back(), 2 * live.back().size + 8); // the newest piece
        grow(live[live.size() - 3], 5000);           // one with pieces after it
        void *gone = arena_alloc(48);                // given back at once
        memset(gone, 0xEE, 48);
        arena_free(gone);
        for (const piece &x : live)
            ASSERT_TRUE(intact(x, x.size)) << x.size << " bytes at " << (void *)x.p;
    }
    for (const piece &x : live)
        arena_free(x.p);
}

// The arena's last piece grows where it lies, and is handed out again once
// given back: a name list growing while a program registers its names, a
// deferred call's record, cost the arena nothing more. A piece behind
// another moves when it grows.
TEST(Arena, LastPieceGrowsWhereItLiesAndIsReused) {
    auto *a = (char *)arena_alloc(16), *b = (char *)arena_alloc(2048);
    if (b != a + 16) GTEST_SKIP() << "earlier tests in this process left the arena no 2 KiB";
    arena_free(b);
    EXPECT_EQ(arena_alloc(32), b);
    EXPECT_EQ(arena_realloc(b, 32, 2048), b);
    EXPECT_NE(arena_realloc(a, 16, 64), a);
}

std::vector<std::pair<int, std::string>> walked;
int collect(int id, const char *name) {
    walked.emplace_back(id, name);
    return 0;
}

// Far more names than the device has, registered in turns so that neither
// list can grow where it lies: both move through the arena to the heap.
TEST(Storage, NameListsKeepEveryEntryPastTheirFirstBlock) {
    const int first = 900000, count = 5000;
    static std::vector<std::string> names; // registered names must live on
    for (int i = 0; i < count; i++)
        names.push_back("NAME_" + std::to_string(i));
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(rpc_add_msg_name(first + i, names[i].c_str()), 0);
        ASSERT_EQ(rpc_add_mod_name(first + i, names[i].c_str()), 0);
    }
    for (auto walk : {rpc_foreach_msg_name, rpc_foreach_mod_name}) {
        walked.clear();
        walk(collect);
        std::vector<std::pair<int, std::string>> ours;
        for (auto &e : walked)
            if (e.first >= first) ours.push_back(e);
        ASSERT_EQ(ours.size(), (size_t)count);
        for (int i = 0; i < count; i++)
            ASSERT_EQ(ours[i], std::make_pair(first + i, names[i])) << "entry " << i;
    }
    for (int i : {0, 127, 128, 1023, 1024, 4999}) {
        EXPECT_EQ(rpc_msg_name(first + i), names[i]);
        EXPECT_EQ(rpc_mod_name(first + i), names[i]);
    }
}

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

class probe_module : public zq_module {
  public:
    probe_module() : zq_module(51, 0, 16, 16, 0) {}
    std::string state() {
        int fds[2];
        if (pipe(fds) != 0) return "no pipe";
        int len = 0;
        dump(fds[1], &len);
        close(fds[1]);
        std::string s(len > 0 ? (size_t)len : 0, '\0');
        if (len > 0 && read(fds[0], &s[0], s.size()) != len) s = "short read";
        close(fds[0]);
        return s;
    }
};

class storage_bus : public bus_test {};

// Several modules in one process, made and deleted in turn, each with its
// state from the arena: each keeps its own connection and id throughout.
TEST_F(storage_bus, ModulesInOneProcessKeepTheirOwnState) {
    setenv("ZQBUS_SOCKET", sock.c_str(), 1);
    auto *a = new probe_module, *b = new probe_module;
    ASSERT_EQ(a->create(70, nullptr), 0);
    ASSERT_EQ(b->create(71, nullptr), 0);
    // A post to itself comes back delivered once the module has joined.
    ASSERT_EQ(a->post_msg(70, 4, 1, nullptr, 0), 0);
    ASSERT_EQ(b->post_msg(71, 4, 1, nullptr, 0), 0);
    ASSERT_EQ(a->post_msg(71, 5, 1, nullptr, 0), 0);
    delete a;
    for (int i = 0; i < 5; i++)
        evl_turn(0); // the deleted module's state goes once its pending hook has run
    auto *c = new probe_module;
    ASSERT_EQ(c->create(72, nullptr), 0);
    ASSERT_EQ(c->post_msg(72, 4, 1, nullptr, 0), 0);
    EXPECT_EQ(c->post_msg(71, 6, 1, nullptr, 0), 0);
    EXPECT_EQ(b->post_msg(72, 7, 1, nullptr, 0), 0);
    EXPECT_EQ(c->post_msg(70, 8, 1, nullptr, 0), -1); // a has left
    EXPECT_EQ(c->state().find("module 72"), 0u) << c->state();
    EXPECT_EQ(b->state().find("module 71"), 0u) << b->state();
    delete b;
    delete c;
    unsetenv("ZQBUS_SOCKET");
}

} // namespace
