#include "log.h"

#include "rpc_log.h"
#include "tick.h"

#include <atomic>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Threads of a program may log at once: the level and the outcome are
// atomic (relaxed: nothing else is published through them).
static std::atomic<int> log_level{-1}; // -1: not read from the environment yet
static std::atomic<int> outcome;
static std::atomic<bool> silent;

// The latest failure's text and how many there have been, for a program
// that passes reasons on (zq_bus_last_failure).
static pthread_mutex_t failure_lock = PTHREAD_MUTEX_INITIALIZER;
static char failure_text[1024];
static unsigned failures;

static void vline(const char *fmt, va_list ap) {
    if (silent) return;
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
}

static void line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
}

// ZQBUS_LOG, read at the first line the platform may print: a level from
// ZQ_LOG_NONE to ZQ_LOG_DEBUG, or, unset or empty, ZQ_LOG_ERR. Anything
// else is said once and taken as ZQ_LOG_ERR.
static int current_level(void) {
    if (log_level >= 0) return log_level;
    const char *env = getenv("ZQBUS_LOG");
    log_level = ZQ_LOG_ERR;
    if (!env || !*env) return log_level;
    int v = 0;
    const char *p = env;
    for (; *p >= '0' && *p <= '9' && v <= ZQ_LOG_DEBUG; p++)
        v = 10 * v + (*p - '0');
    if (*p || v > ZQ_LOG_DEBUG)
        line("ZQBUS_LOG is '%s', not a level from %d to %d: taken as %d", env, ZQ_LOG_NONE,
             ZQ_LOG_DEBUG, ZQ_LOG_ERR);
    else
        log_level = v;
    return log_level;
}

void rpc_set_log(int level, int mask) {
    (void)mask;
    if (level >= 0) log_level = level;
}

void zq_log_silence(void) {
    silent = true;
}

void zq_log(int level, const char *fmt, ...) {
    if (level > current_level()) return;
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
}

void zq_log_limited(zq_log_rate *r, int level, const char *fmt, ...) {
    if (level > current_level()) return;
    unsigned long long now = get_tick_count(1);
    if (now - r->window_start >= ZQ_RATE_WINDOW_MS) {
        if (r->dropped) zq_log(level, "(%u more lines like the next were left out)", r->dropped);
        *r = {now, 0, 0};
    }
    if (r->lines >= ZQ_RATE_LINES) {
        r->dropped++;
        return;
    }
    r->lines++;
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
}

void zq_fail(const char *fmt, ...) {
    {
        va_list ap;
        va_start(ap, fmt);
        pthread_mutex_lock(&failure_lock);
        vsnprintf(failure_text, sizeof failure_text, fmt, ap);
        failures++;
        pthread_mutex_unlock(&failure_lock);
        va_end(ap);
    }
    // A wrong setting is said before the failure it may explain; level 0
    // silences failures too (the program learns of them from results).
    if (current_level() > ZQ_LOG_NONE) {
        va_list ap;
        va_start(ap, fmt);
        vline(fmt, ap);
        va_end(ap);
    }
    outcome = 2;
}

int zq_outcome(void) {
    return outcome;
}

void zq_exit(void) {
    fflush(stdout);
    exit(outcome);
}

unsigned zq_bus_last_failure(char *out, int size) {
    pthread_mutex_lock(&failure_lock);
    if (out && size > 0) snprintf(out, (size_t)size, "%s", failure_text);
    unsigned n = failures;
    pthread_mutex_unlock(&failure_lock);
    return n;
}
