/*
 * Checks the time helpers of calendar.h against reference computations from civil.h and the C
 * library: field-by-field comparisons of tm records, time-of-day ranges, month lengths and
 * weekdays, conversion to 32-bit UTC seconds, local-time conversion and differences, and stepping
 * by seconds, days, months and years. Randomised tests draw from std::mt19937 with a fixed seed
 * per test, so each run sees the same cases. The stepping tests compare in UTC against timegm_of
 * and utc_tm, with results wrapping modulo 2^32 as tm_to_utc_seconds does. Functions that print
 * errors run under CaptureStdout, so each printed line can be matched exactly.
 */
#include <random>
#include <vector>

#include "calendar.h"
#include "civil.h"

namespace {

// Maps a difference to -1, 0 or 1 by subtracting two booleans, e.g. -5 gives 0 - 1 = -1; this lets
// an int64 second difference be compared with tm_cmp's result.
int sign(int64_t v) {
    return (v > 0) - (v < 0);
}

// ---- comparisons

TEST(TmCmp, FieldsInOrderAndNothingElse) {
    struct tm base = civil_tm(2024, 6, 15, 12, 30, 30);
    struct Case {
        // A pointer to member lets one loop raise each of the six fields, listed from year down to
        // second.
        int tm::*field;
        const char *name;
    } fields[] = {{&tm::tm_year, "year"}, {&tm::tm_mon, "mon"}, {&tm::tm_mday, "mday"},
                  {&tm::tm_hour, "hour"}, {&tm::tm_min, "min"}, {&tm::tm_sec, "sec"}};
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(fields[i].name);
        struct tm more = base;
        // One more in field i must order more after base, and base before more.
        more.*fields[i].field += 1;
        EXPECT_EQ(tm_cmp(&more, &base), 1);
        EXPECT_EQ(tm_cmp(&base, &more), -1);
        // Every later field pulling the other way does not change the outcome.
        for (size_t j = i + 1; j < 6; j++)
            more.*fields[j].field -= 5;
        // So tm_cmp stops at the first differing field: with the year raised, a month, day, hour,
        // minute and second each 5 lower still leave more the later time.
        EXPECT_EQ(tm_cmp(&more, &base), 1);
    }

    struct tm other = base;
    // tm_wday, tm_yday and tm_isdst take no part in the comparison.
    other.tm_wday = 3;
    other.tm_yday = 7;
    other.tm_isdst = 1;
    EXPECT_EQ(tm_cmp(&other, &base), 0);

    // Not normalised: day 40 of May is still before any day of June.
    struct tm may40 = civil_tm(2024, 5, 1);
    may40.tm_mday = 40;
    EXPECT_EQ(tm_cmp(&may40, &base), -1);
}

TEST(TmCmp, OrdersValidTimesAsTheirSeconds) {
    std::mt19937 rng(1);
    // Days stop at 28 so every drawn date exists in any month; minute and second share one
    // distribution.
    std::uniform_int_distribution<int> year(1900, 2100), mon(1, 12), day(1, 28), h(0, 23),
        ms(0, 59);
    for (int i = 0; i < 20000; i++) {
        struct tm a = civil_tm(year(rng), mon(rng), day(rng), h(rng), ms(rng), ms(rng));
        struct tm b = a;
        // Often close to a, so that the later fields decide.
        switch (i % 4) {
        // Every fourth round draws b afresh; the other three change only one field of the copy.
        case 0:
            b = civil_tm(year(rng), mon(rng), day(rng), h(rng), ms(rng), ms(rng));
            break;
        case 1:
            b.tm_sec = ms(rng);
            break;
        case 2:
            b.tm_hour = h(rng);
            break;
        case 3:
            b.tm_mday = day(rng);
            break;
        }
        // utc_seconds is the reference: its sign must match tm_cmp for every valid pair, equal
        // pairs giving 0.
        int64_t d = utc_seconds(b) - utc_seconds(a);
        ASSERT_EQ(tm_cmp(&b, &a), sign(d)) << tm_str(a) << " / " << tm_str(b);
    }
}

TEST(TmCmp, SingleFieldComparisons) {
    // 2024-06-15 against 2023-07-14: year higher, month lower, day higher, and b's weekday set one
    // above a's, so each single-field compare gives its own sign regardless of the other fields.
    struct tm a = civil_tm(2024, 6, 15), b = civil_tm(2023, 7, 14);
    b.tm_wday = a.tm_wday + 1;
    EXPECT_EQ(tm_cmp_year(&a, &b), 1);
    EXPECT_EQ(tm_cmp_mon(&a, &b), -1);
    EXPECT_EQ(tm_cmp_mday(&a, &b), 1);
    EXPECT_EQ(tm_cmp_wday(&a, &b), -1);
    EXPECT_EQ(tm_cmp_year(&a, &a), 0);
    EXPECT_EQ(tm_cmp_wday(&b, &b), 0);
}

TEST(TodCmp, TimeOfDayOnly) {
    // Ten o'clock in 2000 is after 09:59:59 in 2030: the date plays no part.
    struct tm a = civil_tm(2000, 1, 1, 10, 0, 0), b = civil_tm(2030, 12, 31, 9, 59, 59);
    EXPECT_EQ(tod_cmp(&a, &b), 1);
    EXPECT_EQ(tod_cmp(&b, &a), -1);
    b = civil_tm(2030, 12, 31, 10, 0, 0);
    EXPECT_EQ(tod_cmp(&a, &b), 0);
    b.tm_sec = 1;
    EXPECT_EQ(tod_cmp(&a, &b), -1);
    b.tm_min = -1; // the minute decides before the second
    // Minute -1 is compared as it stands, not normalised into the hour before, so 10:00:00 is
    // after 10:-1:01.
    EXPECT_EQ(tod_cmp(&a, &b), 1);
}

