// MD5 as RFC 1321 gives it.
#include <string.h>

#include "digest.h"

// K[i] = floor(2^32 * |sin(i + 1)|), i in radians.
static const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations of the four rounds.
static const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static uint32_t rotl(uint32_t x, int n) {
    return x << n | x >> (32 - n);
}

static uint32_t load_le(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void store_le(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> 8 * i);
}

static void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16], a = state[0], b = state[1], c = state[2], d = state[3];

    for (int i = 0; i < 16; i++)
        x[i] = load_le(block + 4 * i);
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d), g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d), g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d, g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d), g = 7 * i % 16;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b += rotl(a + f + K[i] + x[g], S[i / 16][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_init(md5_ctx_t *ctx) {
    memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md5_update(md5_ctx_t *ctx, const void *data, size_t len) {
    const unsigned char *p = (const unsigned char *)data;
    size_t used = ctx->count[0] >> 3 & 63;
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);

    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);
    if (used) {
        size_t take = len < 64 - used ? len : 64 - used;
        memcpy(ctx->buffer + used, p, take);
        p += take, len -= take, used += take;
        if (used < 64) return;
        transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; p += 64, len -= 64)
        transform(ctx->state, p);
    if (len) memcpy(ctx->buffer, p, len);
}

void md5_final(md5_ctx_t *ctx, unsigned char digest[16]) {
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    size_t used = ctx->count[0] >> 3 & 63;

    store_le(length, ctx->count[0]);
    store_le(length + 4, ctx->count[1]);
    md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    md5_update(ctx, length, 8);
    for (int i = 0; i < 4; i++)
        store_le(digest + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}
