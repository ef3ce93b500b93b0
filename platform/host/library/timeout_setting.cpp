// ZQBUS_TIMEOUT_MS: how long a module waits for the bus's answers; and
// ZQBUS_TICK_MS, how often its on_tick() runs.
#include "log.h"
#include "module_priv.h"

#include <stdlib.h>

enum { DEFAULT_TIMEOUT_MS = 3000, MAX_TIMEOUT_MS = 3600000 };

static const char *env_text;
static int env_ms = -2; // -2: not read yet

// A decimal number of milliseconds up to MAX_TIMEOUT_MS, or -1.
static int milliseconds(const char *text) {
    long v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && v <= MAX_TIMEOUT_MS; p++)
        v = 10 * v + (*p - '0');
    return *p || v > MAX_TIMEOUT_MS ? -1 : (int)v;
}

// The setting, read once: its milliseconds, 0 when it is unset or empty, -1
// when it is anything but a decimal number from 1 to MAX_TIMEOUT_MS.
static int setting(void) {
    if (env_ms != -2) return env_ms;
    env_text = getenv("ZQBUS_TIMEOUT_MS");
    if (!env_text || !*env_text) return env_ms = 0;
    int v = milliseconds(env_text);
    return env_ms = v < 1 ? -1 : v;
}

int default_timeout_ms(void) {
    int ms = setting();
    return ms > 0 ? ms : DEFAULT_TIMEOUT_MS;
}

int check_timeout_setting(void) {
    if (setting() >= 0) return 0;
    zq_fail("ZQBUS_TIMEOUT_MS must be a number of milliseconds from 1 to %d, not '%s'",
            MAX_TIMEOUT_MS, env_text);
    return -1;
}

// ZQBUS_TICK_MS, read once: on_tick()'s interval.
int default_tick_ms(void) {
    static int ms = -1;
    if (ms >= 0) return ms;
    const char *env = getenv("ZQBUS_TICK_MS");
    ms = 1000;
    if (!env || !*env) return ms;
    int v = milliseconds(env);
    if (v < 0)
        zq_log(ZQ_LOG_ERR,
               "ZQBUS_TICK_MS is '%s', not a number of milliseconds from 0 to %d: "
               "taken as 1000",
               env, MAX_TIMEOUT_MS);
    else
        ms = v;
    return ms;
}
