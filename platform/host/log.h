// Diagnostic and outcome lines of the host platform, on standard error.
#pragma once

enum { ZQ_LOG_ERR = 1, ZQ_LOG_WARN = 2, ZQ_LOG_INFO = 3, ZQ_LOG_DEBUG = 4 };

// Prints "<program>: <text>\n" when level is within the current log level.
void zq_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A request or the bus connection failed: prints "<program>: <text>\n"
// whatever the log level, and the process will end with status 2.
void zq_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The status the process ends with: 0, or 2 after a zq_fail().
int zq_outcome(void);

// No lines at all from now on, errors included (fuzz targets feed the
// library input that makes it complain on every run).
void zq_log_silence(void);

// Ends the process with zq_outcome(), standard output flushed.
[[noreturn]] void zq_exit(void);
