#include "num32.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

uint32_t strtoul32(const char *s, const char **end, int base) {
    const char *p = s;
    while (isspace((unsigned char)*p))
        p++;
    int neg = *p == '-';
    if (*p == '-' || *p == '+') p++;
    // strtoull would skip blanks or take a sign here; strtoul after a sign
    // takes neither: no number at all.
    if (*p == '-' || *p == '+' || isspace((unsigned char)*p)) {
        if (end) *end = s;
        return 0;
    }
    char *stop;
    errno = 0;
    unsigned long long v = strtoull(p, &stop, base);
    if (end) *end = stop == p ? s : stop;
    if (errno == ERANGE || v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return neg ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v;
}

int32_t strtol32(const char *s, int base) {
    long long v = strtoll(s, nullptr, base);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}
