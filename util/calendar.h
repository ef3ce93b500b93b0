// Calendar arithmetic on broken-down times. Seconds are the device's 32-bit
// time_t; years given as int are full years (2024), months 1 to 12.
#pragma once

#include <stdint.h>
#include <time.h>

#include "zq_exports.h"

// tm_year counts years from TM_YEAR_BASE; seconds count from 1970-01-01
// 00:00:00 UTC.
enum : int {
    TM_YEAR_BASE = 1900,
    SECS_PER_MINUTE = 60,
    SECS_PER_HOUR = 60 * SECS_PER_MINUTE,
    SECS_PER_DAY = 24 * SECS_PER_HOUR,
    SECS_PER_YEAR = 365 * SECS_PER_DAY,
    SECS_PER_LEAP_YEAR = 366 * SECS_PER_DAY,
};

int tm_cmp_year(const struct tm *a, const struct tm *b);
int tm_cmp_mon(const struct tm *a, const struct tm *b);
int tm_cmp_mday(const struct tm *a, const struct tm *b);
int tm_cmp_wday(const struct tm *a, const struct tm *b);
int tod_cmp(const struct tm *a, const struct tm *b);
int tod_ranges_overlap(const struct tm *a_from, const struct tm *a_to, const struct tm *b_from,
                       const struct tm *b_to);

int is_leap_year(int year);
int daysofmonth(int year, int month);
int day_of_week(int year, int month, int day);
int nth_weekday_of_month(int year, int month, int wday, int n);

int32_t tm_to_time(const struct tm *t);
int32_t tm_diff_seconds(const struct tm *a, const struct tm *b);
int tm_cmp_tolerant(const struct tm *a, const struct tm *b, int tolerance);
int32_t tm_to_utc_seconds(const struct tm *t);

// in and out may be the same record.
int tm_add_seconds(const struct tm *in, int seconds, struct tm *out);
int tm_add_days(const struct tm *in, int count, struct tm *out);
int tm_add_months(const struct tm *in, int count, struct tm *out);
int tm_add_years(const struct tm *in, int count, struct tm *out);

// mktime as the device has it: -1 also when the result does not fit 32 bits.
int32_t mktime32(struct tm *t);
// asctime's text of *t, newline included, or "?\n" for a year it cannot print.
const char *tm_text(const struct tm *t);
