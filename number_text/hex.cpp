#include "hex.h"

#include <string.h>

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// strtol(pair, nullptr, 16) & 0xFF of a two-character pair, worked out
// directly: base-16 strtol of two characters can only be two digits, one
// digit standing alone ("0x" and "7z" read 0 and 7), or a blank or sign
// before one digit. A short run pays mostly for the code it touches, and
// this keeps the C library's number conversion out of it.
static unsigned char pair_value(char first, char second) {
    int hi = hex_digit(first), lo = hex_digit(second);
    if (hi >= 0) return (unsigned char)(lo >= 0 ? 16 * hi + lo : hi);
    if (lo < 0) return 0;
    if (is_blank(first) || first == '+') return (unsigned char)lo;
    if (first == '-') return (unsigned char)-lo; // low 8 bits of the negative value
    return 0;
}

int first_non_hex(const char *text) {
    for (const char *p = text; *p; p++)
        if (hex_digit(*p) < 0) return (int)(p - text);
    return -1;
}

int hex_to_bytes(const char *hex, unsigned char *out, size_t size) {
    size_t n = strlen(hex), len = (n + 1) / 2;
    if (len > size) return -1;
    for (size_t k = 0; k < len; k++)
        out[k] = pair_value(hex[2 * k], 2 * k + 1 < n ? hex[2 * k + 1] : '0');
    return (int)len;
}
