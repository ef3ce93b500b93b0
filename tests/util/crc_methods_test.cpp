// Every CRC-32 method of the library against the byte-at-a-time reference
// and against zlib: the same register for every start value, length,
// alignment and way of cutting the data.
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc_oracle.h"
#include "digest.h"

namespace {

typedef uint32_t (*crc_fn)(uint32_t crc, const unsigned char *p, size_t len);

uint32_t gen_crc(uint32_t crc, const unsigned char *p, size_t len) {
    return (uint32_t)zq_gen_crc(crc, (const char *)p, len);
}

bool always() {
    return true;
}

struct method_t {
    const char *name;
    crc_fn fn;
    bool (*usable)();
};

const method_t methods[] = {
    {"slice8", zq_crc32_slice8, always},
    {"braid", zq_crc32_braid, always},
#if defined(__x86_64__)
    {"clmul", zq_crc32_clmul, zq_crc32_clmul_usable},
#endif
    {"zq_gen_crc", gen_crc, always},
};

void PrintTo(const method_t &m, std::ostream *os) {
    *os << m.name;
}

class CrcMethod : public testing::TestWithParam<method_t> {
  protected:
    void SetUp() override {
        if (!GetParam().usable()) GTEST_SKIP() << GetParam().name << ": not on this processor";
    }
    uint32_t run(uint32_t crc, const unsigned char *p, size_t len) {
        return GetParam().fn(crc, p, len);
    }
};

// Every length up to past two of the widest steps of every method (the
// 128-byte step of the folding and its eight-block loop, the braid's 32-byte
// rounds), from every offset within 16 bytes, from a fresh random start.
TEST_P(CrcMethod, EveryLengthFromEveryOffset) {
    std::mt19937 rng(41);
    auto data = random_bytes(rng, 1100 + 16);
    for (size_t len = 0; len <= 1100; len++)
        for (size_t off = 0; off < 16; off++) {
            uint32_t start = (uint32_t)rng();
            const unsigned char *p = data.data() + off;
            uint32_t expect = zq_crc32_bytewise(start, p, len);
            ASSERT_EQ(run(start, p, len), expect) << "length " << len << ", offset " << off;
        }
}

// Long random data, random lengths, against both references.
TEST_P(CrcMethod, LongRandomDataAgainstBothReferences) {
    std::mt19937 rng(42);
    for (int i = 0; i < 40; i++) {
        size_t len = 1100 + rng() % 70000, off = rng() % 16;
        auto data = random_bytes(rng, len + off);
        uint32_t start = (uint32_t)rng();
        const unsigned char *p = data.data() + off;
        uint32_t got = run(start, p, len);
        ASSERT_EQ(got, zq_crc32_bytewise(start, p, len)) << len;
        ASSERT_EQ(got, zlib_raw(start, p, len)) << len;
    }
}

// Start values and data whose bits are all alike, where a wrong constant
// or table could otherwise cancel out.
TEST_P(CrcMethod, UniformDataAndStartValues) {
    struct {
        unsigned char fill;
        uint32_t start;
    } cases[] = {
        {0x00, 0x00000000}, {0x00, 0xFFFFFFFF}, {0xFF, 0x00000000}, {0xFF, 0xFFFFFFFF},
        {0x00, 0x00000001}, {0x00, 0x80000000}, {0x80, 0x00000000}, {0x01, 0x12345678},
    };
    for (auto &c : cases)
        for (size_t len : {0, 1, 31, 32, 64, 127, 128, 129, 255, 256, 1024, 1040, 4099}) {
            std::vector<unsigned char> data(len + 1, c.fill); // never null: zlib gives 0 then
            ASSERT_EQ(run(c.start, data.data(), len), zlib_raw(c.start, data.data(), len))
                << "fill " << int(c.fill) << ", start " << c.start << ", length " << len;
        }
}

// The data cut into random pieces, each call taking the last one's result:
// the same as one call over all of it.
TEST_P(CrcMethod, ChainedPieces) {
    std::mt19937 rng(43);
    for (int i = 0; i < 200; i++) {
        auto data = random_bytes(rng, rng() % 6000);
        uint32_t start = (uint32_t)rng(), crc = start;
        size_t longest = i % 2 ? 40 : 700; // many short pieces, or fewer long ones
        for (size_t at = 0; at < data.size();) {
            size_t piece = std::min<size_t>(rng() % longest, data.size() - at);
            crc = run(crc, data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(crc, zq_crc32_bytewise(start, data.data(), data.size())) << data.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Crc32, CrcMethod, testing::ValuesIn(methods),
                         [](const testing::TestParamInfo<method_t> &info) {
                             return std::string(info.param.name);
                         });

#if defined(__x86_64__)
// The choice zq_gen_crc makes rests on the processor's own report.
TEST(Crc32Clmul, UsableWhereTheProcessorHasIt) {
    __builtin_cpu_init();
    EXPECT_EQ(zq_crc32_clmul_usable(), __builtin_cpu_supports("pclmul") != 0);
}
#endif

} // namespace
