#include "digest.h"

// The caller passes the start value and inverts the result itself when it
// wants the standard CRC-32 (start 0xFFFFFFFF, final XOR 0xFFFFFFFF).
//
// The device's unsigned long is 32 bits. On a 64-bit host only the low 32
// bits of crc take part, on every path, so the results agree with the
// device's for every start value it can have.
//
// The method: carry-less multiplication where the processor has it (x86-64;
// below 128 bytes it has nothing to fold), otherwise the braided tables, which
// are written for the 32-bit words of the device.
unsigned long zq_gen_crc(unsigned long crc, const char *data, unsigned long len) {
    uint32_t c = (uint32_t)crc;
    const unsigned char *p = (const unsigned char *)data;

    if (!data) return c;
#if defined(__x86_64__)
    if (len >= 128 && zq_crc32_clmul_usable()) return zq_crc32_clmul(c, p, len);
#endif
    return zq_crc32_braid(c, p, len);
}