// Each range is a pair of minutes of the day put in order; the reference scans every minute 0 to
// 1439 and counts the ends as inside, so ranges that only touch overlap.
TEST(TodRangesOverlap, OrderedRangesAgainstBruteForce) {
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> minute(0, 24 * 60 - 1);
    for (int i = 0; i < 3000; i++) {
        int a0 = minute(rng), a1 = minute(rng), b0 = minute(rng), b1 = minute(rng);
        if (a0 > a1) std::swap(a0, a1);
        if (b0 > b1) std::swap(b0, b1);
        bool common = false;
        for (int m = 0; m < 24 * 60 && !common; m++)
            common = a0 <= m && m <= a1 && b0 <= m && m <= b1;
        // Each end gets a different date, so only the time of day can decide the result.
        struct tm af = civil_tm(2024, 1, 1, a0 / 60, a0 % 60),
                  at = civil_tm(2020, 5, 5, a1 / 60, a1 % 60);
        struct tm bf = civil_tm(1999, 9, 9, b0 / 60, b0 % 60),
                  bt = civil_tm(2024, 1, 2, b1 / 60, b1 % 60);
        ASSERT_EQ(tod_ranges_overlap(&af, &at, &bf, &bt), common ? 1 : 0)
            << a0 << ".." << a1 << " with " << b0 << ".." << b1;
    }
}

TEST(TodRangesOverlap, EdgeCases) {
    struct tm t8 = civil_tm(2024, 1, 1, 8), t9 = civil_tm(2024, 1, 1, 9),
              t10 = civil_tm(2024, 1, 1, 10), t12 = civil_tm(2024, 1, 1, 12);
    // t10s is 10:00:01, one second after t10, and t12s likewise one second after t12.
    struct tm t10s = t10;
    t10s.tm_sec = 1;
    struct tm t7 = civil_tm(2024, 1, 1, 7);
    struct tm t12s = t12;
    t12s.tm_sec = 1;
    // Judging by these cases, a range from later to earlier holds no point, the ranges overlap
    // when any one of the four ends lies within the other range, ends included, and any null
    // pointer gives 0.
    struct {
        const struct tm *af, *at, *bf, *bt;
        int expect;
    } cases[] = {
        {&t8, &t10, &t10, &t12, 1},  // ends touch
        {&t10, &t12, &t8, &t10, 1},  // the other way round
        {&t8, &t10, &t10s, &t12, 0}, // one second apart
        {&t8, &t12, &t9, &t10, 1},   // b inside a
        {&t9, &t10, &t8, &t12, 1},   // a inside b
        {&t10, &t8, &t9, &t9, 0},    // a reversed: no point lies within it
        {&t12, &t8, &t10, &t10, 0},  // reversed around the probe
        {&t12, &t8, &t12, &t12, 1},  // but its own end lies in b
        // Each of the four probes alone decides (reversed ranges hold no point).
        {&t10, &t8, &t9, &t12, 1},   // a_from in b
        {&t12s, &t10, &t8, &t12, 1}, // a_to in b
        {&t8, &t12, &t10, &t7, 1},   // b_from in a
        {&t8, &t12, &t12s, &t10, 1}, // b_to in a
        {nullptr, &t10, &t8, &t12, 0},
        {&t8, nullptr, &t8, &t12, 0},
        {&t8, &t10, nullptr, &t12, 0},
        {&t8, &t10, &t8, nullptr, 0},
    };
    // Pointer arithmetic gives the case's index for the failure message.
    for (auto &c : cases)
        EXPECT_EQ(tod_ranges_overlap(c.af, c.at, c.bf, c.bt), c.expect) << &c - cases;
}

// ---- calendar

TEST(Calendar, LeapYearsAndMonthLengths) {
    // Years from -1200 to 3000, year 0 and negative years included, must be leap exactly when
    // days_from_civil gives them 366 days.
    for (int y = -1200; y <= 3000; y++) {
        int64_t len = days_from_civil(y + 1, 1, 1) - days_from_civil(y, 1, 1);
        ASSERT_EQ(is_leap_year(y), len == 366 ? 1 : 0) << y;
        if (y < 1) continue;
        for (int m = 1; m <= 12; m++)
            ASSERT_EQ(daysofmonth(y, m), month_days(y, m)) << y << "-" << m;
    }
    // 1900 is a century year not divisible by 400 and so not leap; 2000 is divisible by 400 and
    // leap.
    EXPECT_EQ(daysofmonth(1900, 2), 28);
    EXPECT_EQ(daysofmonth(2000, 2), 29);
}

TEST(Calendar, DaysOfMonthRejectsBadMonths) {
    struct {
        int year, month;
        const char *line;
    } cases[] = {
        {2024, 13, "fun:daysofmonth err argument,y=2024,m=13.\n"},
        {2024, 0, "fun:daysofmonth err argument,y=2024,m=0.\n"},
        {-7, -1, "fun:daysofmonth err argument,y=-7,m=-1.\n"},
    };
    // Output is captured per case, so each case must print exactly its own line, with the year and
    // month as given, and return 0.
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        int days = daysofmonth(c.year, c.month);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(days, 0);
    }
}

