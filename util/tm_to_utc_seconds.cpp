#include "calendar.h"
#include "int32.h"

// UTC seconds of the calendar fields, no time zone applied. The year is
// taken to begin on 1 March, so that the leap day is the last day of the
// year and 367 * m / 12 counts the days before month m. Every step is
// unsigned 32-bit arithmetic that wraps, as on the device, and the result is
// read back as signed: negative before 1970 and again after 2038.
int32_t tm_to_utc_seconds(const struct tm *t) {
    uint32_t y = (uint32_t)t->tm_year + 1900, m = (uint32_t)t->tm_mon + 1;

    if (t->tm_mon > 1) {
        m -= 2;
    } else {
        m += 10;
        y -= 1;
    }
    uint32_t days =
        y / 4 - y / 100 + y / 400 + 367 * m / 12 + (uint32_t)t->tm_mday + 365 * y - 719499;
    return s32(((days * 24 + (uint32_t)t->tm_hour) * 60 + (uint32_t)t->tm_min) * 60 +
               (uint32_t)t->tm_sec);
}
