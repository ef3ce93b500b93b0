// The device's int, long and time_t are 32 bits and its arithmetic on them
// wraps. These state that wrap once, without signed overflow on any host.
#pragma once

#include <stdint.h>

// The two's-complement reading of a 32-bit pattern.
inline int32_t s32(uint32_t u) {
    return u <= INT32_MAX ? (int32_t)u : (int32_t)(u - 0x80000000u) + INT32_MIN;
}

inline int32_t add32(int32_t a, int32_t b) {
    return s32((uint32_t)a + (uint32_t)b);
}

inline int int_cmp(int a, int b) {
    return (a > b) - (a < b);
}