TEST(Calendar, DayOfWeekOfEveryDay) {
    for (int y = 1; y <= 2500; y++)
        for (int m = 1; m <= 12; m++)
            for (int d = 1, n = month_days(y, m); d <= n; d++)
                ASSERT_EQ(day_of_week(y, m, d), weekday_of(y, m, d)) << y << "-" << m << "-" << d;
    // 1 January of year 1 and 1 January 2024 fall on the same weekday, 1.
    EXPECT_EQ(day_of_week(1, 1, 1), 1);
    EXPECT_EQ(day_of_week(2024, 1, 1), 1);
}

TEST(Calendar, DayOfWeekOfAnotherMonthTakesTheDayOfTheYear) {
    // A month outside 1 to 12 makes the day count from 1 January of the year, and unlike
    // daysofmonth this path prints nothing.
    testing::internal::CaptureStdout();
    // Day 100 of 2024 is 9 April.
    EXPECT_EQ(day_of_week(2024, 13, 100), weekday_of(2024, 4, 9));
    EXPECT_EQ(day_of_week(2024, 0, 100), weekday_of(2024, 4, 9));
    // Day 365 of 2023, not a leap year, is 31 December.
    EXPECT_EQ(day_of_week(2023, -3, 365), weekday_of(2023, 12, 31));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Calendar, DayOfWeekStaysInRange) {
    for (int y : {0, -1, -5, -400, -2000000000, 2000000000, INT32_MIN, INT32_MAX})
        for (int m = 0; m <= 13; m++) {
            // Month 13 takes the day-of-year path with day INT32_MAX; with years as far out as
            // INT32_MIN and INT32_MAX the result must still lie in 0 to 6.
            int w = day_of_week(y, m, m == 13 ? INT32_MAX : 1);
            ASSERT_TRUE(w >= 0 && w <= 6) << y << " " << m << " " << w;
        }
}

TEST(Calendar, NthWeekdayOfMonthAgainstAWalk) {
    for (int y = 1990; y <= 2045; y++)
        for (int m = 1; m <= 12; m++) {
            // days[w] lists the dates of month m falling on weekday w, in order; every month has
            // at least 28 days, so no list is empty and back() is defined.
            std::vector<int> days[7];
            for (int d = 1, n = month_days(y, m); d <= n; d++)
                days[weekday_of(y, m, d)].push_back(d);
            for (int w = 0; w < 7; w++)
                for (int n = 1; n <= 6; n++) {
                    // A count beyond the weekday's occurrences gives its last one, e.g. asking for
                    // the 6th of a weekday that occurs four times gives its fourth.
                    int expect = n <= (int)days[w].size() ? days[w][n - 1] : days[w].back();
                    ASSERT_EQ(nth_weekday_of_month(y, m, w, n), expect)
                        << y << "-" << m << " wday " << w << " n " << n;
                }
        }
    // In March 2024 weekday 0 falls on the 3rd, 10th, 17th, 24th and 31st, so the fifth is 31 and
    // the second 10.
    EXPECT_EQ(nth_weekday_of_month(2024, 3, 0, 5), 31);
    EXPECT_EQ(nth_weekday_of_month(2024, 3, 0, 2), 10);
    EXPECT_EQ(nth_weekday_of_month(2024, 3, 7, 1), 0); // no such weekday
}

