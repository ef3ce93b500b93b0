#include <string.h>

#include "digest.h"

// The 32 hex digits of the MD5 of text, with a zero after them.
static int md5_hex(const char *text, char hex[33], const char *digits) {
    unsigned char d[16];
    md5_ctx_t ctx;

    if (!text || !*text) return -1;
    md5_init(&ctx);
    md5_update(&ctx, text, strlen(text));
    md5_final(&ctx, d);
    for (int i = 0; i < 16; i++) {
        hex[2 * i] = digits[d[i] >> 4];
        hex[2 * i + 1] = digits[d[i] & 15];
    }
    hex[32] = 0;
    return 0;
}

// out must hold 64 bytes; all are cleared first. -1 for an empty text.
extern "C" int Md5_encode_string(const char *text, char *out) {
    memset(out, 0, 64);
    return md5_hex(text, out, "0123456789abcdef");
}

// out is a 32-byte field, so it takes 31 of the 32 digits and a zero.
int Md5_encode_string_upper(const char *text, char *out) {
    char hex[33];

    memset(out, 0, 32);
    if (md5_hex(text, hex, "0123456789ABCDEF")) return -1;
    memcpy(out, hex, 31);
    return 0;
}
