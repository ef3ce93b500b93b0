// The unrolled MD5 compression function and the digest built on it, against
// the compact table-driven form of RFC 1321 kept here and against OpenSSL.
#include <math.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "digest.h"

namespace {

// RFC 1321, section 3.4, as loops over tables: the reference form.
void reference_block(uint32_t state[4], const unsigned char block[64]) {
    static const int shift[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    uint32_t k[64], x[16], a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) // floor(2^32 |sin(i + 1)|)
        k[i] = (uint32_t)(uint64_t)(4294967296.0 * fabs(sin((double)(i + 1))));
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 |
               (uint32_t)block[4 * i + 2] << 16 | (uint32_t)block[4 * i + 3] << 24;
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
        uint32_t t = a + f + k[i] + x[g];
        int s = shift[i / 16][i % 4];
        a = d, d = c, c = b;
        b += t << s | t >> (32 - s);
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

std::vector<unsigned char> random_bytes(std::mt19937 &rng, size_t len) {
    std::vector<unsigned char> v(len);
    for (auto &b : v)
        b = (unsigned char)rng();
    return v;
}

std::vector<unsigned char> openssl_md5(const unsigned char *p, size_t len) {
    std::vector<unsigned char> d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(p, len, d.data(), &n, EVP_md5(), nullptr), 1);
    d.resize(n);
    return d;
}

// Random chaining values (not only the initial ones a digest starts from),
// one to nine blocks per call, from every offset within 8 bytes.
TEST(Md5Blocks, AgainstTheReferenceFromRandomStates) {
    std::mt19937 rng(51);
    for (int i = 0; i < 400; i++) {
        size_t blocks = 1 + i % 9, off = i % 8;
        auto data = random_bytes(rng, 64 * blocks + off);
        uint32_t ours[4], reference[4];
        for (int w = 0; w < 4; w++)
            ours[w] = reference[w] = (uint32_t)rng();
        md5_blocks(ours, data.data() + off, blocks);
        for (size_t n = 0; n < blocks; n++)
            reference_block(reference, data.data() + off + 64 * n);
        for (int w = 0; w < 4; w++)
            ASSERT_EQ(ours[w], reference[w])
                << blocks << " blocks, offset " << off << ", word " << w;
    }
}

// No blocks: the state is left as it is.
TEST(Md5Blocks, NoBlocks) {
    uint32_t state[4] = {1, 2, 3, 4};
    md5_blocks(state, nullptr, 0);
    EXPECT_EQ(state[0], 1u);
    EXPECT_EQ(state[1], 2u);
    EXPECT_EQ(state[2], 3u);
    EXPECT_EQ(state[3], 4u);
}

// Every length through nine blocks and every padding case, from every
// offset within 8 bytes.
TEST(Md5Digest, EveryLengthFromEveryOffsetAgainstOpenssl) {
    std::mt19937 rng(52);
    auto data = random_bytes(rng, 600 + 8);
    for (size_t len = 0; len <= 600; len++)
        for (size_t off = 0; off < 8; off++) {
            const unsigned char *p = data.data() + off;
            unsigned char d[16];
            ASSERT_EQ(md5_digest((const char *)p, (int)len, (char *)d), 0);
            ASSERT_EQ(std::vector<unsigned char>(d, d + 16), openssl_md5(p, len))
                << "length " << len << ", offset " << off;
        }
}

// Pieces of every kind of size: inside one block, across block boundaries,
// several whole blocks at once from the caller's buffer.
TEST(Md5Update, PiecesOfEverySizeAgainstOpenssl) {
    std::mt19937 rng(53);
    for (size_t longest : {3, 70, 200, 3000}) {
        for (int i = 0; i < 60; i++) {
            auto data = random_bytes(rng, rng() % 10000);
            md5_ctx_t ctx;
            md5_init(&ctx);
            for (size_t at = 0; at < data.size();) {
                size_t piece = std::min<size_t>(rng() % longest, data.size() - at);
                md5_update(&ctx, data.data() + at, piece);
                at += piece;
            }
            unsigned char d[16];
            md5_final(&ctx, d);
            ASSERT_EQ(std::vector<unsigned char>(d, d + 16), openssl_md5(data.data(), data.size()))
                << "pieces up to " << longest << ", length " << data.size();
        }
    }
}

} // namespace
