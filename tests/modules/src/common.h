// What our modules share: the result lines they print, the clock, and the
// stamped payload that lets a receiver tell each stream's order.
#pragma once

#include "zq_event.h"
#include "zq_module.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static inline long long now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static inline long long now_ms() {
    return now_us() / 1000;
}

// The tick every program gives the library (each program is one file, so
// this is its one definition). A device's tick need not be the host's
// monotonic clock, and the library must not care: with TICK_ORIGIN=start it
// counts from the program's start, with TICK_ORIGIN=ahead it runs 10^10 ms
// (about 116 days) ahead of CLOCK_MONOTONIC; otherwise it is that clock.
extern "C" uint64_t get_tick_count(int) {
    static const char *origin = getenv("TICK_ORIGIN");
    static const long long start = now_ms();
    long long now = now_ms();
    if (origin && !strcmp(origin, "start")) return (uint64_t)(now - start);
    if (origin && !strcmp(origin, "ahead")) return (uint64_t)(now + 10000000000LL);
    return (uint64_t)now;
}

// Spends us microseconds of the processor, as a filter() with real work does.
static inline void spin_us(long us) {
    long long end = now_us() + us;
    while (now_us() < end) {
    }
}

static inline const char *errno_name(int e) {
    switch (e) {
    case EINVAL:
        return "EINVAL";
    case ENOTCONN:
        return "ENOTCONN";
    case EHOSTUNREACH:
        return "EHOSTUNREACH";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case EREMOTEIO:
        return "EREMOTEIO";
    case EADDRINUSE:
        return "EADDRINUSE";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case ECONNRESET:
        return "ECONNRESET";
    case ENOMEM:
        return "ENOMEM";
    case ENOENT:
        return "ENOENT";
    case ETIME:
        return "ETIME";
    case EMSGSIZE:
        return "EMSGSIZE";
    case EISCONN:
        return "EISCONN";
    case EACCES:
        return "EACCES";
    case ECANCELED:
        return "ECANCELED";
    case 0:
        return "no-errno";
    default:
        break;
    }
    static thread_local char other[32];
    snprintf(other, sizeof other, "errno-%d", e);
    return other;
}

// One result line, "KEY VALUE", written at once: a test that stops the
// program still reads what it said.
static inline void say(const char *key, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static inline void say(const char *key, const char *fmt, ...) {
    char value[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(value, sizeof value, fmt, ap);
    va_end(ap);
    printf("%s %s\n", key, value);
    fflush(stdout);
}

// A call's result: "0", or "-1 ENAME" with the errno it set.
static inline void say_call(const char *key, int r, int err) {
    if (r < 0)
        say(key, "%d %s", r, errno_name(err));
    else
        say(key, "%d", r);
}

// The first 16 bytes of every message our producers send: which stream (a
// thread of the sender), its number in that stream, and bytes that follow
// from both, so that a message cut short or mixed up does not pass.
struct stamp {
    uint32_t stream;
    uint32_t n;
    uint8_t check[8];
};
static_assert(sizeof(stamp) == 16, "a stamp is 16 bytes");

static inline stamp make_stamp(uint32_t stream, uint32_t n) {
    stamp s;
    s.stream = stream;
    s.n = n;
    for (int i = 0; i < 8; i++)
        s.check[i] = (uint8_t)(stream * 131 + n * 7 + (uint32_t)i);
    return s;
}

static inline bool read_stamp(const void *data, int len, stamp *s) {
    if (len < (int)sizeof(stamp)) return false;
    memcpy(s, data, sizeof *s);
    stamp want = make_stamp(s->stream, s->n);
    return memcmp(want.check, s->check, sizeof want.check) == 0;
}

// Turns the loop until on_run() has set ran (at most 20 s); a module whose
// on_run() never comes says so ("ran 0") and ends.
static inline void turn_until_ran(const bool &ran) {
    long long end = now_ms() + 20000;
    while (!ran && now_ms() < end)
        if (zq_event_turn(100) < 0) break;
    if (!ran) {
        say("ran", "0");
        zq_module::terminate();
    }
}
