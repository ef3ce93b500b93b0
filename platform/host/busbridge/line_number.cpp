/*
 * Draws one 64-bit value per start into boot as 16 hex digits, then splices ,"boot" and a count
 * into each line's closing brace; line_number_start must run before line_numbered.
 */
#include "line_number.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

static char boot[17];
static uint64_t last;

void line_number_start(void) {
    uint64_t r = 0;
    // A short or failed read falls back to mixing the clock and pid.
    if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) { // the clock and pid, at worst
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        r = (uint64_t)t.tv_sec * 1000000007u ^ (uint64_t)t.tv_nsec ^ (uint64_t)getpid() << 40;
    }
    snprintf(boot, sizeof boot, "%016" PRIx64, r);
}

const char *line_boot(void) {
    return boot;
}

std::string line_numbered(const char *line, size_t len) {
    char fields[64];
    // The count is not locked, so one thread must do all the numbering.
    int n = snprintf(fields, sizeof fields, ",\"boot\":\"%s\",\"line\":%" PRIu64 "}", boot, ++last);
    std::string out;
    out.reserve(len + (size_t)n);
    // The final '}' is cut so that the fields' own '}' closes the object; a line without one is
    // appended to as it is.
    out.append(line, len && line[len - 1] == '}' ? len - 1 : len);
    out.append(fields, (size_t)n);
    return out;
}
