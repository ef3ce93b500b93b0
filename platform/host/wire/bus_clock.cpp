#include "bus_clock.h"

#include <atomic>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// A one-shot program (a probe's request) reads the clock twice, for its
// hello and its message: a system call costs less then than the first
// reading through the vDSO, which faults its clock pages in. A program that
// goes on reads it through the vDSO from the third reading on, a fraction
// of a system call each.
enum { BY_SYSTEM_CALL = 2 };

uint32_t bus_clock_ms(void) {
    static std::atomic<unsigned> readings{0};
    struct timespec ts;
    if (readings.load(std::memory_order_relaxed) < BY_SYSTEM_CALL) {
        readings.fetch_add(1, std::memory_order_relaxed);
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    } else {
        clock_gettime(CLOCK_MONOTONIC, &ts);
    }
    // Only the low 32 bits travel; tv_nsec's division in 32 bits is a
    // multiply on the 32-bit device.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint32_t)ts.tv_nsec / 1000000u);
}
