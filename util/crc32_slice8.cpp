// CRC-32 eight bytes at a time with eight tables ("slicing by 8"), in 32-bit
// words. Gives what zq_crc32_bytewise gives, for every start value.
#include "digest.h"
#include "le32.h"

namespace {

// The register is linear over GF(2): feeding it bytes from a register c is
// the same as XOR-ing c into the first four bytes and feeding those from a
// register of 0. And the part each byte contributes depends only on the byte
// and on how many bytes follow it. So for eight bytes b0..b7 (b0 first),
// with the register XOR-ed into b0..b3,
//
//     register after them = t[7][b0] ^ t[6][b1] ^ ... ^ t[0][b7]
//
// where t[k][n] is the register after the byte n followed by k zero bytes,
// starting from 0. t[0] is the byte table; a zero byte is one more table step
// with index (register & 0xFF), so t[k][n] = t[0][t[k-1][n] & 0xFF] ^ (t[k-1][n] >> 8).
struct slice_tables {
    uint32_t t[8][256];
};

constexpr slice_tables make_slice_tables() {
    slice_tables s{};
    for (int n = 0; n < 256; n++)
        s.t[0][n] = crc32_bytes.t[n];
    for (int k = 1; k < 8; k++)
        for (int n = 0; n < 256; n++)
            s.t[k][n] = s.t[0][s.t[k - 1][n] & 0xFF] ^ (s.t[k - 1][n] >> 8);
    return s;
}

constexpr slice_tables tables = make_slice_tables();

} // namespace

uint32_t zq_crc32_slice8(uint32_t crc, const unsigned char *p, size_t len) {
    const auto &t = tables.t;

    for (; len >= 8; p += 8, len -= 8) {
        // The first four bytes carry the register; the last four are read
        // straight from memory, one byte per index.
        uint32_t v = crc ^ load_le32(p);
        crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][v >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    while (len--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}
