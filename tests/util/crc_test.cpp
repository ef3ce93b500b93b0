/*
 * Checks the library's CRC-32 against zlib, with zlib_raw as the oracle. It covers the general
 * entry point zq_gen_crc, the bytewise reference and the lookup table. The tests run over random
 * lengths, offsets and start values, chained calls, empty or null input, and start values with
 * bits above the low 32.
 */
#include <zlib.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crc_oracle.h"
#include "digest.h"

namespace {

// Each of the 256 entries of crc32_bytes.t must equal zlib's entry exactly, so the table shares
// zlib's polynomial and bit order.
TEST(Crc32, TableIsZlibs) {
    const z_crc_t *z = get_crc_table();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(crc32_bytes.t[i], (uint32_t)z[i]) << i;
}

TEST(Crc32, CheckValue) {
    const char *digits = "123456789";
    // The caller does the inversion on entry and exit that zlib does inside, so starting from all
    // ones and inverting the result gives the standard check value for "123456789".
    EXPECT_EQ(zq_gen_crc(0xFFFFFFFF, digits, 9) ^ 0xFFFFFFFF, 0xCBF43926u);
    EXPECT_EQ(zq_crc32_bytewise(0xFFFFFFFF, (const unsigned char *)digits, 9) ^ 0xFFFFFFFF,
              0xCBF43926u);
}

TEST(Crc32, RandomDataAndStartsAgainstZlib) {
    std::mt19937 rng(21);
    for (int i = 0; i < 2000; i++) {
        // The first 300 rounds take every length from 0 to 299 in turn, and later rounds take
        // random lengths below 5000.
        size_t len = i < 300 ? (size_t)i : rng() % 5000;
        auto data = random_bytes(rng, len + 3);
        size_t off = rng() % 4; // unaligned starts too
        const unsigned char *p = data.data() + off;
        // The start value cycles through all ones, zero and a random value.
        uint32_t start = i % 3 == 0 ? 0xFFFFFFFFu : i % 3 == 1 ? 0u : (uint32_t)rng();
        uint32_t expect = zlib_raw(start, p, len);
        ASSERT_EQ(zq_crc32_bytewise(start, p, len), expect) << len;
        ASSERT_EQ(zq_gen_crc(start, (const char *)p, len), expect) << len;
    }
}

TEST(Crc32, ChainedPieces) {
    std::mt19937 rng(22);
    for (int i = 0; i < 300; i++) {
        auto data = random_bytes(rng, rng() % 3000);
        uint32_t start = (uint32_t)rng();
        unsigned long crc = start;
        for (size_t at = 0; at < data.size();) {
            size_t piece = std::min<size_t>(rng() % 200, data.size() - at);
            crc = zq_gen_crc(crc, (const char *)data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(crc, zlib_raw(start, data.data(), data.size()));
        ASSERT_EQ(crc, zq_gen_crc(start, (const char *)data.data(), data.size()));
    }
}

TEST(Crc32, NothingToDo) {
    for (unsigned long crc : {0ul, 1ul, 0x12345678ul, 0xFFFFFFFFul}) {
        // With a null pointer or a zero length, the start value comes back unchanged.
        EXPECT_EQ(zq_gen_crc(crc, nullptr, 100), crc);
        EXPECT_EQ(zq_gen_crc(crc, "abc", 0), crc);
    }
}

TEST(Crc32, StartValuesBeyond32BitsUseTheLow32) {
    if (sizeof(unsigned long) <= 4) GTEST_SKIP() << "unsigned long is the device's 32 bits";
    // Shifting twice by 16 rather than once by 32 keeps the expression defined even where unsigned
    // long is 32 bits.
    unsigned long high = (unsigned long)0xDEADBEEF << 16 << 16;
    const char *text = "the device's unsigned long is 32 bits";
    for (uint32_t low : {0u, 0xFFFFFFFFu, 0x89ABCDEFu}) {
        unsigned long expect = zlib_raw(low, (const unsigned char *)text, strlen(text));
        EXPECT_EQ(zq_gen_crc(high | low, text, strlen(text)), expect);
        // Even with nothing to process, the bits above 32 are dropped and only the low 32 come
        // back.
        EXPECT_EQ(zq_gen_crc(high | low, text, 0), low);
        EXPECT_EQ(zq_gen_crc(high | low, nullptr, 5), low);
    }
}

} // namespace
