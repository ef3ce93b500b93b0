// zq_gen_crc and each of its methods against the byte-at-a-time table form
// and against a plain bitwise CRC-32 written here from the definition.
//
// Input: 8 bytes of start value (all 64 bits of the host's unsigned long;
// only the low 32 take part), 2 bytes choosing where the data is split for
// chaining, 1 byte choosing the data's misalignment, then the data.
#include "digest.h"

#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The reflected CRC-32 register, one bit at a time (polynomial 0xEDB88320),
// no inversion.
uint32_t crc_bitwise(uint32_t crc, const unsigned char *p, size_t len) {
    while (len--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

[[noreturn]] void differ(const char *what, unsigned long got, uint32_t expect, size_t len) {
    fprintf(stderr, "fuzz_crc: %s gives %08lx, expected %08x (%zu bytes)\n", what, got, expect,
            len);
    abort();
}

void expect(const char *what, unsigned long got, uint32_t want, size_t len) {
    if (got != want) differ(what, got, want, len);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The reference itself: the standard check value of CRC-32.
    const char *check = "123456789";
    if ((crc_bitwise(0xFFFFFFFFu, (const unsigned char *)check, 9) ^ 0xFFFFFFFFu) != 0xCBF43926u) {
        fprintf(stderr, "fuzz_crc: the bitwise reference is wrong\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char head[11] = {};
    memcpy(head, data, size < sizeof head ? size : sizeof head);
    uint64_t start64;
    memcpy(&start64, head, 8);
    unsigned split_at = head[8] | head[9] << 8;
    unsigned misalign = head[10] & 15;
    size_t len = size > sizeof head ? size - sizeof head : 0;

    // The data at the chosen distance from the start of a heap block that
    // ends with it, so that a read past the end is caught.
    std::unique_ptr<unsigned char[]> room(new unsigned char[misalign + len]);
    unsigned char *p = room.get() + misalign;
    if (len) memcpy(p, data + sizeof head, len);
    const char *text = (const char *)p;

    auto start = (unsigned long)start64;
    uint32_t start32 = (uint32_t)start64;
    uint32_t want = crc_bitwise(start32, p, len);

    expect("zq_crc32_bytewise", zq_crc32_bytewise(start32, p, len), want, len);
    expect("zq_crc32_slice8", zq_crc32_slice8(start32, p, len), want, len);
    expect("zq_crc32_braid", zq_crc32_braid(start32, p, len), want, len);
#if defined(__x86_64__)
    if (zq_crc32_clmul_usable())
        expect("zq_crc32_clmul", zq_crc32_clmul(start32, p, len), want, len);
#endif
    expect("zq_gen_crc", zq_gen_crc(start, text, len), want, len);
    expect("zq_gen_crc (32-bit start)", zq_gen_crc(start32, text, len), want, len);

    // Chaining: the register after the first part is the start of the second.
    size_t k = len ? split_at % (len + 1) : 0;
    unsigned long first = zq_gen_crc(start, text, k);
    expect("zq_gen_crc in two parts", zq_gen_crc(first, text + k, len - k), want, len);
    return 0;
}
