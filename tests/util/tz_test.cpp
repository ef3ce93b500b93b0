/*
 * Tests the platform's time-zone code: zq_tz_set, which prints and installs a TZ text built from
 * an offset and a summer-time rule, utc_to_local_std, and local_to_utc_dst, which turns a local
 * time in the device's field convention into UTC. Offsets are seconds west of Greenwich, the sign
 * of the C library's timezone, so -3600 prints as GMT-1:00:00. Every install replaces the
 * process-wide zone, so each test that reads timezone or calls mktime installs its zone first.
 */
#include <random>

#include "calendar.h"
#include "civil.h"
#include "tz.h"
#include "zq_exports.h"

namespace {

// A rule with enabled 0: only the standard part of the zone is printed.
const dst_rule_t no_rule = {0, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
// Last Sunday of March 02:00 to last Sunday of October 03:00.
const dst_rule_t europe = {1, 1, {3, 5, 0, 2, 0, 0}, {10, 5, 0, 3, 0, 0}};
// Second Sunday of March to first Sunday of November, both at 02:00.
const dst_rule_t america = {1, 1, {3, 2, 0, 2, 0, 0}, {11, 1, 0, 2, 0, 0}};
// Southern: first Sunday of October 02:00 to first Sunday of April 03:00.
const dst_rule_t south = {1, 1, {10, 1, 0, 2, 0, 0}, {4, 1, 0, 3, 0, 0}};
// Two summer hours, from the last Saturday of September 01:30 to the third Saturday of March
// 04:00; a point's fields go month, week, weekday, hour, minute, second, as M9.5.6/01:30:00 shows.
const dst_rule_t south_two = {1, 2, {9, 5, 6, 1, 30, 0}, {3, 3, 6, 4, 0, 0}};

// Installs the zone and gives the text it printed.
std::string install(int offset, const dst_rule_t &rule) {
    testing::internal::CaptureStdout();
    // zq_tz_set takes both values by pointer and writes one "time zone:" line to standard output,
    // which the capture hands back.
    EXPECT_EQ(zq_tz_set(&offset, &rule), 0);
    return testing::internal::GetCapturedStdout();
}

// The summer offset is the standard one less shift_hours hours, so -3600 with a one-hour shift
// prints DST-2:00:00; a disabled rule, or one whose start and end fall on the same day, prints no
// summer part.
TEST(ZqTzSet, Texts) {
    dst_rule_t same_day = europe;
    same_day.end.hour = 9;
    same_day.end.month = same_day.start.month;
    dst_rule_t disabled = europe;
    disabled.enabled = 0;
    struct {
        int offset;
        const dst_rule_t *rule;
        const char *text;
    } cases[] = {
        {-28800, &no_rule, "GMT-8:00:00"},
        {-19800, &no_rule, "GMT-5:30:00"},
        {0, &no_rule, "GMT+0:00:00"},
        {36000, &no_rule, "GMT+10:00:00"},
        {-45900, &no_rule, "GMT-12:45:00"},
        {3661, &no_rule, "GMT+1:01:01"},
        {-3600, &europe, "GMT-1:00:00DST-2:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00"},
        {18000, &america, "GMT+5:00:00DST+4:00:00,M3.2.0/02:00:00,M11.1.0/02:00:00"},
        {-19800, &europe, "GMT-5:30:00DST-6:30:00,M3.5.0/02:00:00,M10.5.0/03:00:00"},
        {-34200, &south_two, "GMT-9:30:00DST-11:30:00,M9.5.6/01:30:00,M3.3.6/04:00:00"},
        {-3600, &same_day, "GMT-1:00:00"},
        {-3600, &disabled, "GMT-1:00:00"},
        // Under an hour from Greenwich the sign is the offset's own.
        {-1800, &no_rule, "GMT-0:30:00"},
        {1800, &no_rule, "GMT+0:30:00"},
        {-59, &no_rule, "GMT-0:00:59"},
        {1800, &europe, "GMT+0:30:00DST-0:30:00,M3.5.0/02:00:00,M10.5.0/03:00:00"},
        {5400, &south_two, "GMT+1:30:00DST-0:30:00,M9.5.6/01:30:00,M3.3.6/04:00:00"},
    };
    for (auto &c : cases) {
        // Besides the printed line, the same text must be left in the TZ environment variable.
        EXPECT_EQ(install(c.offset, *c.rule), std::string("time zone:") + c.text + "\n");
        EXPECT_STREQ(getenv("TZ"), c.text);
    }
}

TEST(ZqTzSet, WholeHoursAsTheDeviceWritesThem) {
    // The device formats the hours with "%+02d"; every whole-hour zone must
    // come out byte for byte the same.
    for (int h = -26; h <= 26; h++)
        for (int shift = 0; shift <= 3; shift++) {
            dst_rule_t rule = america;
            rule.shift_hours = shift;
            char expect[256];
            // %+02d counts the sign in its width of two, so 5 prints as +5 and 0 as +0, the
            // one-digit form the Texts cases also expect.
            snprintf(expect, sizeof expect,
                     "GMT%+02d:00:00DST%+02d:00:00,M3.2.0/02:00:00,M11.1.0/02:00:00", h, h - shift);
            EXPECT_EQ(install(h * 3600, rule), std::string("time zone:") + expect + "\n");
            snprintf(expect, sizeof expect, "GMT%+02d:00:00", h);
            EXPECT_EQ(install(h * 3600, no_rule), std::string("time zone:") + expect + "\n");
        }
}

TEST(ZqTzSet, InstallsTheZoneForTheCLibrary) {
    install(-19800, no_rule);
    EXPECT_EQ(timezone, -19800);
    // Epoch second 0 is 05:30 standard local time: t minus the offset, 0 - (-19800) = 19800.
    EXPECT_EQ(utc_to_local_std(0), 19800);
    install(-1800, no_rule);
    EXPECT_EQ(timezone, -1800);
    struct tm t = civil_tm(2024, 1, 1, 0, 30);
    t.tm_isdst = -1;
    struct tm utc = civil_tm(2024, 1, 1);
    // tm_isdst -1 leaves the summer-time choice to mktime; with no rule only the offset applies,
    // so local 00:30 is UTC midnight.
    EXPECT_EQ(mktime(&t), timegm(&utc)); // half an hour east
}

TEST(UtcToLocalStd, WrapsIn32Bits) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int offset : {-50400, -28800, -1800, 0, 3600, 43200}) {
        install(offset, no_rule);
        // For each nonzero offset one of INT32_MAX and INT32_MIN pushes t - offset past 32 bits;
        // the expected value is computed in 64 bits and then wrapped.
        for (int32_t t : {0, 1, -1, INT32_MAX, INT32_MIN, any(rng), any(rng), any(rng)})
            EXPECT_EQ(utc_to_local_std(t), wrap32((int64_t)t - offset)) << offset << " " << t;
    }
}

