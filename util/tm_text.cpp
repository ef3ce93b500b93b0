/*
 * The text from asctime's static buffer, overwritten by its next call; "?\n" when asctime fails.
 */
#include "calendar.h"

const char *tm_text(const struct tm *t) {
    const char *s = asctime(t);
    return s ? s : "?\n";
}
