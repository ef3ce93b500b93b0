#include "calendar.h"
#include "console.h"

// Each step forward adds 366 days when the current year is a leap year, each
// step back 366 days when the year before it is; otherwise 365.
int tm_add_years(const struct tm *in, int count, struct tm *out) {
    uint32_t n = count < 0 ? 0u - (uint32_t)count : (uint32_t)count;

    if (out != in) *out = *in;
    __wrap_printf("before offset :%s\n", tm_text(out));
    for (; n; n--) {
        // The leap years repeat every 400 years; reducing first keeps the
        // full year in range for any tm_year.
        int year = out->tm_year % 400 + (count > 0 ? TM_YEAR_BASE : TM_YEAR_BASE - 1);
        int step = is_leap_year(year) ? SECS_PER_LEAP_YEAR : SECS_PER_YEAR;
        if (tm_add_seconds(out, count > 0 ? step : -step, out)) return -1;
    }
    __wrap_printf("after offset :%s\n", tm_text(out));
    return 0;
}
