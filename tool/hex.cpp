/*
 * Turns hex text into bytes two digits at a time, an odd last digit taking '0' after it ("f0a"
 * gives f0 a0); -1 past size.
 */
#include "hex.h"

#include <stdlib.h>
#include <string.h>

int hex_to_bytes(const char *hex, unsigned char *out, size_t size) {
    size_t n = strlen(hex), len = (n + 1) / 2;
    if (len > size) return -1;
    for (size_t k = 0; k < len; k++) {
        char pair[3] = {hex[2 * k], 2 * k + 1 < n ? hex[2 * k + 1] : '0', 0};
        out[k] = (unsigned char)(strtol(pair, nullptr, 16) & 0xFF);
    }
    return (int)len;
}
