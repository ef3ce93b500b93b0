#include "calendar.h"

// |count| steps of one day; on a failed step out holds the last good one.
int tm_add_days(const struct tm *in, int count, struct tm *out) {
    int step = count < 0 ? -SECS_PER_DAY : SECS_PER_DAY;
    uint32_t n = count < 0 ? 0u - (uint32_t)count : (uint32_t)count;

    for (; n; n--, in = out)
        if (tm_add_seconds(in, step, out)) return -1;
    return 0;
}
