#include "tick.h"

#include <atomic>
#include <time.h>

// Milliseconds of CLOCK_MONOTONIC. With refresh 0 the last reading is given
// back without a system call; the first call always reads the clock.
extern "C" uint64_t get_tick_count(int refresh) {
    static std::atomic<uint64_t> cache{0};

    if (!refresh) {
        uint64_t last = cache.load();
        if (last) return last;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
    cache.exchange(now);
    return cache.load();
}
