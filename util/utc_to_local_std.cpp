/*
 * The subtraction is unsigned 32-bit, so it wraps as on the device.
 */
#include "int32.h"
#include "tz.h"

int32_t utc_to_local_std(int32_t t) {
    return s32((uint32_t)t - (uint32_t)timezone);
}
