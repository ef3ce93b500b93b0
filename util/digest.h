// CRC-32 and MD5.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crc32_table.h"
#include "zq_exports.h"

// The reflected CRC-32 register after the bytes, one table step per byte; no
// inversion on entry or exit.
uint32_t zq_crc32_bytewise(uint32_t crc, const unsigned char *p, size_t len);

// The same register by faster methods, one per file; each gives exactly what
// zq_crc32_bytewise gives. zq_gen_crc picks among them.
uint32_t zq_crc32_slice8(uint32_t crc, const unsigned char *p, size_t len);
uint32_t zq_crc32_braid(uint32_t crc, const unsigned char *p, size_t len);
#if defined(__x86_64__)
// Carry-less multiplication: only where zq_crc32_clmul_usable() is true.
bool zq_crc32_clmul_usable();
uint32_t zq_crc32_clmul(uint32_t crc, const unsigned char *p, size_t len);
#endif

// The MD5 state of RFC 1321.
typedef struct {
    uint32_t state[4];
    uint32_t count[2]; // bits absorbed, low word first
    unsigned char buffer[64];
} md5_ctx_t;

// The compression function of RFC 1321 over whole 64-byte blocks at p (any
// alignment), carried in state.
void md5_blocks(uint32_t state[4], const unsigned char *p, size_t blocks);

void md5_init(md5_ctx_t *ctx);
void md5_update(md5_ctx_t *ctx, const void *data, size_t len);
// Writes 16 bytes and clears the context.
void md5_final(md5_ctx_t *ctx, unsigned char digest[16]);

int md5_digest(const char *data, int len, char *digest);
// Fills a 32-byte field with the first 31 upper-case hex digits and a zero.
int Md5_encode_string_upper(const char *text, char *out);
