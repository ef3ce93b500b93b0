#include "tick.h"

#include <atomic>
#include <time.h>

// Milliseconds of CLOCK_MONOTONIC. With refresh 0 the last reading is given
// back without a system call; the first call always reads the clock.
//
// The cached read is the whole cost of a call with refresh 0: one atomic
// 64-bit load (on x86-64 a plain load; on ARMv7 an LDREXD and a barrier).
// The cache is constant-initialised, so no guard is checked on the way.
extern "C" uint64_t get_tick_count(int refresh) {
    static std::atomic<uint64_t> cache{0};

    if (!refresh) {
        uint64_t last = cache.load();
        if (last) return last;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_nsec is below 10^9, so its division is done in 32 bits: a multiply
    // on the 32-bit device rather than a call to its 64-bit division.
    uint64_t now = (uint64_t)ts.tv_sec * 1000 + (uint32_t)ts.tv_nsec / 1000000u;
    cache.exchange(now);
    return cache.load();
}
