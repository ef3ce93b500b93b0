// zlib as the CRC tests' oracle, and their random data.
#pragma once

#include <zlib.h>

#include <random>
#include <stdint.h>
#include <vector>

// zlib inverts on entry and exit; the library's functions leave that to the
// caller, so raw(s, data) = ~crc32(~s, data).
inline uint32_t zlib_raw(uint32_t start, const unsigned char *p, size_t len) {
    return ~(uint32_t)crc32(~start & 0xFFFFFFFFu, p, (uInt)len);
}

inline std::vector<unsigned char> random_bytes(std::mt19937 &rng, size_t len) {
    std::vector<unsigned char> v(len);
    for (auto &b : v)
        b = (unsigned char)rng();
    return v;
}
