/*
 * Writes each line as "<program>: <text>" on standard error, cut to 1023 characters, and writes
 * nothing once zq_log_silence() has run. zq_log and zq_log_limited drop lines above the level,
 * which is read from ZQBUS_LOG on first use unless rpc_set_log() set one before. zq_fail prints at
 * any level and sets to 2 the status that zq_exit() ends with.
 */
#include "log.h"

#include "rpc_log.h"
#include "tick.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static int log_level = -1; // -1: not read from the environment yet
static int outcome;
static bool silent;

static int current_level(void) {
    if (log_level < 0) {
        const char *env = getenv("ZQBUS_LOG");
        // Unset or empty gives ZQ_LOG_ERR; text that atoi cannot read gives 0, which drops every
        // zq_log line.
        log_level = env && *env ? atoi(env) : ZQ_LOG_ERR;
    }
    return log_level;
}

void rpc_set_log(int level, int mask) {
    (void)mask;
    if (level >= 0) log_level = level;
}

void zq_log_silence(void) {
    silent = true;
}

static void vline(const char *fmt, va_list ap) {
    if (silent) return;
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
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
    // A new window: lines left out in the last one are counted in one line first, then the count
    // starts over.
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
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
    outcome = 2;
}

int zq_outcome(void) {
    return outcome;
}

void zq_exit(void) {
    fflush(stdout);
    exit(outcome);
}
