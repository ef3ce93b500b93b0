#include "calendar.h"

// Local seconds of *t; the caller's record is not normalised.
int32_t tm_to_time(const struct tm *t) {
    struct tm copy = *t;
    return mktime32(&copy);
}
