// Alone in its program, so that nothing has read the tick before.
#include <time.h>

#include <gtest/gtest.h>

#include "tick.h"

namespace {

uint64_t clock_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

TEST(GetTickCount, FirstCallReadsTheClockEvenWithoutRefresh) {
    uint64_t before = clock_ms();
    uint64_t first = get_tick_count(0);
    EXPECT_GE(first, before);
    EXPECT_LE(first, clock_ms());
}

} // namespace