// The n-th wday of the month (the last for a short month), by a plain walk.
int nth_by_walk(int y, int m, int wday, int n) {
    // last keeps the latest match, so week 5 in a month with four such weekdays gives the fourth,
    // which is how the rules' week 5 means the last.
    int found = 0, last = 0;
    for (int d = 1; d <= month_days(y, m); d++)
        if (weekday_of(y, m, d) == wday && (last = d, ++found == n)) break;
    return last;
}

// Whether the day lies within one day of the rule's start or end date in that year.
bool near_transition(int y, int m, int d, const dst_rule_t &r) {
    int64_t day = days_from_civil(y, m, d);
    for (const dst_point_t *p : {&r.start, &r.end}) {
        int64_t t = days_from_civil(y, p->month, nth_by_walk(y, p->month, p->wday, p->week));
        if (day >= t - 1 && day <= t + 1) return true;
    }
    return false;
}

TEST(LocalToUtcDst, AgreesWithMktimeUnderTheInstalledZone) {
    struct {
        int offset;
        const dst_rule_t *rule;
    } zones[] = {
        {-3600, &europe},  {18000, &america}, {-36000, &south},   {-34200, &south_two},
        {1800, &europe},   {-1800, &south},   {5400, &south_two}, {-19800, &no_rule},
        {25200, &no_rule}, {0, &america},
    };
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> year(1971, 2036), mon(1, 12), day(1, 31), h(0, 23),
        ms(0, 59);
    for (auto &z : zones) {
        std::string text = install(z.offset, *z.rule);
        SCOPED_TRACE(text);
        for (int i = 0; i < 3000; i++) {
            int y = year(rng), m = mon(rng), d = std::min(day(rng), month_days(y, m));
            // Days next to a change are skipped: there a local hour may be skipped or repeated,
            // and mktime with tm_isdst -1 picks one reading of it.
            if (z.rule->enabled && near_transition(y, m, d, *z.rule)) continue;
            struct tm local = civil_tm(y, m, d, h(rng), ms(rng), ms(rng));
            struct tm c_local = local;
            c_local.tm_isdst = -1;
            // The expected UTC comes from the C library under the zone just installed.
            struct tm expect = utc_tm(mktime(&c_local));

            // local_to_utc_dst takes the device's convention, a full year and a 1-based month;
            // tm_isdst alternates between 0 and 1, and both must give the same instant.
            local.tm_year += 1900;
            local.tm_mon += 1;
            local.tm_isdst = i % 2;
            expect.tm_isdst = local.tm_isdst;
            struct tm out;
            tz_info_t tz = {z.offset, *z.rule};
            ASSERT_EQ(local_to_utc_dst(&local, &out, &tz), 0);
            ASSERT_TRUE(same_time(out, expect)) << y << "-" << m << "-" << d;
            ASSERT_EQ(local.tm_year, y - 1900);
            ASSERT_EQ(local.tm_mon, m - 1);
        }
    }
}

