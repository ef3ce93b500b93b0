/*
 * Orders struct tm records by hour, minute, then second only, and tests whether two time-of-day
 * ranges overlap.
 */
#include "calendar.h"
#include "int32.h"

int tod_cmp(const struct tm *a, const struct tm *b) {
    int r = int_cmp(a->tm_hour, b->tm_hour);
    if (!r) r = int_cmp(a->tm_min, b->tm_min);
    if (!r) r = int_cmp(a->tm_sec, b->tm_sec);
    return r;
}

static int within(const struct tm *t, const struct tm *from, const struct tm *to) {
    return tod_cmp(t, from) >= 0 && tod_cmp(t, to) <= 0;
}

// Both ends inclusive, so ranges that only touch overlap.
int tod_ranges_overlap(const struct tm *a_from, const struct tm *a_to, const struct tm *b_from,
                       const struct tm *b_to) {
    if (!a_from || !a_to || !b_from || !b_to) return 0;
    // Ranges overlap when an end of one lies inside the other, e.g. 08:00-10:00 and 09:00-12:00
    // through 09:00.
    return within(a_from, b_from, b_to) || within(a_to, b_from, b_to) ||
           within(b_from, a_from, a_to) || within(b_to, a_from, a_to);
}
