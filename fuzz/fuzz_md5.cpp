// md5_digest, md5_update in two parts, Md5_encode_string and
// Md5_encode_string_upper against a plain MD5 written here from RFC 1321.
//
// Input: 2 bytes choosing where the message is split for md5_update, then
// the message. The text for the hex functions is the message up to its first
// zero byte.
#include "digest.h"

#include <math.h>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

uint32_t T[64]; // T[i] = floor(2^32 * |sin(i + 1)|), i in radians

uint32_t rotl(uint32_t x, int s) {
    return x << s | x >> (32 - s);
}

// RFC 1321, section 3: pad with a one bit and zeros to 56 bytes modulo 64,
// append the bit length, and run the four rounds over each 64-byte block.
void reference_md5(const unsigned char *msg, size_t len, unsigned char out[16]) {
    static const int shift[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    std::vector<unsigned char> m(msg, msg + len);
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    uint64_t bits = (uint64_t)len * 8;
    for (int i = 0; i < 8; i++)
        m.push_back((unsigned char)(bits >> 8 * i));

    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t at = 0; at < m.size(); at += 64) {
        uint32_t X[16];
        for (int j = 0; j < 16; j++) {
            const unsigned char *b = &m[at + 4 * j];
            X[j] = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (int i = 0; i < 64; i++) {
            int round = i / 16;
            uint32_t f;
            int k;
            if (round == 0) {
                f = (b & c) | (~b & d); // F
                k = i;
            } else if (round == 1) {
                f = (b & d) | (c & ~d); // G
                k = (1 + 5 * i) % 16;
            } else if (round == 2) {
                f = b ^ c ^ d; // H
                k = (5 + 3 * i) % 16;
            } else {
                f = c ^ (b | ~d); // I
                k = 7 * i % 16;
            }
            // a = b + ((a + f(b,c,d) + X[k] + T[i]) <<< s), then the
            // registers turn: the next operation's a is this d.
            uint32_t next = b + rotl(a + f + X[k] + T[i], shift[round][i % 4]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
    for (int i = 0; i < 16; i++)
        out[i] = (unsigned char)(state[i / 4] >> 8 * (i % 4));
}

void to_hex(const unsigned char d[16], char hex[33], const char *digits) {
    for (int i = 0; i < 16; i++) {
        hex[2 * i] = digits[d[i] >> 4];
        hex[2 * i + 1] = digits[d[i] & 15];
    }
    hex[32] = 0;
}

[[noreturn]] void differ(const char *what, size_t len) {
    fprintf(stderr, "fuzz_md5: %s differs from the reference (%zu bytes)\n", what, len);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (int i = 0; i < 64; i++)
        T[i] = (uint32_t)floor(4294967296.0 * fabs(sin((double)(i + 1))));
    // The reference itself, on the test suite of RFC 1321 (appendix A.5).
    static const char *suite[][2] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : suite) {
        unsigned char d[16];
        char hex[33];
        reference_md5((const unsigned char *)c[0], strlen(c[0]), d);
        to_hex(d, hex, "0123456789abcdef");
        if (strcmp(hex, c[1]) != 0) {
            fprintf(stderr, "fuzz_md5: the reference is wrong for \"%s\"\n", c[0]);
            abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x7fffffff) return 0;
    unsigned split_at = size >= 2 ? data[0] | data[1] << 8 : 0;
    size_t len = size >= 2 ? size - 2 : 0;
    // The message in a heap block of its own length: a read past it is caught.
    std::unique_ptr<unsigned char[]> msg(new unsigned char[len]);
    if (len) memcpy(msg.get(), data + 2, len);

    unsigned char want[16];
    reference_md5(msg.get(), len, want);

    char got[16];
    if (md5_digest((const char *)msg.get(), (int)len, got) != 0) differ("md5_digest failed", len);
    if (memcmp(got, want, 16) != 0) differ("md5_digest", len);

    md5_ctx_t ctx;
    size_t k = split_at % (len + 1);
    md5_init(&ctx);
    md5_update(&ctx, msg.get(), k);
    md5_update(&ctx, msg.get() + k, len - k);
    unsigned char parts[16];
    md5_final(&ctx, parts);
    if (memcmp(parts, want, 16) != 0) differ("md5_update in two parts", len);

    // The text: up to the first zero byte, zero-terminated, in a block of its own.
    size_t tlen = strnlen((const char *)msg.get(), len);
    std::unique_ptr<char[]> text(new char[tlen + 1]);
    memcpy(text.get(), msg.get(), tlen);
    text[tlen] = 0;
    unsigned char td[16];
    char lower[33], upper[33];
    reference_md5((const unsigned char *)text.get(), tlen, td);
    to_hex(td, lower, "0123456789abcdef");
    to_hex(td, upper, "0123456789ABCDEF");

    // A 64-byte buffer: the 32 digits and zeros after them.
    std::unique_ptr<char[]> out(new char[64]);
    memset(out.get(), 0x5a, 64);
    int r = Md5_encode_string(text.get(), out.get());
    char zeros[64] = {};
    if (tlen == 0) {
        if (r != -1 || memcmp(out.get(), zeros, 64) != 0)
            differ("Md5_encode_string of the empty text", tlen);
    } else if (r != 0 || memcmp(out.get(), lower, 32) != 0 ||
               memcmp(out.get() + 32, zeros, 32) != 0) {
        differ("Md5_encode_string", tlen);
    }

    // A 32-byte field: the first 31 digits and a zero.
    std::unique_ptr<char[]> field(new char[32]);
    memset(field.get(), 0x5a, 32);
    r = Md5_encode_string_upper(text.get(), field.get());
    if (tlen == 0) {
        if (r != -1 || memcmp(field.get(), zeros, 32) != 0)
            differ("Md5_encode_string_upper of the empty text", tlen);
    } else if (r != 0 || memcmp(field.get(), upper, 31) != 0 || field[31] != 0) {
        differ("Md5_encode_string_upper", tlen);
    }
    return 0;
}
