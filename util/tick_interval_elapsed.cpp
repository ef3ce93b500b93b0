/*
 * Elapsed means strictly more than interval_ms past *stamp, or *stamp ahead of now.
 */
#include "tick.h"

int tick_interval_elapsed(uint64_t *stamp, unsigned int interval_ms) {
    uint64_t now = get_tick_count(1);

    if (*stamp > now || *stamp + interval_ms < now) {
        *stamp = now;
        return 0;
    }
    return -1;
}
