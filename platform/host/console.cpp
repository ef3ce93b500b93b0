#include "console.h"

#include <stdarg.h>
#include <stdio.h>

extern "C" int __wrap_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
