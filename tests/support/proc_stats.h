// A process's figures as /proc gives them. Under emulation a built
// program's figures are the emulator's, whose own hold the program's.
#pragma once

#include <sys/types.h>

// A field of /proc/PID/status given in kB ("VmRSS", "VmHWM", ...), or -1.
long status_kib(pid_t pid, const char *field);
// The descriptors the process holds open, or -1.
int open_fds(pid_t pid);
// User and system CPU time in seconds, or -1.
double cpu_seconds(pid_t pid);
// Page faults served without reading from disk (pages first touched, or
// touched again after the process gave them back), or -1.
long minor_faults(pid_t pid);
// Whether a child of this process still runs (not exited and waiting to be
// reaped); it is left for stop() or wait_exit() to reap.
bool alive(pid_t pid);
