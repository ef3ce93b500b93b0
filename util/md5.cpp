// MD5 as RFC 1321 gives it: the state, the padding and the length around the
// compression function of md5_blocks.cpp.
#include <string.h>

#include "digest.h"
#include "le32.h"

void md5_init(md5_ctx_t *ctx) {
    memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

// Whole blocks are compressed straight from the caller's data; only a block
// begun in one call and ended in another goes through the context's buffer.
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
        md5_blocks(ctx->state, ctx->buffer, 1);
    }
    if (len >= 64) {
        md5_blocks(ctx->state, p, len / 64);
        p += len / 64 * 64;
        len %= 64;
    }
    if (len) memcpy(ctx->buffer, p, len);
}

void md5_final(md5_ctx_t *ctx, unsigned char digest[16]) {
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    size_t used = ctx->count[0] >> 3 & 63;

    store_le32(length, ctx->count[0]);
    store_le32(length + 4, ctx->count[1]);
    md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    md5_update(ctx, length, 8);
    for (int i = 0; i < 4; i++)
        store_le32(digest + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof *ctx);
}
