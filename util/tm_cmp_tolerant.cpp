#include "calendar.h"

// 0 when a and b are at most tolerance seconds apart, else tm_cmp; a record
// that cannot be converted makes the distance INT32_MAX, so tm_cmp decides.
int tm_cmp_tolerant(const struct tm *a, const struct tm *b, int tolerance) {
    int32_t d = tm_diff_seconds(a, b);
    if (d < 0) d = -d;
    return d > tolerance ? tm_cmp(a, b) : 0;
}
