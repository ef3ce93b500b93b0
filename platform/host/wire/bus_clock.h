// The bus's clock: what every deadline on the wire is written and compared
// in (docs/bus.md, "Deadline").
#pragma once

#include <stdint.h>

// The low 32 bits of CLOCK_MONOTONIC in milliseconds, read here and never
// through the program's get_tick_count(), which may count from the
// program's start: every process of the host reads the same value.
// Compared modulo 2^32 (bus_clock_before).
uint32_t bus_clock_ms(void);

// Whether the bus clock's reading a comes before b (modulo 2^32).
static inline bool bus_clock_before(uint32_t a, uint32_t b) {
    return (int32_t)(a - b) < 0;
}
