// The byte table of the reflected CRC-32 of IEEE 802.3 (the bit order of
// zlib and Ethernet), derived here once, at compile time, for every method.
#pragma once

#include <stdint.h>

// The polynomial x^32 + x^26 + ... + 1 without its x^32, bits reflected
// (bit i stands for x^(31-i)).
constexpr uint32_t CRC32_POLY = 0xEDB88320;

// Entry n is the register after shifting the byte n through a register of
// 0, one bit at a time: each bit that leaves at the bottom is x^32, which
// comes back as the rest of the polynomial. One look-up then stands for the
// eight shifts of a whole byte: c = t[(c ^ byte) & 0xFF] ^ (c >> 8).
struct crc32_byte_table {
    uint32_t t[256];
};

constexpr crc32_byte_table make_crc32_byte_table() {
    crc32_byte_table b{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; bit++)
            c = c & 1 ? CRC32_POLY ^ (c >> 1) : c >> 1;
        b.t[n] = c;
    }
    return b;
}

// One copy in a program, whichever files use it.
inline constexpr crc32_byte_table crc32_bytes = make_crc32_byte_table();
