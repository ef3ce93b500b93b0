// CRC-32 in four braided lanes of eight bytes, in 32-bit words, so that it
// serves the 32-bit device as well as the host. Gives what zq_crc32_bytewise
// gives, for every start value.
//
// Slicing by 8 (crc32_slice8.cpp) looks up eight bytes at once, but every
// step needs the register of the step before: the look-ups of one step wait
// for the loads and XORs of the last one. Here each round of 32 bytes is cut
// into four pieces of 8, piece j going to lane j, and each lane keeps its own
// register, so the four chains of look-ups run side by side.
//
// Why the lanes can be added up. The register is linear over GF(2) in the
// start value and the data together. Write the data as the XOR of four
// streams of the same length, stream j holding the pieces of lane j in their
// places and zeros everywhere else (stream 0 also takes the start value). The
// register after the data is then the XOR of the registers after each stream.
// A zero register stays zero over zero bytes, so lane j need not start before
// its first piece. After each of its pieces, stream j has the 24 zero bytes
// of the other lanes' pieces before its next piece; the lane's tables step
// over them with the piece:
//
//     t[k][n] = the register after the byte n followed by k + 24 zero bytes,
//               starting from 0
//
// and, as in slicing by 8 (with the register XOR-ed into the first four
// bytes), the lane's register after a piece b0..b7 and the 24 zeros is
// t[7][b0] ^ t[6][b1] ^ ... ^ t[0][b7]. Each lane's register thus always
// stands at the start of the lane's next piece.
//
// The last round joins the lanes. The register of lane 0 stands at the start
// of the round; feeding it piece 0 (with no zeros after it) brings it to the
// start of piece 1, where lane 1's register stands too: XOR the two and feed
// piece 1, and so on. The bytes after the last whole round go by slicing.
#include "digest.h"
#include "le32.h"

namespace {

constexpr int piece = 8;               // bytes per lane per round
constexpr int lanes = 4;               // independent registers
constexpr int round = piece * lanes;   // bytes per round
constexpr int skipped = round - piece; // zero bytes of the other lanes

struct braid_tables {
    uint32_t t[piece][256];
};

constexpr braid_tables make_braid_tables() {
    const uint32_t *bytes = crc32_bytes.t; // the register after the one byte n
    braid_tables b{};
    for (int k = 0; k < piece; k++)
        for (int n = 0; n < 256; n++) {
            uint32_t c = bytes[n];
            for (int zero = 0; zero < k + skipped; zero++)
                c = bytes[c & 0xFF] ^ (c >> 8);
            b.t[k][n] = c;
        }
    return b;
}

constexpr braid_tables tables = make_braid_tables();

// One lane's piece: the register c, standing at p, moved on over the piece
// and the other lanes' 24 bytes.
inline uint32_t lane_step(uint32_t c, const unsigned char *p) {
    const auto &t = tables.t;
    uint32_t v = c ^ load_le32(p);
    return t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][v >> 24] ^
           t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
}

} // namespace

uint32_t zq_crc32_braid(uint32_t crc, const unsigned char *p, size_t len) {
    size_t rounds = len / round;

    if (rounds >= 2) {
        uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0;
        for (size_t r = 1; r < rounds; r++, p += round) {
            c0 = lane_step(c0, p);
            c1 = lane_step(c1, p + piece);
            c2 = lane_step(c2, p + 2 * piece);
            c3 = lane_step(c3, p + 3 * piece);
        }
        crc = zq_crc32_slice8(c0, p, piece);
        crc = zq_crc32_slice8(crc ^ c1, p + piece, piece);
        crc = zq_crc32_slice8(crc ^ c2, p + 2 * piece, piece);
        crc = zq_crc32_slice8(crc ^ c3, p + 3 * piece, piece);
        p += round;
        len -= rounds * round;
    }
    return zq_crc32_slice8(crc, p, len);
}
