// Text to numbers and bytes: the -m payload, the -g log level, and the
// 32-bit number conversions the device's C library makes.
#include "hex.h"
#include "loglevel.h"
#include "num32.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

// Every byte of the buffer starts as this, so untouched bytes show.
const unsigned char UNTOUCHED = 0xEE;

struct hex_case {
    const char *text;
    bytes want; // the converted bytes, then the untouched rest of a 6-byte buffer
};

TEST(hex_to_bytes, ConvertsEachPairAsStrtolWouldAndLeavesTheRestAlone) {
    const unsigned char E = UNTOUCHED;
    const hex_case cases[] = {
        {"", {E, E, E, E, E, E}},
        {"0a0b", {0x0a, 0x0b, E, E, E, E}},
        {"FfEe", {0xff, 0xee, E, E, E, E}},
        {"f0a", {0xf0, 0xa0, E, E, E, E}}, // odd: the last digit is a high half
        {"abc", {0xab, 0xc0, E, E, E, E}},
        {"7", {0x70, E, E, E, E, E}},
        {"zz12", {0x00, 0x12, E, E, E, E}}, // no valid digit: 0
        {"1g", {0x01, E, E, E, E, E}},      // the valid leading part
        {"g1", {0x00, E, E, E, E, E}},
        {"-1", {0xff, E, E, E, E, E}}, // strtol's -1, low 8 bits
        {"+f", {0x0f, E, E, E, E, E}},
        {" 5", {0x05, E, E, E, E, E}}, // strtol skips leading blanks
        {"0x", {0x00, E, E, E, E, E}},
        {"00ff7f80a5", {0x00, 0xff, 0x7f, 0x80, 0xa5, E}},
    };
    for (const hex_case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes out(6, UNTOUCHED);
        int len = hex_to_bytes(c.text, out.data(), out.size());
        EXPECT_EQ(len, (int)(strlen(c.text) + 1) / 2);
        EXPECT_EQ(out, c.want);
    }
}

// Every pair of characters, odd ones included (signs, blanks, "0x", high
// bytes), against the C library's own reading of the pair.
TEST(hex_to_bytes, EveryPairOfCharactersReadsAsStrtol) {
    for (int a = 1; a < 256; a++) {
        for (int b = 1; b < 256; b++) {
            const char pair[3] = {(char)a, (char)b, 0};
            unsigned char got = UNTOUCHED;
            ASSERT_EQ(hex_to_bytes(pair, &got, 1), 1);
            ASSERT_EQ(got, (unsigned char)(strtol(pair, nullptr, 16) & 0xFF))
                << "pair " << a << ", " << b;
        }
    }
}

TEST(hex_to_bytes, RefusesTextThatDoesNotFitAndWritesNothing) {
    bytes out(2, UNTOUCHED);
    EXPECT_EQ(hex_to_bytes("0a0b", out.data(), 2), 2);
    EXPECT_EQ(out, (bytes{0x0a, 0x0b}));

    out.assign(2, UNTOUCHED);
    EXPECT_EQ(hex_to_bytes("010203", out.data(), 2), -1);
    EXPECT_EQ(hex_to_bytes("01020", out.data(), 2), -1); // 2.5 bytes need 3
    EXPECT_EQ(out, bytes(2, UNTOUCHED));
}

struct loglevel_case {
    const char *arg;
    bytes want; // level, then mask, little-endian; none: refused, nothing written
};

