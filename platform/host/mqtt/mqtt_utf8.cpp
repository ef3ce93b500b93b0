#include "mqtt_codec.h"

// The bytes a sequence starting with lead has, 0 for a byte that cannot
// start one (a continuation byte, or a lead of 5 bytes or more).
static int sequence_size(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2; // C0 and C1 only start overlong forms
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4; // above F4: past U+10FFFF
    return 0;
}

// A string that holds U+0000, an overlong form or a surrogate half (a code
// point of UTF-16's alone) would read differently at the other end, or not
// at all: the whole string is refused.
bool mqtt_utf8_ok(std::string_view text) {
    const uint8_t *s = (const uint8_t *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        int size = sequence_size(s[i]);
        if (size == 0 || (size == 1 && s[i] == 0) || n - i < (size_t)size) return false;
        uint32_t cp = size == 1 ? s[i] : s[i] & (0x7F >> size);
        for (int k = 1; k < size; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[size] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += (size_t)size;
    }
    return true;
}
