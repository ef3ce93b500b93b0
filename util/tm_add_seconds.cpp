#include "calendar.h"
#include "console.h"
#include "int32.h"

// out = in + seconds, in UTC terms; out keeps in's tm_isdst. A record whose
// seconds come out negative (before 1970, or past 2038 once wrapped) fails
// and out is left alone. The sum wraps in 32 bits as on the device, so a step
// past 2038 lands in 1901 and the next step fails.
int tm_add_seconds(const struct tm *in, int seconds, struct tm *out) {
    int32_t t = tm_to_utc_seconds(in);
    if (t < 0) {
        __wrap_printf("mktime err:%s", tm_text(in));
        return -1;
    }
    int isdst = in->tm_isdst;
    time_t when = add32(t, seconds);
    gmtime_r(&when, out);
    out->tm_isdst = isdst;
    return 0;
}
