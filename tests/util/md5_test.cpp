/*
 * Checks the library's MD5 against RFC 1321's test suite and against OpenSSL's EVP digest. It
 * covers the one-call md5_digest, the streaming md5_init, md5_update and md5_final, and the hex
 * encoders Md5_encode_string and Md5_encode_string_upper. The helpers hex, openssl_md5 and ours
 * turn each digest into a hex string, so results compare as strings. Further tests pin the
 * context's bit counter and its carry, the clearing of the context after md5_final, the rejection
 * of a negative length, and the exact layout of the fields the encoders write.
 */
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.h"

namespace {

std::string hex(const unsigned char *d, size_t n, bool upper = false) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        // The buffer b holds two hex digits plus the terminator.
        snprintf(b, sizeof b, upper ? "%02X" : "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string openssl_md5(const void *p, size_t len, bool upper = false) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_EQ(EVP_Digest(p, len, d, &n, EVP_md5(), nullptr), 1);
    return hex(d, n, upper);
}

std::string ours(const void *p, size_t len) {
    char d[16];
    EXPECT_EQ(md5_digest((const char *)p, (int)len, d), 0);
    return hex((const unsigned char *)d, 16);
}

TEST(Md5, Rfc1321TestSuite) {
    struct {
        const char *text, *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : suite) {
        EXPECT_EQ(ours(c.text, strlen(c.text)), c.digest) << '"' << c.text << '"';
        char out[64];
        int r = Md5_encode_string(c.text, out);
        // Empty text makes Md5_encode_string return -1, as EmptyText shows, so only non-empty
        // entries are compared.
        if (*c.text) {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(out, c.digest);
        }
    }
}

TEST(Md5, PaddingBoundariesAndRandomLengthsAgainstOpenssl) {
    std::mt19937 rng(31);
    std::vector<size_t> lengths = {0,   1,   55,  56,  57,  63,   64,    65,
                                   119, 120, 127, 128, 129, 1000, 100000};
    for (int i = 0; i < 300; i++)
        lengths.push_back(rng() % 2000);
    for (size_t len : lengths) {
        // One byte more than len keeps data() pointing at real storage even when len is 0.
        std::vector<unsigned char> data(len + 1);
        for (auto &b : data)
            b = (unsigned char)rng();
        ASSERT_EQ(ours(data.data(), len), openssl_md5(data.data(), len)) << len;
    }
}

TEST(Md5, UpdatesInPiecesAndClearedAfterwards) {
    std::mt19937 rng(32);
    for (int i = 0; i < 200; i++) {
        std::vector<unsigned char> data(rng() % 1500);
        for (auto &b : data)
            b = (unsigned char)rng();
        md5_ctx_t ctx;
        md5_init(&ctx);
        for (size_t at = 0; at < data.size();) {
            size_t piece = std::min<size_t>(rng() % 130, data.size() - at);
            md5_update(&ctx, data.data() + at, piece);
            at += piece;
        }
        // count[0] holds the number of bits absorbed, and lengths below 1500 bytes fit in it: 1000
        // bytes gives 8000.
        EXPECT_EQ(ctx.count[0], (uint32_t)(data.size() * 8));
        unsigned char d[16];
        md5_final(&ctx, d);
        ASSERT_EQ(hex(d, 16), openssl_md5(data.data(), data.size())) << data.size();
        // md5_final must leave every byte of the context zero.
        const unsigned char *raw = (const unsigned char *)&ctx;
        for (size_t k = 0; k < sizeof ctx; k++)
            ASSERT_EQ(raw[k], 0) << k;
    }
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
    md5_ctx_t ctx;
    md5_init(&ctx);
    // 0xFFFFFFF8 bits plus the 16 bits of "xy" make 2^32 + 8, so the low word wraps to 8 and 1
    // carries into count[1].
    ctx.count[0] = 0xFFFFFFF8; // just under 2^29 bytes absorbed
    md5_update(&ctx, "xy", 2);
    EXPECT_EQ(ctx.count[0], 8u);
    EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, NegativeLength) {
    char d[16];
    memset(d, 0x5a, sizeof d);
    // A negative length returns -1 and leaves the output untouched.
    EXPECT_EQ(md5_digest("abc", -1, d), -1);
    for (char c : d)
        EXPECT_EQ(c, 0x5a);
}

TEST(Md5EncodeString, LowerCaseFieldOf64) {
    std::mt19937 rng(33);
    for (int i = 0; i < 200; i++) {
        std::string text(1 + rng() % 200, ' ');
        for (auto &c : text)
            c = (char)(1 + rng() % 255); // any byte but zero
        char out[80];
        memset(out, 0x5a, sizeof out);
        ASSERT_EQ(Md5_encode_string(text.c_str(), out), 0);
        ASSERT_EQ(std::string(out, 32), openssl_md5(text.data(), text.size()));
        // The 32 lower-case digits are followed by zeros up to byte 64, and the sentinel bytes
        // after that stay unchanged, so the field is exactly 64 bytes.
        for (int k = 32; k < 64; k++)
            ASSERT_EQ(out[k], 0) << k;
        for (int k = 64; k < 80; k++)
            ASSERT_EQ(out[k], 0x5a) << k;
    }
}

TEST(Md5EncodeString, EmptyText) {
    char out[80];
    memset(out, 0x5a, sizeof out);
    // Empty text still zeroes the whole 64-byte field before returning -1.
    EXPECT_EQ(Md5_encode_string("", out), -1);
    for (int k = 0; k < 64; k++)
        ASSERT_EQ(out[k], 0) << k;
    for (int k = 64; k < 80; k++)
        ASSERT_EQ(out[k], 0x5a) << k;
}

TEST(Md5EncodeStringUpper, ThirtyOneDigitsInAField) {
    for (const char *text : {"a", "abc", "message digest", "\xff\x01 binary"}) {
        char out[40];
        memset(out, 0x5a, sizeof out);
        ASSERT_EQ(Md5_encode_string_upper(text, out), 0);
        // The upper-case form keeps only the first 31 digits, with a terminator at byte 31, so its
        // field is 32 bytes.
        EXPECT_EQ(std::string(out), openssl_md5(text, strlen(text), true).substr(0, 31)) << text;
        EXPECT_EQ(out[31], 0);
        for (int k = 32; k < 40; k++)
            ASSERT_EQ(out[k], 0x5a) << k;
    }
    char out[40];
    memset(out, 0x5a, sizeof out);
    // Empty text clears all 32 bytes of the field and returns -1.
    EXPECT_EQ(Md5_encode_string_upper("", out), -1);
    for (int k = 0; k < 32; k++)
        ASSERT_EQ(out[k], 0) << k;
    for (int k = 32; k < 40; k++)
        ASSERT_EQ(out[k], 0x5a) << k;
}

} // namespace
