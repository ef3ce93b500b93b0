// Independent calendar arithmetic the tests measure the library against.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar, by eras
// of 400 years (after H. Hinnant's days_from_civil).
inline int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// 0 = Sunday; 1970-01-01 was a Thursday.
inline int weekday_of(int64_t y, int m, int d) {
    int64_t w = (days_from_civil(y, m, d) + 4) % 7;
    return (int)(w < 0 ? w + 7 : w);
}

inline int month_days(int64_t y, int m) {
    return (int)(m == 12 ? days_from_civil(y + 1, 1, 1) - days_from_civil(y, 12, 1)
                         : days_from_civil(y, m + 1, 1) - days_from_civil(y, m, 1));
}

// Seconds since 1970 of the calendar fields (in range), in 64 bits.
inline int64_t utc_seconds(const struct tm &t) {
    return days_from_civil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 86400 + t.tm_hour * 3600 +
           t.tm_min * 60 + t.tm_sec;
}

// The low 32 bits of v read as two's complement.
inline int64_t wrap32(int64_t v) {
    int64_t r = v & 0xFFFFFFFF;
    return r >= 0x80000000LL ? r - 0x100000000LL : r;
}

// A record in the struct tm convention, with its weekday and day of the year
// filled in, as the C library would.
inline struct tm civil_tm(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_wday = weekday_of(y, mon, d);
    t.tm_yday = (int)(days_from_civil(y, mon, d) - days_from_civil(y, 1, 1));
    return t;
}

// timegm without touching the record (timegm normalises it and clears tm_isdst).
inline int64_t timegm_of(struct tm t) {
    return (int64_t)timegm(&t);
}

inline struct tm utc_tm(int64_t seconds) {
    struct tm t;
    time_t when = (time_t)seconds;
    gmtime_r(&when, &t);
    return t;
}

inline std::string tm_str(const struct tm &t) {
    char buf[96];
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d isdst=%d", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst);
    return buf;
}

// Same calendar fields and tm_isdst.
inline ::testing::AssertionResult same_time(const struct tm &a, const struct tm &b) {
    if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
        a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
        a.tm_isdst == b.tm_isdst)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << tm_str(a) << " vs " << tm_str(b);
}

// Sets the process's TZ for tests of the C library's local time.
inline void use_tz(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}
