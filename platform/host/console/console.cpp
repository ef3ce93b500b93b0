#include "console.h"

#include "arena.h"
#include "console_colour.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

// Standard output gets its buffer from the arena (arena.h) before the
// program can print, with the C library's own choice of mode (by line on a
// terminal, else by block). The C library would otherwise take its buffer
// from the heap at the first line, and a one-shot program would start
// malloc for that alone. The buffer serves until the process ends.
__attribute__((constructor)) static void give_stdout_a_buffer(void) {
    enum { SIZE = 4096 };
    if (char *buf = (char *)arena_alloc(SIZE))
        setvbuf(stdout, buf, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, SIZE);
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
