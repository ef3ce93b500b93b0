#include <stdio.h>
#include <stdlib.h>

#include "calendar.h"
#include "console.h"

// "+h:mm:ss" or "-h:mm:ss" of seconds west of Greenwich. The sign is the
// offset's own, so that half an hour east (-1800) reads "-0:30:00"; for
// whole hours the text is what "%+02d" of the hours gives.
static void offset_text(char *buf, size_t size, int64_t s) {
    int64_t a = s < 0 ? -s : s;
    snprintf(buf, size, "%c%lld:%02lld:%02lld", s < 0 ? '-' : '+', (long long)(a / SECS_PER_HOUR),
             (long long)(a % SECS_PER_HOUR / SECS_PER_MINUTE), (long long)(a % SECS_PER_MINUTE));
}

static int same_day_rule(const dst_point_t *a, const dst_point_t *b) {
    return a->month == b->month && a->week == b->week && a->wday == b->wday;
}

// Installs the device's zone as the process's TZ, e.g.
// "GMT-1:00:00DST-2:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00".
extern "C" int zq_tz_set(const int *utc_offset, const dst_rule_t *rule) {
    char text[256] = {0}, std_part[32], dst_part[32];

    if (!utc_offset) return -1;
    offset_text(std_part, sizeof std_part, *utc_offset);
    if (rule && rule->enabled && !same_day_rule(&rule->start, &rule->end)) {
        const dst_point_t *a = &rule->start, *b = &rule->end;
        offset_text(dst_part, sizeof dst_part,
                    *utc_offset - SECS_PER_HOUR * (int64_t)rule->shift_hours);
        snprintf(text, sizeof text, "GMT%sDST%s,M%d.%d.%d/%02d:%02d:%02d,M%d.%d.%d/%02d:%02d:%02d",
                 std_part, dst_part, a->month, a->week, a->wday, a->hour, a->minute, a->second,
                 b->month, b->week, b->wday, b->hour, b->minute, b->second);
    } else {
        snprintf(text, sizeof text, "GMT%s", std_part);
    }
    __wrap_printf("time zone:%s\n", text);
    setenv("TZ", text, 1);
    tzset();
    return 0;
}
