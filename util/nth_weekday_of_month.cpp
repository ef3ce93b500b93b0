#include "calendar.h"

// The day of the n-th wday of the month; when the month has fewer than n of
// them, the last one (so n = 5 always means the last), 0 if none.
int nth_weekday_of_month(int year, int month, int wday, int n) {
    int days = daysofmonth(year, month), count = 0, last = 0;

    for (int d = 1; d <= days; d++) {
        if (day_of_week(year, month, d) == wday) {
            count++;
            last = d;
        }
        if (count == n) return d;
    }
    return last;
}
