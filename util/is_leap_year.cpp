/*
 * Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
 */
#include "calendar.h"

int is_leap_year(int year) {
    if (year % 100) return year % 4 == 0;
    return year % 400 == 0;
}
