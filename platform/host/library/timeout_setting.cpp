// ZQBUS_TIMEOUT_MS: how long a module waits for the bus's answers; and
// ZQBUS_TICK_MS, how often its on_tick() runs. Every setting the library
// reads holds to one rule: a value it cannot take is said once, in one
// line, and the default is taken (ZQBUS_LOG too, log.cpp). A module is
// never kept off the bus by a mistyped knob: its supervisor would restart
// it for ever, and the line says what to mend.
#include "log.h"
#include "module_priv.h"

#include <stdlib.h>

enum { DEFAULT_TIMEOUT_MS = 3000, DEFAULT_TICK_MS = 1000, MAX_SETTING_MS = 3600000 };

// A decimal number of milliseconds up to MAX_SETTING_MS, or -1.
static int milliseconds(const char *text) {
    long v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && v <= MAX_SETTING_MS; p++)
        v = 10 * v + (*p - '0');
    return *p || v > MAX_SETTING_MS ? -1 : (int)v;
}

// The setting name, read once: its milliseconds from least to
// MAX_SETTING_MS, or fallback when it is unset, empty or anything else
// (then said).
static int read_ms(const char *name, int least, int fallback) {
    const char *env = getenv(name);
    if (!env || !*env) return fallback;
    int v = milliseconds(env);
    if (v >= least) return v;
    zq_log(ZQ_LOG_ERR, "%s is '%s', not a number of milliseconds from %d to %d: taken as %d", name,
           env, least, MAX_SETTING_MS, fallback);
    return fallback;
}

int default_timeout_ms(void) {
    static int ms = -1;
    if (ms < 0) ms = read_ms("ZQBUS_TIMEOUT_MS", 1, DEFAULT_TIMEOUT_MS);
    return ms;
}

int default_tick_ms(void) {
    static int ms = -1;
    if (ms < 0) ms = read_ms("ZQBUS_TICK_MS", 0, DEFAULT_TICK_MS);
    return ms;
}

void read_settings(void) {
    (void)default_timeout_ms();
    (void)default_tick_ms();
}
