#include "console_colour.h"

#include "log.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int colour = -1; // -1: not decided yet

// Decided at the first line that has colour, once for the process: the
// environment is read in place, nothing is copied.
static int decide(void) {
    const char *force = getenv("ZQBUS_COLOR");
    if (force && strcmp(force, "always") == 0) return 1;
    if (force && strcmp(force, "never") == 0) return 0;
    if (force && *force && strcmp(force, "auto") != 0)
        zq_log(ZQ_LOG_ERR, "ZQBUS_COLOR is '%s', not always, never or auto: taken as auto", force);
    const char *no_color = getenv("NO_COLOR");
    if (no_color && *no_color) return 0;
    return isatty(STDOUT_FILENO);
}

// The length of the colour sequence ESC '[' digits-and-semicolons 'm' at s,
// or 0.
static size_t colour_sequence(const char *s) {
    if (s[0] != '\33' || s[1] != '[') return 0;
    size_t n = 2;
    while ((s[n] >= '0' && s[n] <= '9') || s[n] == ';')
        n++;
    return s[n] == 'm' ? n + 1 : 0;
}

const char *console_format(const char *fmt, char *buf, size_t size) {
    if (!strchr(fmt, '\33')) return fmt;
    if (colour < 0) colour = decide();
    if (colour) return fmt;
    size_t at = 0;
    for (const char *p = fmt; *p;) {
        if (size_t n = colour_sequence(p)) {
            p += n;
            continue;
        }
        if (at + 1 >= size) return fmt;
        buf[at++] = *p++;
    }
    buf[at] = 0;
    return buf;
}
