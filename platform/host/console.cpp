#include "console.h"

#include "console_colour.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

// Standard output gets a static buffer before the program can print, with
// the C library's own choice of mode (by line on a terminal, else by block).
// The library would otherwise take its buffer from the heap at the first
// line, and a one-shot program would start malloc for that alone (see
// new_delete.cpp).
static char out_buffer[4096];

__attribute__((constructor)) static void give_stdout_a_buffer(void) {
    setvbuf(stdout, out_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof out_buffer);
}

extern "C" int __wrap_printf(const char *fmt, ...) {
    char plain[256];
    const char *shown = console_format(fmt, plain, sizeof plain);
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(shown, ap);
    va_end(ap);
    return n;
}
