#include "calendar.h"
#include "int32.h"

// Year, month, day, then the time of day; no other field takes part and
// nothing is normalised.
extern "C" int tm_cmp(const struct tm *a, const struct tm *b) {
    int r = tm_cmp_year(a, b);
    if (!r) r = tm_cmp_mon(a, b);
    if (!r) r = tm_cmp_mday(a, b);
    if (!r) r = tod_cmp(a, b);
    return r;
}

int tm_cmp_year(const struct tm *a, const struct tm *b) {
    return int_cmp(a->tm_year, b->tm_year);
}
int tm_cmp_mon(const struct tm *a, const struct tm *b) {
    return int_cmp(a->tm_mon, b->tm_mon);
}
int tm_cmp_mday(const struct tm *a, const struct tm *b) {
    return int_cmp(a->tm_mday, b->tm_mday);
}
int tm_cmp_wday(const struct tm *a, const struct tm *b) {
    return int_cmp(a->tm_wday, b->tm_wday);
}
