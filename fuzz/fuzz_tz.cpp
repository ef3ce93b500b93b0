// The time-zone builder zq_tz_set and local_to_utc_dst, with any int in
// every field.
//
// Input: one byte of flags, then 24 little-endian 32-bit fields (missing
// bytes read as zero): the offset, the rule (enabled, shift_hours, start and
// end: month, week, wday, hour, minute, second) and the local record (year,
// month, day, hour, minute, second, isdst, wday, yday). Flag bits 0 to 2 bring the
// offset, the rule and the local record into their ranges (by remainder),
// so that the checks on the result see such records often; bit 3 passes no
// rule to zq_tz_set.
#include "calendar.h"
#include "tz.h"
#include "zq_exports.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>

namespace {

enum { FIELDS = 24, MAX_OFFSET = 14 * 3600, MAX_SHIFT = 3 };

[[noreturn]] void finding(const char *what, const std::string &detail) {
    fprintf(stderr, "fuzz_tz: %s: %s\n", what, detail.c_str());
    abort();
}

// v brought into [lo, hi].
int32_t into(int32_t v, int32_t lo, int32_t hi) {
    return lo + (int32_t)((uint32_t)v % (uint32_t)(hi - lo + 1));
}

bool within(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

bool point_in_range(const dst_point_t &p) {
    return within(p.month, 1, 12) && within(p.week, 1, 5) && within(p.wday, 0, 6) &&
           within(p.hour, 0, 23) && within(p.minute, 0, 59) && within(p.second, 0, 59);
}

void point_into_range(dst_point_t &p) {
    p.month = into(p.month, 1, 12);
    p.week = into(p.week, 1, 5);
    p.wday = into(p.wday, 0, 6);
    p.hour = into(p.hour, 0, 23);
    p.minute = into(p.minute, 0, 59);
    p.second = into(p.second, 0, 59);
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int month_days(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[m - 1] + (m == 2 && leap(y));
}

// Seconds west of Greenwich as TZ writes them: sign, hours, minutes, seconds.
std::string offset_text(int64_t s) {
    char b[64];
    int64_t a = s < 0 ? -s : s;
    snprintf(b, sizeof b, "%c%lld:%02lld:%02lld", s < 0 ? '-' : '+', (long long)(a / 3600),
             (long long)(a / 60 % 60), (long long)(a % 60));
    return b;
}

std::string point_text(const dst_point_t &p) {
    char b[128];
    snprintf(b, sizeof b, "M%d.%d.%d/%02d:%02d:%02d", p.month, p.week, p.wday, p.hour, p.minute,
             p.second);
    return b;
}

// The TZ value for the zone: the standard part alone, or with the summer
// part and its two transitions when a rule is on whose ends fall on
// different days.
std::string expected_tz(int32_t offset, const dst_rule_t *rule) {
    std::string text = "GMT" + offset_text(offset);
    if (!rule || !rule->enabled) return text;
    const dst_point_t &a = rule->start, &b = rule->end;
    if (a.month == b.month && a.week == b.week && a.wday == b.wday) return text;
    return text + "DST" + offset_text(offset - 3600 * (int64_t)rule->shift_hours) + "," +
           point_text(a) + "," + point_text(b);
}

void check_tz_set(int32_t offset, const dst_rule_t *rule) {
    if (zq_tz_set(&offset, rule) != 0) finding("zq_tz_set failed", std::to_string(offset));
    std::string want = expected_tz(offset, rule);
    const char *tz = getenv("TZ");
    if (!tz || want != tz)
        finding("TZ differs from the zone", want + " / " + (tz ? tz : "(unset)"));
    if (want.size() >= 256) finding("TZ does not fit its 256-byte buffer", want);
    // A plain zone within a day of Greenwich is one the C library reads.
    bool plain = !rule || !rule->enabled ||
                 (rule->start.month == rule->end.month && rule->start.week == rule->end.week &&
                  rule->start.wday == rule->end.wday);
    if (plain && within(offset, -MAX_OFFSET, MAX_OFFSET) && timezone != offset)
        finding("the C library reads another offset", want);
}

std::string record_text(const struct tm &t) {
    char b[160];
    snprintf(b, sizeof b, "%d-%d-%d %d:%d:%d isdst %d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, t.tm_isdst);
    return b;
}

} // namespace

// glibc keeps every value setenv() was ever given, so that pointers to old
// values stay valid: millions of different zones would fill the memory and
// end the run. TZ lives in one buffer here instead (linked with
// --wrap=setenv); tzset() reads it through getenv() as before.
extern "C" int __real_setenv(const char *name, const char *value, int overwrite);
extern "C" int __wrap_setenv(const char *name, const char *value, int overwrite) {
    static char entry[4096];
    if (strcmp(name, "TZ") != 0 || !overwrite || strlen(value) + 4 > sizeof entry)
        return __real_setenv(name, value, overwrite);
    snprintf(entry, sizeof entry, "TZ=%s", value);
    return putenv(entry);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned flags = size ? data[0] : 0;
    int32_t f[FIELDS] = {};
    for (size_t i = 0; i < FIELDS * 4 && i + 1 < size; i++)
        f[i / 4] = (int32_t)((uint32_t)f[i / 4] | (uint32_t)data[i + 1] << 8 * (i % 4));

    tz_info_t tz;
    tz.utc_offset = f[0];
    tz.rule.enabled = f[1];
    tz.rule.shift_hours = f[2];
    memcpy(&tz.rule.start, &f[3], sizeof tz.rule.start);
    memcpy(&tz.rule.end, &f[9], sizeof tz.rule.end);
    struct tm local = {};
    local.tm_year = f[15];
    local.tm_mon = f[16];
    local.tm_mday = f[17];
    local.tm_hour = f[18];
    local.tm_min = f[19];
    local.tm_sec = f[20];
    local.tm_isdst = f[21];
    local.tm_wday = f[22]; // read only for the failure's console line
    local.tm_yday = f[23];

    if (flags & 1) tz.utc_offset = into(tz.utc_offset, -MAX_OFFSET, MAX_OFFSET);
    if (flags & 2) {
        tz.rule.shift_hours = into(tz.rule.shift_hours, 0, MAX_SHIFT);
        point_into_range(tz.rule.start);
        point_into_range(tz.rule.end);
    }
    if (flags & 4) {
        local.tm_year = into(local.tm_year, 1971, 2037);
        local.tm_mon = into(local.tm_mon, 1, 12);
        local.tm_mday = into(local.tm_mday, 1, month_days(local.tm_year, local.tm_mon));
        local.tm_hour = into(local.tm_hour, 0, 23);
        local.tm_min = into(local.tm_min, 0, 59);
        local.tm_sec = into(local.tm_sec, 0, 59);
    }

    check_tz_set(tz.utc_offset, flags & 8 ? nullptr : &tz.rule);

    const struct tm given = local;
    struct tm out, untouched;
    memset(&out, 0x5a, sizeof out);
    untouched = out;
    int r = local_to_utc_dst(&local, &out, &tz);
    std::string what = record_text(given) + ", offset " + std::to_string(tz.utc_offset);
    if (r != 0 && r != -1) finding("local_to_utc_dst gave neither 0 nor -1", what);
    if (r == -1 && memcmp(&out, &untouched, sizeof out) != 0)
        finding("local_to_utc_dst failed and changed its result", what);
    // The record is turned into the struct tm convention in place (wrapping
    // in 32 bits, as on the device).
    if (local.tm_year != (int32_t)((uint32_t)given.tm_year - 1900u) ||
        local.tm_mon != (int32_t)((uint32_t)given.tm_mon - 1u))
        finding("the local record was not turned into the struct tm convention", what);
    if (r == 0 && out.tm_isdst != given.tm_isdst) finding("the result lost tm_isdst", what);

    bool in_range = within(given.tm_year, 1971, 2037) && within(given.tm_mon, 1, 12) &&
                    within(given.tm_mday, 1, month_days(given.tm_year, given.tm_mon)) &&
                    within(given.tm_hour, 0, 23) && within(given.tm_min, 0, 59) &&
                    within(given.tm_sec, 0, 59) && within(tz.utc_offset, -MAX_OFFSET, MAX_OFFSET) &&
                    within(tz.rule.shift_hours, 0, MAX_SHIFT) && point_in_range(tz.rule.start) &&
                    point_in_range(tz.rule.end);
    if (!in_range) return 0;
    if (r != 0) finding("local_to_utc_dst failed on a record in range", what);

    struct tm l = given;
    l.tm_year -= 1900;
    l.tm_mon -= 1;
    struct tm u = out;
    int64_t diff = (int64_t)timegm(&u) - (int64_t)timegm(&l);
    int64_t standard = tz.utc_offset, summer = standard - 3600 * (int64_t)tz.rule.shift_hours;
    bool summer_possible = tz.rule.enabled && (given.tm_isdst == 0 || given.tm_isdst == 1);
    if (diff != standard && !(summer_possible && diff == summer))
        finding("the result is not the local time less the offset",
                what + ", got " + record_text(out) + " (" + std::to_string(diff) + " s)");
    return 0;
}
