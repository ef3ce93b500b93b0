// A Wi-Fi password in this process: out of the command line, out of core
// files, not echoed.
#pragma once

#include <stddef.h>

// The process becomes non-dumpable: no core file, and no other process of
// the user may trace it or read its memory.
void hold_secret(void);

// Overwrites the password in a -w argument with zeros in place, so that ps
// and /proc/<pid>/cmdline no longer show it: all after the first ':', or the
// whole text when there is none (it may be a password whose separator was
// mistyped).
void wipe_password(char *arg);

// Reads one line from standard input into buf, without its line end; on a
// terminal, with a prompt on standard error and the echo off. The length,
// -1 when reading failed (errno set), or -2 when the line has more than
// size - 1 characters.
int read_secret_line(char *buf, size_t size);
