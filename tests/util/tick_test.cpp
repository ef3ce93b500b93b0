#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tick.h"

namespace {

uint64_t clock_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Waits (without asserting on how long) until the clock has moved on.
void let_clock_move(uint64_t from) {
    while (clock_ms() < from + 2) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

TEST(GetTickCount, FreshAndCachedReadings) {
    uint64_t before = clock_ms();
    uint64_t fresh = get_tick_count(1);
    uint64_t after = clock_ms();
    EXPECT_GE(fresh, before);
    EXPECT_LE(fresh, after);

    let_clock_move(after);
    // Without refresh the last reading comes back, however much time passed.
    EXPECT_EQ(get_tick_count(0), fresh);
    uint64_t again = get_tick_count(1);
    EXPECT_GT(again, fresh);
    EXPECT_EQ(get_tick_count(0), again);
}

TEST(GetTickCount, ManyThreads) {
    uint64_t start = get_tick_count(1);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 20000; n++) {
                uint64_t v = get_tick_count((n + i) % 3 == 0);
                // Every value is some thread's whole reading of this run.
                if (v < start || v > clock_ms()) bad = true;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(bad);
    EXPECT_GE(get_tick_count(0), start);
    EXPECT_LE(get_tick_count(0), clock_ms());
}

TEST(TickIntervalElapsed, StampsFromThePastAndTheFuture) {
    struct {
        uint64_t stamp;
        const char *what;
    } cases[] = {{0, "zero"}, {UINT64_MAX, "far future"}, {UINT64_MAX - 500, "future, no wrap"}};
    for (auto &c : cases) {
        uint64_t stamp = c.stamp;
        uint64_t before = clock_ms();
        EXPECT_EQ(tick_interval_elapsed(&stamp, 1000), 0) << c.what;
        EXPECT_GE(stamp, before) << c.what;
        EXPECT_LE(stamp, clock_ms()) << c.what;
    }
    uint64_t future = get_tick_count(1) + 60000, stamp = future;
    EXPECT_EQ(tick_interval_elapsed(&stamp, 1000), 0);
    EXPECT_LT(stamp, future);
}

TEST(TickIntervalElapsed, RunsOutStrictlyAfterTheInterval) {
    // 1001 ms old has run out, whatever the clock does meanwhile.
    uint64_t now = get_tick_count(1), stamp = now - 1001;
    EXPECT_EQ(tick_interval_elapsed(&stamp, 1000), 0);
    EXPECT_GE(stamp, now);

    // Well inside the interval nothing changes.
    now = get_tick_count(1);
    stamp = now - 10;
    EXPECT_EQ(tick_interval_elapsed(&stamp, 1000), -1);
    EXPECT_EQ(stamp, now - 10);

    // Exactly 1000 ms old is not yet run out: only judged on a try in which
    // the clock did not move on between the readings around the call.
    bool judged = false;
    for (int tries = 0; tries < 1000 && !judged; tries++) {
        uint64_t t1 = get_tick_count(1);
        stamp = t1 - 1000;
        int r = tick_interval_elapsed(&stamp, 1000);
        if (get_tick_count(1) != t1) continue;
        judged = true;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(stamp, t1 - 1000);
    }
    EXPECT_TRUE(judged);
}

} // namespace
