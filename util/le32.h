// Little-endian 32-bit words at any address. memcpy is the portable way to
// read a word from an unaligned address; compilers turn it into one load
// (on ARMv7 too, whose word loads accept unaligned addresses).
#pragma once

#include <stdint.h>
#include <string.h>

inline uint32_t load_le32(const unsigned char *p) {
    uint32_t w;
    memcpy(&w, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

inline void store_le32(unsigned char *p, uint32_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    memcpy(p, &w, 4);
}
