// Diagnostic and outcome lines of the host platform, on standard error.
#pragma once

enum { ZQ_LOG_NONE = 0, ZQ_LOG_ERR = 1, ZQ_LOG_WARN = 2, ZQ_LOG_INFO = 3, ZQ_LOG_DEBUG = 4 };

// Prints "<program>: <text>\n" when level is within the current log level.
void zq_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A warning that a client can make the router repeat without end: at most
// RATE_LINES lines per window of RATE_WINDOW_MS at each call site; the first
// line of a later window says how many were left out.
struct zq_log_rate {
    unsigned long long window_start;
    unsigned lines, dropped;
};
enum { ZQ_RATE_LINES = 5, ZQ_RATE_WINDOW_MS = 10000 };
void zq_log_limited(zq_log_rate *r, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A request or the bus connection failed: prints "<program>: <text>\n"
// at any log level but ZQ_LOG_NONE, and the process will end with status 2.
void zq_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The status the process ends with: 0, or 2 after a zq_fail().
int zq_outcome(void);

// No lines at all from now on, errors included (fuzz targets feed the
// library input that makes it complain on every run).
void zq_log_silence(void);

// Ends the process with zq_outcome(), standard output flushed.
[[noreturn]] void zq_exit(void);
