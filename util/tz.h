// The device's time zone: a fixed offset and an optional daylight-saving rule.
#pragma once

#include <stdint.h>
#include <time.h>

// One transition: the week-th wday (week 5 = the last) of month, at a time of day.
typedef struct {
    int32_t month;
    int32_t week;
    int32_t wday;
    int32_t hour;
    int32_t minute;
    int32_t second;
} dst_point_t;

typedef struct {
    int32_t enabled;
    int32_t shift_hours; // hours the clock moves forward in summer
    dst_point_t start;   // into summer time
    dst_point_t end;     // back to standard time
} dst_rule_t;

typedef struct {
    int32_t utc_offset; // seconds west of Greenwich, as in TZ: UTC+8 is -28800
    dst_rule_t rule;
} tz_info_t;

// local holds a full tm_year and tm_mon 1 to 12 and is turned into the struct
// tm convention in place. 0, or -1 when the local time cannot be converted.
int local_to_utc_dst(struct tm *local, struct tm *out, const tz_info_t *tz);

// t less the standard offset that tzset left in timezone.
int32_t utc_to_local_std(int32_t t);