TEST(build_loglevel, EachFormGivesLevelThenMaskLittleEndian) {
    const loglevel_case cases[] = {
        {"all", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"allow", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, // a prefix is enough
        {"none", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"err", {0x01, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"errors", {0x01, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"level=00000001:mask=ffffffff", {0x01, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"level=12345678:mask=9abcdef0", {0x78, 0x56, 0x34, 0x12, 0xf0, 0xde, 0xbc, 0x9a}},
        {"level=1f", {0x1f, 0, 0, 0, 0, 0, 0, 0}},
        {"level=2:mask=", {0x02, 0, 0, 0, 0, 0, 0, 0}},
        {"level=2:mask=zz", {0x02, 0, 0, 0, 0, 0, 0, 0}},
        {"level=3 :mask=4", {0x03, 0, 0, 0, 0, 0, 0, 0}}, // the blank stops the scan
        // %x takes blanks, a sign and 0x; on a 32-bit device too large saturates.
        {"level= 7:mask=0x10", {0x07, 0, 0, 0, 0x10, 0, 0, 0}},
        {"level=-1:mask=-2", {0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff}},
        {"level=100000000:mask=1", {0xff, 0xff, 0xff, 0xff, 0x01, 0, 0, 0}},
        // A "0x" without digits is a whole 0; "10x" stops before the x.
        {"level=0x:mask=5", {0, 0, 0, 0, 0x05, 0, 0, 0}},
        {"level= -0X:mask=6", {0, 0, 0, 0, 0x06, 0, 0, 0}},
        {"level=10x:mask=5", {0x10, 0, 0, 0, 0, 0, 0, 0}},
        {"level=00x:mask=5", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"level=0xg:mask=1", {0, 0, 0, 0, 0, 0, 0, 0}},
        // The scan matches nothing: none of the forms.
        {"level=zz:mask=5", {}},
        {"mask=5", {}},
        {"garbage", {}},
        {"ALL", {}},
        {"", {}},
    };
    for (const loglevel_case &c : cases) {
        SCOPED_TRACE(c.arg);
        bytes out(LOGLEVEL_PAYLOAD_SIZE, UNTOUCHED);
        int result = build_loglevel(c.arg, out.data());
        EXPECT_EQ(result, c.want.empty() ? -1 : 0);
        EXPECT_EQ(out, c.want.empty() ? bytes(LOGLEVEL_PAYLOAD_SIZE, UNTOUCHED) : c.want);
    }
}

struct strtoul_case {
    const char *text;
    int base;
    uint32_t want;
    int end; // characters consumed
};

TEST(strtoul32, MatchesAThirtyTwoBitStrtoul) {
    const strtoul_case cases[] = {
        {"ffffffff", 16, 0xFFFFFFFFu, 8},
        {"100000000", 16, 0xFFFFFFFFu, 9}, // out of range saturates
        {"123456789abcdef", 16, 0xFFFFFFFFu, 15},
        {"4294967295", 10, 0xFFFFFFFFu, 10},
        {"4294967296", 10, 0xFFFFFFFFu, 10},
        {"-2", 10, 0xFFFFFFFEu, 2}, // a minus negates modulo 2^32
        {"-1", 16, 0xFFFFFFFFu, 2},
        {"-ffffffff", 16, 1u, 9},
        {"-100000000", 16, 0xFFFFFFFFu, 10}, // magnitude out of range
        {"+5", 16, 5u, 2},
        {"  \t12", 16, 0x12u, 5},
        {"0x1F", 16, 0x1Fu, 4},
        {"0x", 16, 0u, 1}, // the 0 alone
        {"12zz", 16, 0x12u, 2},
        {"80000000", 16, 0x80000000u, 8},
        {"zz", 16, 0u, 0}, // no number: nothing consumed
        {"", 16, 0u, 0},
        {"-", 16, 0u, 0},
        {"+-5", 16, 0u, 0},
        {"- 5", 16, 0u, 0}, // no blanks after a sign
        {"+ 5", 10, 0u, 0},
    };
    for (const strtoul_case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
        const char *end = nullptr;
        EXPECT_EQ(strtoul32(c.text, &end, c.base), c.want);
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(strtoul32(c.text, nullptr, c.base), c.want);
    }
}

TEST(strtol32, SaturatesAtThirtyTwoBitLimits) {
    const struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"81", 81},
        {"81abc", 81},
        {"abc", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"4294967295", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999", INT32_MIN},
        {"-1", -1},
        {"- 1", 0},
        {"007", 7}, // base 10: not octal
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strtol32(c.text, 10), c.want);
    }
}

} // namespace
