// Text as a JSON string's contents: quotes, backslashes and control bytes
// escaped; anything else, UTF-8 among it, as it is. Bytes as hexadecimal.
#include "flat_json.h"

#include <stdio.h>

void json_escape(std::string *out, const std::string &text) {
    for (unsigned char c : text) {
        char esc[8];
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back((char)c);
        } else if (c < 0x20) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out->append(esc);
        } else {
            out->push_back((char)c);
        }
    }
}

void json_hex(std::string *out, const unsigned char *data, int len) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
        out->push_back(hex[data[i] >> 4]);
        out->push_back(hex[data[i] & 15]);
    }
}