// A local time in the device's convention, as local_to_utc_dst takes it: tm_year the full year and
// tm_mon 1 to 12.
struct tm device_local(int y, int m, int d, int h, int mi = 0, int s = 0, int isdst = 0) {
    struct tm t = civil_tm(y, m, d, h, mi, s);
    t.tm_year = y;
    t.tm_mon = m;
    t.tm_isdst = isdst;
    return t;
}

TEST(LocalToUtcDst, Boundaries) {
    // eu is one hour east with one summer hour, au ten hours east in the southern hemisphere; flat
    // starts and ends summer on the same day.
    const tz_info_t eu = {-3600, europe}, au = {-36000, south};
    dst_rule_t same_day = europe;
    same_day.end = same_day.start;
    same_day.end.hour = 23;
    const tz_info_t flat = {-3600, same_day};
    struct {
        const tz_info_t *tz;
        struct tm local;
        struct tm utc;
    } cases[] = {
        {&eu, device_local(2024, 7, 1, 12), civil_tm(2024, 7, 1, 10)},
        {&eu, device_local(2024, 1, 15, 12), civil_tm(2024, 1, 15, 11)},
        {&eu, device_local(2024, 3, 31, 2), civil_tm(2024, 3, 31, 0)}, // the start itself
        {&eu, device_local(2024, 3, 31, 1, 59, 59), civil_tm(2024, 3, 31, 0, 59, 59)},
        {&eu, device_local(2024, 10, 27, 3), civil_tm(2024, 10, 27, 1)}, // the end itself
        {&eu, device_local(2024, 10, 27, 3, 0, 1), civil_tm(2024, 10, 27, 2, 0, 1)},
        {&eu, device_local(2024, 7, 1, 12, 0, 0, 1), civil_tm(2024, 7, 1, 10)},  // isdst 1 too
        {&eu, device_local(2024, 7, 1, 12, 0, 0, -1), civil_tm(2024, 7, 1, 11)}, // standard only
        {&eu, device_local(2024, 7, 1, 12, 0, 0, 2), civil_tm(2024, 7, 1, 11)},
        {&au, device_local(2024, 1, 1, 0), civil_tm(2023, 12, 31, 13)}, // summer spans the new year
        {&au, device_local(2024, 4, 7, 3), civil_tm(2024, 4, 6, 16)},   // its end, inclusive
        {&au, device_local(2024, 4, 7, 3, 0, 1), civil_tm(2024, 4, 6, 17, 0, 1)},
        {&au, device_local(2024, 7, 1, 0), civil_tm(2024, 6, 30, 14)},
        {&au, device_local(2024, 10, 6, 2), civil_tm(2024, 10, 5, 15)},    // its start
        {&flat, device_local(2024, 3, 31, 12), civil_tm(2024, 3, 31, 11)}, // same day: no summer
    };
    // Both ends of summer are inclusive to the second: 2024-10-27 03:00 in eu still counts as
    // summer, 03:00:01 no longer; only tm_isdst 0 and 1 allow summer, -1 and 2 give standard time.
    for (auto &c : cases) {
        struct tm out, local = c.local;
        // The result is expected to keep the input's tm_isdst.
        c.utc.tm_isdst = c.local.tm_isdst;
        EXPECT_EQ(local_to_utc_dst(&local, &out, c.tz), 0);
        EXPECT_TRUE(same_time(out, c.utc)) << &c - cases;
        // The caller's record is now in the struct tm convention.
        EXPECT_EQ(local.tm_year, c.local.tm_year - 1900);
        EXPECT_EQ(local.tm_mon, c.local.tm_mon - 1);
    }
}

TEST(LocalToUtcDst, FailsWhenTheLocalTimeCannotBeConverted) {
    const tz_info_t eu = {-3600, europe};
    struct {
        struct tm local;
        const char *line;
    } cases[] = {
        {device_local(1969, 12, 31, 23), "mktime err:Wed Dec 31 23:00:00 1969\n"},
        {device_local(2040, 7, 1, 12), "mktime err:Sun Jul  1 12:00:00 2040\n"},
    };
    for (auto &c : cases) {
        struct tm out, sentinel;
        // Filled with 0x5a so that any write to out on failure shows in the comparison.
        memset(&out, 0x5a, sizeof out);
        sentinel = out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(local_to_utc_dst(&c.local, &out, &eu), -1);
        // The failure line gives the local time in asctime's form, with the full year and month as
        // passed in.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(memcmp(&out, &sentinel, sizeof out), 0);
    }
}

TEST(LocalToUtcDst, ExtremeFieldsStayDefined) {
    // Only that nothing overflows (the sanitizer build checks it) and the
    // result is one of the two.
    tz_info_t tz = {INT32_MIN, {1, INT32_MAX, {3, 5, 0, 2, 0, 0}, {10, 5, 0, 3, 0, 0}}};
    for (int v : {INT32_MIN, -1, 0, INT32_MAX}) {
        struct tm local = device_local(2024, 7, 1, 12), out;
        local.tm_year = v;
        local.tm_mon = v;
        testing::internal::CaptureStdout();
        int r = local_to_utc_dst(&local, &out, &tz);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r == 0 || r == -1);
    }
}

} // namespace
