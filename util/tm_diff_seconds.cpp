#include "calendar.h"

// Seconds from a to b, or INT32_MAX when either local time cannot be
// converted (b is then not tried if a failed).
int32_t tm_diff_seconds(const struct tm *a, const struct tm *b) {
    int32_t ta = tm_to_time(a);
    if (ta < 0) return INT32_MAX;
    int32_t tb = tm_to_time(b);
    if (tb < 0) return INT32_MAX;
    return tb - ta;
}
