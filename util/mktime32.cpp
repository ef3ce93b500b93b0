#include "calendar.h"

// The device's time_t is 32 bits, so its mktime fails with -1 where the
// host's would give a value beyond them.
int32_t mktime32(struct tm *t) {
    time_t r = mktime(t);
    if (r < INT32_MIN || r > INT32_MAX) return -1;
    return (int32_t)r;
}
