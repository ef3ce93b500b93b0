#include "digest.h"

// 0 with the 16 digest bytes in digest; -1 for a negative length.
int md5_digest(const char *data, int len, char *digest) {
    md5_ctx_t ctx;

    if (len < 0) return -1;
    md5_init(&ctx);
    md5_update(&ctx, data, (size_t)len);
    md5_final(&ctx, (unsigned char *)digest);
    return 0;
}
