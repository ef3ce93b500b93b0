#include <string.h>

#include "calendar.h"
#include "int32.h"
#include "tz.h"

// The transition p of the given year, in the convention of the caller's
// record (full year, month 1 to 12), so that tm_cmp can order them.
static void transition(struct tm *r, int year, const dst_point_t *p) {
    memset(r, 0, sizeof *r);
    r->tm_year = year;
    r->tm_mon = p->month;
    r->tm_mday = nth_weekday_of_month(year, p->month, p->wday, p->week);
    r->tm_hour = p->hour;
    r->tm_min = p->minute;
    r->tm_sec = p->second;
}

static int summer_time(const struct tm *local, const dst_rule_t *rule) {
    struct tm start, end;

    if (!rule->enabled || (local->tm_isdst != 0 && local->tm_isdst != 1)) return 0;
    transition(&start, local->tm_year, &rule->start);
    transition(&end, local->tm_year, &rule->end);
    if (start.tm_mon == end.tm_mon && start.tm_mday == end.tm_mday) return 0;

    int after_start = tm_cmp(local, &start) >= 0, before_end = tm_cmp(local, &end) <= 0;
    if (tm_cmp(&start, &end) > 0) return after_start || before_end; // summer spans new year
    return after_start && before_end;
}

int local_to_utc_dst(struct tm *local, struct tm *out, const tz_info_t *tz) {
    uint32_t shift = (uint32_t)tz->utc_offset;

    if (summer_time(local, &tz->rule))
        shift -= (uint32_t)SECS_PER_HOUR * (uint32_t)tz->rule.shift_hours;
    local->tm_year = add32(local->tm_year, -TM_YEAR_BASE);
    local->tm_mon = add32(local->tm_mon, -1);
    return tm_add_seconds(local, s32(shift), out);
}
