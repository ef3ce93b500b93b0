/*
 * Gives a month's length in days, adding February's leap day.
 */
#include "calendar.h"
#include "console.h"

int daysofmonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

    // A month outside 1 to 12 prints an error and returns 0.
    if (month < 1 || month > 12) {
        __wrap_printf("fun:%s err argument,y=%d,m=%d.\n", "daysofmonth", year, month);
        return 0;
    }
    return days[month - 1] + (month == 2 && is_leap_year(year));
}
