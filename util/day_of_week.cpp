#include "calendar.h"

// 0 (Sunday) to 6. For a month of 1 to 12, day first becomes the day of the
// year; any other month leaves it as it is.
int day_of_week(int year, int month, int day) {
    int64_t d = day;
    if (month >= 1 && month <= 12)
        for (int m = 1; m < month; m++)
            d += daysofmonth(year, m);

    // Worked in 64 bits so that no year overflows; the sum is negative only
    // for years before 1, and is brought into 0 to 6 all the same.
    int64_t y = (int64_t)year - 1;
    int64_t r = (y + y / 4 - y / 100 + y / 400 + d) % 7;
    return (int)(r < 0 ? r + 7 : r);
}
