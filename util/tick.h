// The monotonic millisecond tick.
#pragma once

#include <stdint.h>

extern "C" uint64_t get_tick_count(int refresh);

// 0 when interval_ms has run out since *stamp (which then restarts at the
// current tick), -1 otherwise.
int tick_interval_elapsed(uint64_t *stamp, unsigned int interval_ms);
