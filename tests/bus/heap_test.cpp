// The router gives a queue's buffer back whenever the queue empties (R2);
// under a fan-out that is every receiver's buffer, again and again. The
// pages of those buffers must be reused by the next ones, not handed back
// to the system and faulted in anew each time: that once cost most of the
// router's time in a fan-out to 64.
#include "bus.h"
#include "proc_stats.h"
#include "raw_client.h"

#include <poll.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

using router_heap = bus_test;

namespace {

const int RECEIVERS = 16, BURST = 150, BURSTS = 8;
const size_t PAYLOAD = 1024;

// Reads fd until count frames of the burst have come whole (false when
// the router stops writing).
bool drain(int fd, int count, std::string *left) {
    int seen = 0;
    while (seen < count) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        left->append(buf, (size_t)n);
        size_t at = 0;
        while (left->size() - at >= sizeof(bus_frame)) {
            bus_frame f;
            memcpy(&f, left->data() + at, sizeof f);
            if (left->size() - at < sizeof f + f.len) break;
            seen += f.type == BUS_BROADCAST;
            at += sizeof f + f.len;
        }
        left->erase(0, at);
    }
    return true;
}

} // namespace

// Bursts of broadcasts fill every receiver's queue to about 150 KiB (over
// the C library's 128 KiB at which a buffer gets a mapping of its own), and
// each burst is read to the end, so that every queue empties and its
// buffer goes. After the first burst has made the heap that large, later
// bursts find their pages there (none faulted in, here); given back to
// the system each time, they were faulted in anew: about 760 pages a burst.
TEST_F(router_heap, QueuesThatEmptyAndFillAgainReuseTheirPages) {
    if (emulated()) GTEST_SKIP() << "an emulator's figures are its own";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
#endif
    std::vector<int> receivers;
    for (int i = 0; i < RECEIVERS; i++) {
        int fd = raw_join(sock, 400 + i);
        ASSERT_GE(fd, 0) << "module " << 400 + i << " could not join";
        receivers.push_back(fd);
    }
    int sender = raw_join(sock, 399);
    ASSERT_GE(sender, 0);
    std::string burst;
    for (int i = 0; i < BURST; i++)
        burst += frame(BUS_BROADCAST, 399, 0, 9, std::string(PAYLOAD, 'b'));

    long after_first = -1;
    std::vector<std::string> left(RECEIVERS);
    for (int b = 0; b < BURSTS; b++) {
        ASSERT_TRUE(send_all(sender, burst)) << "burst " << b;
        for (int i = 0; i < RECEIVERS; i++)
            ASSERT_TRUE(drain(receivers[(size_t)i], BURST, &left[(size_t)i]))
                << "burst " << b << ", module " << 400 + i;
        std::string verdicts;
        read_to_end(sender, &verdicts);
        if (b == 0) after_first = minor_faults(router->pid);
    }
    long faults = minor_faults(router->pid) - after_first;
    ASSERT_GE(after_first, 0);
    EXPECT_LT(faults, 150) << "the router faulted in " << faults << " pages over " << BURSTS - 1
                           << " bursts after the first";
    for (int fd : receivers)
        close(fd);
    close(sender);
}
