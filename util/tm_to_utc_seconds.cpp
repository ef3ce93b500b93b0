#include "calendar.h"
#include "int32.h"

// UTC seconds of the calendar fields, no time zone applied. The year is
// taken to begin on 1 March, so that the leap day is the last day of the
// year and 367 * m / 12 counts the days before month m. Every step is
// unsigned 32-bit arithmetic that wraps, as on the device, and the result is
// read back as signed: negative before 1970 and again after 2038.
//
// EPOCH_DAY is the day count below for 1970-01-01 (year 1969 of this
// reckoning, month 11, day 1), so that the epoch is day 0.
enum : uint32_t { EPOCH_DAY = 1969 / 4 - 1969 / 100 + 1969 / 400 + 367 * 11 / 12 + 1 + 365 * 1969 };
static_assert(EPOCH_DAY == 719499, "the days from 1 March of year 0 to the epoch, plus one");

int32_t tm_to_utc_seconds(const struct tm *t) {
    uint32_t y = (uint32_t)t->tm_year + TM_YEAR_BASE, m = (uint32_t)t->tm_mon + 1;

    if (t->tm_mon > 1) {
        m -= 2;
    } else {
        m += 10;
        y -= 1;
    }
    uint32_t days =
        y / 4 - y / 100 + y / 400 + 367 * m / 12 + (uint32_t)t->tm_mday + 365 * y - EPOCH_DAY;
    return s32(days * SECS_PER_DAY + (uint32_t)t->tm_hour * SECS_PER_HOUR +
               (uint32_t)t->tm_min * SECS_PER_MINUTE + (uint32_t)t->tm_sec);
}