TEST(Calendar, NthWeekdayOfABadMonth) {
    testing::internal::CaptureStdout();
    // A bad month fails inside daysofmonth, whose error line comes through, and the result is 0.
    EXPECT_EQ(nth_weekday_of_month(2024, 13, 0, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fun:daysofmonth err argument,y=2024,m=13.\n");
}

// ---- seconds

TEST(TmToUtcSeconds, AgainstDaysFromCivilAndTimegm) {
    std::mt19937 rng(3);
    // Years 1 to 9999 with the day clamped to the month's length, so every record is a valid date;
    // junk fills the fields that must be ignored.
    std::uniform_int_distribution<int> year(1, 9999), mon(1, 12), day(1, 31), h(0, 23), ms(0, 59),
        junk(-1000, 1000);
    for (int i = 0; i < 200000; i++) {
        int y = year(rng), m = mon(rng), d = std::min(day(rng), month_days(y, m));
        struct tm t = civil_tm(y, m, d, h(rng), ms(rng), ms(rng));
        // The reference count in int64: whole days from days_from_civil times 86400, plus the time
        // of day.
        int64_t expect =
            days_from_civil(y, m, d) * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
        // With a 32-bit time_t, the timegm cross-check runs only for years 1902 to 2037, which fit
        // in 32 bits; both sides are reduced with wrap32.
        if (sizeof(time_t) > 4 || (y > 1901 && y < 2038)) { // the oracle checked by the C library
            ASSERT_EQ(wrap32(timegm_of(t)), wrap32(expect));
        }
        // Fields that take no part.
        t.tm_wday = junk(rng);
        t.tm_yday = junk(rng);
        t.tm_isdst = junk(rng);
        // tm_to_utc_seconds must return the reference reduced by wrap32, whatever tm_wday, tm_yday
        // and tm_isdst hold.
        ASSERT_EQ(tm_to_utc_seconds(&t), wrap32(expect)) << tm_str(t);
    }
}

TEST(TmToUtcSeconds, DaysAndTimesOutOfRangeCountOn) {
    std::mt19937 rng(4);
    // Day -40 to 70, hour -30 to 50, minute and second -100 to 200 stretch past every field's
    // range.
    std::uniform_int_distribution<int> year(1971, 2030), mon(1, 12), day(-40, 70), h(-30, 50),
        ms(-100, 200);
    for (int i = 0; i < 20000; i++) {
        int y = year(rng), m = mon(rng);
        struct tm t = civil_tm(y, m, 1, h(rng), ms(rng), ms(rng));
        t.tm_mday = day(rng);
        // Out-of-range fields count on linearly: day 0 of March 2024 is one day before 1 March,
        // that is 29 February, and hour 25 is one hour into the next day.
        int64_t expect = (days_from_civil(y, m, 1) + t.tm_mday - 1) * 86400 + t.tm_hour * 3600 +
                         t.tm_min * 60 + t.tm_sec;
        ASSERT_EQ(tm_to_utc_seconds(&t), wrap32(expect)) << tm_str(t);
    }
}

TEST(TmToUtcSeconds, Landmarks) {
    // 2000-03-01 is 11017 days after 1970-01-01, 10957 to 2000 plus 31 and 29, and 11017 × 86400 =
    // 951868800. Past 2^31 - 1 the count wraps to -2^31, and 2106-02-07 06:28:16 is exactly 2^32
    // seconds in, wrapping to 0.
    struct {
        struct tm t;
        int64_t expect;
    } cases[] = {
        {civil_tm(1970, 1, 1), 0},
        {civil_tm(2000, 3, 1), 951868800},
        {civil_tm(1969, 12, 31, 23, 59, 59), -1},
        {civil_tm(2038, 1, 19, 3, 14, 7), INT32_MAX},
        {civil_tm(2038, 1, 19, 3, 14, 8), INT32_MIN},    // the 2038 wrap
        {civil_tm(1901, 12, 13, 20, 45, 52), INT32_MIN}, // the other end
        {civil_tm(2106, 2, 7, 6, 28, 16), 0},            // a whole turn of 2^32
    };
    for (auto &c : cases)
        EXPECT_EQ(tm_to_utc_seconds(&c.t), c.expect) << tm_str(c.t);
}

TEST(TmToUtcSeconds, AnyFieldValuesStayDefined) {
    // Extreme fields only have to wrap (the sanitizer build checks that
    // nothing overflows), and must agree with the 2^32 reduction of the sum.
    int values[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, 11, 12, INT32_MAX - 1, INT32_MAX};
    // Every pair of extreme year and second values: adding b seconds must move the result by b
    // modulo 2^32, e.g. b = INT32_MAX on top of u's value wraps the same way in uint32_t.
    for (int a : values)
        for (int b : values) {
            struct tm t = civil_tm(2000, 6, 1);
            t.tm_year = a;
            t.tm_sec = b;
            struct tm u = t;
            u.tm_sec = 0;
            EXPECT_EQ((uint32_t)tm_to_utc_seconds(&t),
                      (uint32_t)tm_to_utc_seconds(&u) + (uint32_t)b);
            // Month, day and hour are then set to extremes as well; the result of this call is not
            // checked.
            t.tm_mon = b;
            t.tm_mday = a;
            t.tm_hour = a;
            tm_to_utc_seconds(&t);
        }
}

// Local times of the tests below keep clear of 01:00 to 03:00, where the
// clock changes and mktime's choice depends on what it was last asked.
class LocalTime : public testing::Test {
  protected:
    // The POSIX zone EST5EDT, whose daylight time runs from the second Sunday of March to the
    // first Sunday of November.
    void SetUp() override { use_tz("EST5EDT,M3.2.0,M11.1.0"); }
};

TEST_F(LocalTime, TmToTimeIsMktimeWithoutTouchingTheRecord) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> year(1971, 2037), mon(1, 12), day(-5, 40), h(3, 23),
        ms(0, 59);
    for (int i = 0; i < 5000; i++) {
        struct tm t = civil_tm(year(rng), mon(rng), 1, h(rng), ms(rng), ms(rng));
        t.tm_mday = day(rng); // to be normalised by mktime, on a copy
        // tm_isdst -1 lets mktime work out daylight time itself.
        t.tm_isdst = -1;
        struct tm before = t, copy = t;
        time_t expect = mktime(&copy);
        // tm_to_time must equal mktime on a copy, or -1 when that exceeds INT32_MAX, and leave its
        // argument byte for byte as it was.
        ASSERT_EQ(tm_to_time(&t), expect > INT32_MAX ? -1 : expect) << tm_str(before);
        ASSERT_EQ(memcmp(&t, &before, sizeof t), 0);
    }
    struct tm past = civil_tm(1950, 6, 1), beyond = civil_tm(2040, 1, 1);
    past.tm_isdst = beyond.tm_isdst = -1;
    struct tm past_copy = past;
    EXPECT_EQ(tm_to_time(&past), mktime(&past_copy)); // negative, but within 32 bits
    // 1950 is roughly 6.3e8 seconds before 1970, so the result is negative and passed through, not
    // refused.
    EXPECT_LT(tm_to_time(&past), -600000000);
    EXPECT_EQ(tm_to_time(&beyond), -1); // does not fit the device's time_t
}

TEST_F(LocalTime, DiffSecondsAcrossDaylightSaving) {
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> year(1971, 2036), mon(1, 12), day(1, 28), h(3, 23),
        ms(0, 59);
    for (int i = 0; i < 5000; i++) {
        struct tm a = civil_tm(year(rng), mon(rng), day(rng), h(rng), ms(rng), ms(rng));
        struct tm b = civil_tm(year(rng), mon(rng), day(rng), h(rng), ms(rng), ms(rng));
        // On odd rounds b falls on a's date, so many pairs differ by hours only; hours from 3 keep
        // away from the changeover.
        if (i % 2)
            b = civil_tm(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, h(rng), ms(rng), ms(rng));
        a.tm_isdst = b.tm_isdst = -1;
        struct tm ca = a, cb = b;
        // The reference is b's mktime minus a's in int64, so the result reads as b minus a.
        int64_t expect = (int64_t)mktime(&cb) - (int64_t)mktime(&ca);
        ASSERT_EQ(tm_diff_seconds(&a, &b), expect) << tm_str(a) << " / " << tm_str(b);
    }
    // 2024-03-10 has 23 hours here.
    struct tm a = civil_tm(2024, 3, 10), b = civil_tm(2024, 3, 11);
    a.tm_isdst = b.tm_isdst = -1;
    EXPECT_EQ(tm_diff_seconds(&a, &b), 23 * 3600);
    // Swapping the records flips the sign.
    EXPECT_EQ(tm_diff_seconds(&b, &a), -23 * 3600);
}

TEST_F(LocalTime, DiffSecondsOfUnconvertibleRecords) {
    struct tm ok = civil_tm(2024, 3, 10), old = civil_tm(1969, 12, 31, 12),
              late = civil_tm(2040, 1, 1);
    ok.tm_isdst = old.tm_isdst = late.tm_isdst = -1;
    // Either side being unconvertible, before 1970 or past 2038, gives 0x7FFFFFFF in either order;
    // a pre-1970 time counts as unconvertible here even though tm_to_time gives a negative value
    // for one in 1950.
    EXPECT_EQ(tm_diff_seconds(&old, &ok), 0x7FFFFFFF);
    EXPECT_EQ(tm_diff_seconds(&ok, &old), 0x7FFFFFFF);
    EXPECT_EQ(tm_diff_seconds(&late, &ok), 0x7FFFFFFF);
    EXPECT_EQ(tm_diff_seconds(&ok, &late), 0x7FFFFFFF);
}

TEST_F(LocalTime, CmpTolerant) {
    struct tm a = civil_tm(2024, 5, 5, 12, 0, 0), b = civil_tm(2024, 5, 5, 12, 0, 30);
    a.tm_isdst = b.tm_isdst = -1;
    // a and b are 30 seconds apart: a tolerance of 30 or more calls them equal, so the bound is
    // inclusive; 29, 0 and -1 give the plain order.
    struct {
        int tolerance, ab, ba;
    } cases[] = {{30, 0, 0}, {31, 0, 0}, {29, -1, 1}, {0, -1, 1}, {-1, -1, 1}};
    for (auto &c : cases) {
        EXPECT_EQ(tm_cmp_tolerant(&a, &b, c.tolerance), c.ab) << c.tolerance;
        EXPECT_EQ(tm_cmp_tolerant(&b, &a, c.tolerance), c.ba) << c.tolerance;
    }
    EXPECT_EQ(tm_cmp_tolerant(&a, &a, 0), 0);

    // Before 1970 nothing converts, so even a second apart falls back to tm_cmp.
    struct tm c = civil_tm(1969, 7, 1, 12, 0, 0), d = civil_tm(1969, 7, 1, 12, 0, 1);
    c.tm_isdst = d.tm_isdst = -1;
    // Were the times converted, one second within 3600 would make them equal; instead the order is
    // -1 and 1.
    EXPECT_EQ(tm_cmp_tolerant(&c, &d, 3600), -1);
    EXPECT_EQ(tm_cmp_tolerant(&d, &c, 3600), 1);
    EXPECT_EQ(tm_cmp_tolerant(&c, &c, 3600), 0);
}

// ---- stepping

TEST(TmAddSeconds, AgainstGmtime) {
    std::mt19937 rng(7);
    // Years 1970 to 2037 and a random tm_isdst; records whose UTC seconds exceed INT32_MAX are
    // skipped.
    std::uniform_int_distribution<int> year(1970, 2037), mon(1, 12), day(1, 31), h(0, 23),
        ms(0, 59), isdst(-1, 1);
    std::uniform_int_distribution<int32_t> secs(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 50000; i++) {
        int y = year(rng), m = mon(rng);
        struct tm in =
            civil_tm(y, m, std::min(day(rng), month_days(y, m)), h(rng), ms(rng), ms(rng));
        in.tm_isdst = isdst(rng);
        int64_t t = timegm_of(in);
        if (t > INT32_MAX) continue;
        // Odd rounds add any 32-bit count, even rounds one under 1e8 in size, so both wrapping and
        // nearby results are covered.
        int32_t s = i % 2 ? secs(rng) : secs(rng) % 100000000;
        // The expected record is the input's seconds plus s, wrapped to 32 bits, in UTC, with the
        // input's tm_isdst kept.
        struct tm expect = utc_tm(wrap32(t + s)), out;
        expect.tm_isdst = in.tm_isdst;
        ASSERT_EQ(tm_add_seconds(&in, s, &out), 0);
        ASSERT_TRUE(same_time(out, expect)) << tm_str(in) << " + " << s;
        // tm_wday and tm_yday of the result are filled in too.
        ASSERT_EQ(out.tm_wday, expect.tm_wday);
        ASSERT_EQ(out.tm_yday, expect.tm_yday);
        // In place.
        struct tm same = in;
        // out may be the same record as in.
        ASSERT_EQ(tm_add_seconds(&same, s, &same), 0);
        ASSERT_TRUE(same_time(same, expect));
    }
}

TEST(TmAddSeconds, WrapsPast2038) {
    struct tm in = civil_tm(2038, 1, 19, 3, 14, 7), out;
    ASSERT_EQ(tm_add_seconds(&in, 1, &out), 0);
    // 2038-01-19 03:14:07 is 2^31 - 1 seconds; one more wraps to -2^31, which is 1901-12-13
    // 20:45:52.
    EXPECT_TRUE(same_time(out, civil_tm(1901, 12, 13, 20, 45, 52)));
}

TEST(TmAddSeconds, NegativeSecondsFailAndLeaveOutAlone) {
    // Each input's own seconds are negative in 32 bits: -1 just before 1970, and the two later
    // dates past 2^31 - 1 but short of 2^32. The call returns -1 and prints mktime err: with the
    // asctime text of the input.
    struct {
        struct tm in;
        const char *line;
    } cases[] = {
        {civil_tm(1969, 12, 31, 23, 59, 59), "mktime err:Wed Dec 31 23:59:59 1969\n"},
        {civil_tm(2038, 1, 19, 3, 14, 8), "mktime err:Tue Jan 19 03:14:08 2038\n"},
        {civil_tm(2050, 2, 3, 4, 5, 6), "mktime err:Thu Feb  3 04:05:06 2050\n"},
    };
    for (auto &c : cases) {
        struct tm out, sentinel;
        // Filling out with 0x5a lets memcmp show that nothing at all was written to it.
        memset(&out, 0x5a, sizeof out);
        sentinel = out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(tm_add_seconds(&c.in, 86400, &out), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(memcmp(&out, &sentinel, sizeof out), 0);
    }
}

TEST(TmAddDays, AgainstGmtime) {
    std::mt19937 rng(8);
    // Years 1973 to 2034 with at most 800 days either way keep every result between 1970 and 2037.
    std::uniform_int_distribution<int> year(1973, 2034), mon(1, 12), day(1, 31), count(-800, 800),
        isdst(-1, 1);
    for (int i = 0; i < 3000; i++) {
        int y = year(rng), m = mon(rng);
        // Month ends and leap days are where it goes wrong.
        int d = i % 3 ? month_days(y, m) : std::min(day(rng), month_days(y, m));
        struct tm in = civil_tm(y, m, d, 23, 59, 59);
        in.tm_isdst = isdst(rng);
        struct tm out = in;
        int n = count(rng);
        // Expected: n whole days of 86400 seconds later in UTC, tm_isdst kept from the input.
        struct tm expect = utc_tm(timegm_of(in) + (int64_t)n * 86400);
        expect.tm_isdst = in.tm_isdst;
        ASSERT_EQ(tm_add_days(&in, n, &out), 0);
        ASSERT_TRUE(same_time(out, expect)) << tm_str(in) << " + " << n << " days";
        // Then in place, with out the input itself.
        ASSERT_EQ(tm_add_days(&in, n, &in), 0);
        ASSERT_TRUE(same_time(in, expect));
    }
}

TEST(TmAddDays, Cases) {
    // 1970-01-01 minus one day gives 1969-12-31 and succeeds; compare StopsAtTheFirstFailingStep,
    // where a step starting from 1969-12-31 fails.
    struct {
        struct tm in;
        int count;
        struct tm expect;
    } cases[] = {
        {civil_tm(2024, 2, 27), 3, civil_tm(2024, 3, 1)},
        {civil_tm(2023, 2, 27), 3, civil_tm(2023, 3, 2)},
        {civil_tm(2024, 3, 1), -1, civil_tm(2024, 2, 29)},
        {civil_tm(2000, 2, 28), 1, civil_tm(2000, 2, 29)},
        {civil_tm(2036, 2, 28), 1, civil_tm(2036, 2, 29)},
        {civil_tm(2037, 2, 28), 1, civil_tm(2037, 3, 1)},
        {civil_tm(2023, 12, 31, 12), 1, civil_tm(2024, 1, 1, 12)},
        {civil_tm(1970, 1, 2), -1, civil_tm(1970, 1, 1)},
        {civil_tm(1970, 1, 1), -1, civil_tm(1969, 12, 31)},
    };
    // tm_isdst is set to 1 on both sides, so tm_add_days must carry the input's value over
    // unchanged.
    for (auto &c : cases) {
        c.in.tm_isdst = 1;
        c.expect.tm_isdst = 1;
        struct tm out;
        EXPECT_EQ(tm_add_days(&c.in, c.count, &out), 0);
        EXPECT_TRUE(same_time(out, c.expect)) << tm_str(c.in) << " + " << c.count;
    }
}

TEST(TmAddDays, ZeroLeavesOutAlone) {
    struct tm in = civil_tm(2024, 1, 1), out, sentinel;
    memset(&out, 0x5a, sizeof out);
    sentinel = out;
    // With a count of 0 the call returns 0 without writing to out at all, so out keeps whatever it
    // held.
    EXPECT_EQ(tm_add_days(&in, 0, &out), 0);
    EXPECT_EQ(memcmp(&out, &sentinel, sizeof out), 0);
}

TEST(TmAddDays, StopsAtTheFirstFailingStep) {
    // Forward: the third day wraps past 2038 into 1901, the fourth fails.
    struct tm in = civil_tm(2038, 1, 17), out;
    testing::internal::CaptureStdout();
    // Days are stepped one at a time, each step converting its starting record: from 2038-01-17
    // the third step lands past 2^31 - 1 and wraps to 1901, and the fourth, starting there, fails.
    EXPECT_EQ(tm_add_days(&in, 5, &out), -1);
    std::string text = testing::internal::GetCapturedStdout();
    struct tm wrapped = utc_tm(wrap32(timegm_of(in) + 3 * 86400));
    wrapped.tm_isdst = 0;
    // out keeps the last record reached, the wrapped one, and the error line carries its asctime
    // text.
    EXPECT_TRUE(same_time(out, wrapped));
    EXPECT_EQ(out.tm_year + 1900, 1901);
    EXPECT_EQ(text, std::string("mktime err:") + asctime(&wrapped));

    // Backward: 1969-12-31 is reached, then cannot be converted.
    in = civil_tm(1970, 1, 2);
    testing::internal::CaptureStdout();
    // From 1970-01-02, two steps reach 1969-12-31 and the third cannot convert it.
    EXPECT_EQ(tm_add_days(&in, -3, &out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mktime err:Wed Dec 31 00:00:00 1969\n");
    EXPECT_TRUE(same_time(out, civil_tm(1969, 12, 31)));
}

// The month steps as a calendar walk: forward by the length of the current
// month, back by the length of the month before.
struct tm months_model(const struct tm &in, int count) {
    int64_t t = timegm_of(in);
    for (int i = 0; i < (count < 0 ? -count : count); i++) {
        struct tm now = utc_tm(t);
        int y = now.tm_year + 1900, m = now.tm_mon + 1;
        // E.g. 2023-01-31 forward: January's 31 days give 2023-03-03; back from January, m == 1,
        // December's 31 days are taken.
        if (count > 0)
            t += month_days(y, m) * 86400LL;
        else
            t -= (m == 1 ? 31 : month_days(y, m - 1)) * 86400LL;
    }
    struct tm r = utc_tm(t);
    r.tm_isdst = in.tm_isdst;
    return r;
}

TEST(TmAddMonths, AgainstACalendarWalk) {
    std::mt19937 rng(9);
    // Start days up to 31 are clamped to the month, so month ends, where counting in days and
    // stepping by calendar date part ways, come up often.
    std::uniform_int_distribution<int> year(1975, 2034), mon(1, 12), day(1, 31), count(-36, 36);
    for (int i = 0; i < 5000; i++) {
        int y = year(rng), m = mon(rng);
        struct tm in = civil_tm(y, m, std::min(day(rng), month_days(y, m)), 6, 7, 8), out;
        int n = count(rng);
        ASSERT_EQ(tm_add_months(&in, n, &out), 0);
        ASSERT_TRUE(same_time(out, months_model(in, n))) << tm_str(in) << " + " << n << " months";
    }
}

TEST(TmAddMonths, Cases) {
    // Months are counted in days, not by calendar date: 2024-01-31 plus one month adds January's
    // 31 days, giving 2 March, and 2024-02-29 plus 12 adds 366 days.
    struct {
        struct tm in;
        int count;
        struct tm expect;
    } cases[] = {
        {civil_tm(2023, 1, 31), 1, civil_tm(2023, 3, 3)},
        {civil_tm(2024, 1, 31), 1, civil_tm(2024, 3, 2)},
        {civil_tm(2024, 3, 31), -1, civil_tm(2024, 3, 2)}, // back by February's 29 days
        {civil_tm(2023, 3, 31), -1, civil_tm(2023, 3, 3)},
        {civil_tm(2024, 1, 15), -1, civil_tm(2023, 12, 15)},
        {civil_tm(2023, 12, 15), 1, civil_tm(2024, 1, 15)},
        {civil_tm(2024, 2, 29), 12, civil_tm(2025, 3, 1)}, // 366 days from a leap day
        {civil_tm(2025, 3, 1), -12, civil_tm(2024, 3, 1)},
        {civil_tm(2024, 5, 5, 1, 2, 3), 0, civil_tm(2024, 5, 5, 1, 2, 3)},
    };
    for (auto &c : cases) {
        struct tm out;
        EXPECT_EQ(tm_add_months(&c.in, c.count, &out), 0);
        EXPECT_TRUE(same_time(out, c.expect)) << tm_str(c.in) << " + " << c.count;
        // The same step in place, out aliasing in, must give the same record.
        EXPECT_EQ(tm_add_months(&c.in, c.count, &c.in), 0);
        EXPECT_TRUE(same_time(c.in, c.expect));
    }
}

TEST(TmAddMonths, Failures) {
    // Past 2038: the step that would start from the wrapped record fails.
    struct tm in = civil_tm(2037, 11, 1), out;
    testing::internal::CaptureStdout();
    // November's 30 and December's 31 days reach 2038-01-01, January's 31 reach 2038-02-01, past
    // 2^31 - 1 and wrapped to 1901; the next step starts from there and fails.
    EXPECT_EQ(tm_add_months(&in, 6, &out), -1);
    std::string text = testing::internal::GetCapturedStdout();
    // rfind with position 0 only checks that the text starts with mktime err:.
    EXPECT_EQ(text.rfind("mktime err:", 0), 0u) << text;
    EXPECT_EQ(out.tm_year + 1900, 1901);

    // A month outside 0 to 11 gives no length to step by.
    for (int mon : {-1, 12, INT32_MIN, INT32_MAX})
        for (int count : {1, -1}) {
            in = civil_tm(2024, 6, 1);
            in.tm_mon = mon;
            // The call returns -1 in either direction, and out carries the bad month as given.
            EXPECT_EQ(tm_add_months(&in, count, &out), -1) << mon;
            EXPECT_EQ(out.tm_mon, mon);
        }
}

// Year steps: forward by the length of the current year, back by the length
// of the year before.
struct tm years_model(const struct tm &in, int count) {
    int64_t t = timegm_of(in);
    for (int i = 0; i < (count < 0 ? -count : count); i++) {
        int y = utc_tm(t).tm_year + 1900;
        // E.g. 2020-03-01 forward: 2020's 366 days give 2021-03-02.
        if (count > 0)
            t += (days_from_civil(y + 1, 1, 1) - days_from_civil(y, 1, 1)) * 86400;
        else
            t -= (days_from_civil(y, 1, 1) - days_from_civil(y - 1, 1, 1)) * 86400;
    }
    struct tm r = utc_tm(t);
    r.tm_isdst = in.tm_isdst;
    return r;
}

TEST(TmAddYears, AgainstACalendarWalk) {
    std::mt19937 rng(10);
    // Counts of -5 to 7 years from 1975 to 2030 keep every result between 1970 and 2037.
    std::uniform_int_distribution<int> year(1975, 2030), mon(1, 12), day(1, 31), count(-5, 7);
    for (int i = 0; i < 2000; i++) {
        int y = year(rng), m = mon(rng);
        struct tm in = civil_tm(y, m, std::min(day(rng), month_days(y, m)), 9, 10, 11), out;
        int n = count(rng);
        testing::internal::CaptureStdout();
        ASSERT_EQ(tm_add_years(&in, n, &out), 0);
        std::string text = testing::internal::GetCapturedStdout();
        struct tm expect = years_model(in, n);
        ASSERT_TRUE(same_time(out, expect)) << tm_str(in) << " + " << n << " years";
        std::string before = asctime(&in), after = asctime(&expect);
        // Each call prints the input and then the result, each through asctime, whose text ends in
        // its own newline, so each label line is followed by a blank line.
        ASSERT_EQ(text, "before offset :" + before + "\nafter offset :" + after + "\n");
    }
}

TEST(TmAddYears, LeapYearsAndConsoleLines) {
    struct tm in = civil_tm(2020, 3, 1), out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tm_add_years(&in, 1, &out), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "before offset :Sun Mar  1 00:00:00 2020\n\nafter offset :Tue Mar  2 00:00:00 2021\n\n");
    EXPECT_TRUE(same_time(out, civil_tm(2021, 3, 2)));

    // Going back one year subtracts the previous year's length: from 2021-03-01, 2020's 366 days
    // reach 2020-02-29, and 2019-06-01 plus 2019's 365 days lands on 2020-05-31.
    struct {
        struct tm in;
        int count;
        struct tm expect;
    } cases[] = {
        {civil_tm(2021, 3, 1), -1, civil_tm(2020, 2, 29)}, // back over 2020's 366 days
        {civil_tm(2021, 1, 1), -1, civil_tm(2020, 1, 1)},
        {civil_tm(2020, 1, 1), -1, civil_tm(2019, 1, 1)}, // 2019 had 365 days
        {civil_tm(2019, 6, 1), 1, civil_tm(2020, 5, 31)},
        {civil_tm(2019, 1, 1), 1, civil_tm(2020, 1, 1)},
        {civil_tm(2024, 2, 29), 1, civil_tm(2025, 3, 1)},
        {civil_tm(2024, 2, 29), -4, civil_tm(2020, 2, 29)},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(tm_add_years(&c.in, c.count, &c.in), 0);
        // The printed lines are discarded; only the records are checked.
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(same_time(c.in, c.expect)) << c.count;
    }
}

TEST(TmAddYears, StopsPast2038WithoutTheAfterLine) {
    struct tm in = civil_tm(2036, 6, 1), out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tm_add_years(&in, 3, &out), -1);
    std::string text = testing::internal::GetCapturedStdout();
    // 2036 -> 2037 -> (2038, wrapped into 1902) -> fails.
    struct tm wrapped = utc_tm(wrap32(timegm_of(in) + (366 + 365) * 86400LL));
    wrapped.tm_isdst = 0;
    EXPECT_TRUE(same_time(out, wrapped));
    // Only the before line is printed, followed by the error with the wrapped record's asctime
    // text; no after line appears.
    EXPECT_EQ(text, std::string("before offset :Sun Jun  1 00:00:00 2036\n\n") +
                        "mktime err:" + asctime(&wrapped));
}

} // namespace
