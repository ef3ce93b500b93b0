// Number conversions as the device's C library makes them, where long is
// 32 bits: a 64-bit host gives exactly the device's results.
#pragma once

#include <stdint.h>

// strtoul with a 32-bit unsigned long: out-of-range text gives 0xFFFFFFFF,
// a leading '-' negates modulo 2^32. *end (when not null) as strtoul sets it.
uint32_t strtoul32(const char *s, const char **end, int base);

// strtol with a 32-bit long: out-of-range text gives INT32_MIN or INT32_MAX.
int32_t strtol32(const char *s, int base);
