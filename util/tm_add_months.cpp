#include "calendar.h"

// Each step forward adds the length of the month out is in, each step back
// the length of the month before it, so 31 January + 1 month is 3 March
// (2 March in a leap year). A month outside 0 to 11 fails the step.
int tm_add_months(const struct tm *in, int count, struct tm *out) {
    uint32_t n = count < 0 ? 0u - (uint32_t)count : (uint32_t)count;

    if (out != in) *out = *in;
    for (; n; n--) {
        if (out->tm_mon < 0 || out->tm_mon > 11) return -1;
        // The leap years repeat every 400 years; reducing first keeps the
        // full year in range for any tm_year.
        int year = out->tm_year % 400 + TM_YEAR_BASE;
        int month = count > 0 ? out->tm_mon + 1 : (out->tm_mon + 11) % 12 + 1;
        int step = daysofmonth(year, month) * SECS_PER_DAY;
        if (tm_add_seconds(out, count > 0 ? step : -step, out)) return -1;
    }
    return 0;
}
