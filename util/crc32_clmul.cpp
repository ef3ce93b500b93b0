// CRC-32 by folding with carry-less multiplication (PCLMULQDQ), on x86-64
// processors that have it; the method of Intel's paper "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ Instruction", worked out below for
// this CRC. Gives what zq_crc32_bytewise gives, for every start value.
//
// Only this file's functions are compiled for PCLMULQDQ (by their target
// attribute): the program still runs on processors without it, and
// zq_gen_crc calls zq_crc32_clmul only where zq_crc32_clmul_usable says so.
#if defined(__x86_64__)

#include <atomic>
#include <cpuid.h>
#include <immintrin.h>

#include "digest.h"

// Polynomials. Data and register are polynomials over GF(2) in this CRC's
// reflected order: the first bit fed (bit 0 of the first byte) is the
// highest power. A 16-byte block loaded into a 128-bit register, bit 0 of the
// register being bit 0 of the first byte, thus holds A = sum a_i x^(127-i):
// its low 64 bits are the high half H (x^127..x^64), its high 64 bits the low
// half L, and A = H x^64 + L. The 32-bit CRC register likewise holds
// sum c_i x^(31-i), and after a message M (the start value XOR-ed into its
// first four bytes) it holds M x^32 mod P, P being the polynomial 0x104C11DB7
// (0xEDB88320 reflected, with its x^32).
//
// Folding. If block A lies d bits before block B, A stands for
// A x^(d + e) in M, where e is the number of bits after B. Any polynomial
// congruent to A x^d mod P, XOR-ed into B, stands for the same modulo P,
// and so leaves the register unchanged at the end. One such is
//
//     H (x^(d+64) mod P) + L (x^d mod P),
//
// of degree below 96, which fits in B. Eight running 128-bit sums, each
// taking every eighth block, are moved 1024 bits on per step with two
// multiplications each; the multiplier's latency is covered by the other
// seven. At the end sum 0 is folded into sum 1 (d = 128), that into sum 2,
// and so on, and the last one takes the remaining whole blocks the same way.
//
// The multiplication. PCLMULQDQ multiplies two 64-bit halves as
// polynomials over GF(2): bit m of the product is the XOR of a_i b_j over
// i + j = m. With a the half H (bit i standing for x^(63-i)) and b a 32-bit
// constant K in the reflected order of the register (bit j standing for
// x^(31-j)), bit m is a coefficient of x^(94-m) of H K. Read as a block (bit
// m standing for x^(127-m)) the product is H K x^33. So the constants are
// taken 33 powers lower than the fold needs:
//
//     for H: K = x^(d+64-33) mod P = x^(d+31) mod P
//     for L: K = x^(d-33) mod P
//
// and each product, of degree at most 63 + 31 + 33 = 127, fits a block.
//
// The end. The one remaining sum X stands where the last whole block ended,
// with nothing after it, so the register there is X x^32 mod P: the register
// after feeding X's 16 bytes to a register of 0. The bytes after the last
// whole block go by the table method.

namespace {

// x^n mod P in the register's reflected order (bit i standing for x^(31-i)).
// Multiplying by x shifts right by one; a term leaving at the bottom (x^32)
// comes back as x^32 mod P, which is the rest of P: 0xEDB88320.
constexpr uint32_t x_power_mod_p(unsigned n) {
    uint32_t v = 0x80000000; // x^0
    while (n--)
        v = v & 1 ? CRC32_POLY ^ (v >> 1) : v >> 1;
    return v;
}

// The constants that move a block d bits on, for H and for L.
constexpr long long k_h(unsigned d) {
    return x_power_mod_p(d + 31);
}
constexpr long long k_l(unsigned d) {
    return x_power_mod_p(d - 33);
}

// Both halves of a block moved on: H (low 64 bits of a) times the low half
// of k, L (high 64 bits) times the high half.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i load(const unsigned char *p) {
    return _mm_loadu_si128((const __m128i *)p);
}

} // namespace

// Asked of the CPU on the first use, not at start-up: every program carries
// this, and most never compute a CRC. CPUID says the same to every thread, so
// a race only asks twice.
bool zq_crc32_clmul_usable() {
    static std::atomic<int> usable{-1};
    int u = usable.load(std::memory_order_relaxed);
    if (u < 0) {
        unsigned a, b, c, d;
        u = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL);
        usable.store(u, std::memory_order_relaxed);
    }
    return u;
}

__attribute__((target("pclmul"))) inline __m128i fold_in(__m128i a, __m128i k,
                                                         const unsigned char *p) {
    return _mm_xor_si128(fold(a, k), load(p));
}

__attribute__((target("pclmul"))) uint32_t zq_crc32_clmul(uint32_t crc, const unsigned char *p,
                                                          size_t len) {
    if (len < 128) return zq_crc32_slice8(crc, p, len);

    const __m128i by1024 = _mm_set_epi64x(k_l(1024), k_h(1024));
    const __m128i by128 = _mm_set_epi64x(k_l(128), k_h(128));

    // The start value goes into the first four bytes.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128((int)crc));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    __m128i x4 = load(p + 64), x5 = load(p + 80), x6 = load(p + 96), x7 = load(p + 112);
    for (p += 128, len -= 128; len >= 128; p += 128, len -= 128) {
        x0 = fold_in(x0, by1024, p);
        x1 = fold_in(x1, by1024, p + 16);
        x2 = fold_in(x2, by1024, p + 32);
        x3 = fold_in(x3, by1024, p + 48);
        x4 = fold_in(x4, by1024, p + 64);
        x5 = fold_in(x5, by1024, p + 80);
        x6 = fold_in(x6, by1024, p + 96);
        x7 = fold_in(x7, by1024, p + 112);
    }
    __m128i x = _mm_xor_si128(fold(x0, by128), x1);
    x = _mm_xor_si128(fold(x, by128), x2);
    x = _mm_xor_si128(fold(x, by128), x3);
    x = _mm_xor_si128(fold(x, by128), x4);
    x = _mm_xor_si128(fold(x, by128), x5);
    x = _mm_xor_si128(fold(x, by128), x6);
    x = _mm_xor_si128(fold(x, by128), x7);
    for (; len >= 16; p += 16, len -= 16)
        x = fold_in(x, by128, p);

    unsigned char last[16];
    _mm_storeu_si128((__m128i *)last, x);
    return zq_crc32_slice8(zq_crc32_slice8(0, last, 16), p, len);
}

#endif
