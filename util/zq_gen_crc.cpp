#include "digest.h"

// The caller passes the start value and inverts the result itself when it
// wants the standard CRC-32 (start 0xFFFFFFFF, final XOR 0xFFFFFFFF).
//
// The device's unsigned long is 32 bits. On a 64-bit host only the low 32
// bits of crc take part, on every path, so the results agree with the
// device's for every start value it can have.
unsigned long zq_gen_crc(unsigned long crc, const char *data, unsigned long len) {
    uint32_t c = (uint32_t)crc;

    if (!data) return c;
    return zq_crc32_bytewise(c, (const unsigned char *)data, len);
}
