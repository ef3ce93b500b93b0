/*
 * Feeds one table step per byte; the faster methods must match this result.
 */
#include "digest.h"

uint32_t zq_crc32_bytewise(uint32_t crc, const unsigned char *p, size_t len) {
    while (len--)
        crc = crc32_bytes.t[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}
