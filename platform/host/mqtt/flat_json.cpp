// A flat JSON object read strictly: strings with every escape JSON has
// (surrogate pairs as one character), numbers as JSON writes them, and the
// literals.
#include "flat_json.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Skips only the four whitespace characters JSON allows, and stops at end, so the result is never
// past it.
static const char *skip_space(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        p++;
    return p;
}

// Writes c as one to four UTF-8 bytes, chosen by its range; U+00E9, for one, is 0xE9 < 0x800, so
// it becomes 0xC0|3 and 0x80|0x29, the bytes C3 A9.
static void put_utf8(std::string *out, unsigned c) {
    if (c < 0x80) {
        out->push_back((char)c);
    } else if (c < 0x800) {
        out->push_back((char)(0xC0 | c >> 6));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back((char)(0xE0 | c >> 12));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | c >> 18));
        out->push_back((char)(0x80 | (c >> 12 & 0x3F)));
        out->push_back((char)(0x80 | (c >> 6 & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

// The four hex digits after "\u" at p: the code unit, or -1.
static long code_unit(const char *p, const char *end) {
    if (end - p < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; i++) {
        if (!isxdigit((unsigned char)p[i])) return -1;
        v = v * 16 + (isdigit((unsigned char)p[i]) ? p[i] - '0' : (tolower(p[i]) - 'a' + 10));
    }
    return v;
}

// "\uXXXX" at p (after the backslash and u), a surrogate pair as one
// character; a lone surrogate is U+FFFD. p after it, or null.
static const char *read_unicode(const char *p, const char *end, std::string *out) {
    long c = code_unit(p, end);
    if (c < 0) return nullptr;
    p += 4;
    if (c >= 0xD800 && c < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        long low = code_unit(p + 2, end);
        if (low >= 0xDC00 && low < 0xE000) {
            put_utf8(out, (unsigned)(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00)));
            return p + 6;
        }
    }
    // Reached by a BMP character, or by a surrogate with no partner, which becomes U+FFFD.
    put_utf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : (unsigned)c);
    return p;
}

// A string's contents; p after its closing quote, or null.
static const char *read_string(const char *p, const char *end, std::string *out) {
    if (p >= end || *p != '"') return nullptr;
    for (p++; p < end && *p != '"';) {
        unsigned char c = (unsigned char)*p++;
        // Raw control bytes are refused, as JSON allows them only escaped.
        if (c < 0x20) return nullptr;
        if (c != '\\') {
            out->push_back((char)c);
            continue;
        }
        if (p >= end) return nullptr;
        // strchr also matches the terminating NUL, so a NUL byte after the backslash would give a
        // non-null plain; the *p test below keeps it from passing.
        const char *plain = strchr("\"\\/bfnrt", *p);
        if (*p == 'u') {
            p = read_unicode(p + 1, end, out);
            if (!p) return nullptr;
        } else if (plain && *p) {
            // The escape letter and its character sit at the same index in the two strings: 'n' at
            // index 5 gives '\n'.
            out->push_back("\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"]);
            p++;
        } else {
            return nullptr;
        }
    }
    // Running out of text before the closing quote is a failure.
    return p < end ? p + 1 : nullptr;
}

// Advances *p over a run of decimal digits; true only when there was at least one.
static bool digits(const char **p, const char *end) {
    const char *start = *p;
    while (*p < end && isdigit((unsigned char)**p))
        (*p)++;
    return *p > start;
}

// A number as JSON writes one, or true, false or null; p after it, or null.
static const char *read_scalar(const char *p, const char *end, std::string *out) {
    // A literal is matched as a prefix only; "truex" stops after "true", and the caller then finds
    // no ',' or '}' and refuses the object.
    for (const char *word : {"true", "false", "null"}) {
        size_t n = strlen(word);
        if ((size_t)(end - p) >= n && strncmp(p, word, n) == 0) {
            *out = word;
            return p + n;
        }
    }
    const char *start = p;
    if (p < end && *p == '-') p++;
    // A leading 0 takes no more digits: "01" stops after the 0, and the caller refuses the "1"
    // left over.
    if (p < end && *p == '0')
        p++;
    else if (!digits(&p, end))
        return nullptr;
    // A '.' must be followed by at least one digit, so "1." is refused.
    if (p < end && *p == '.' && (++p, !digits(&p, end))) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < end && (*p == '+' || *p == '-')) p++;
        if (!digits(&p, end)) return nullptr;
    }
    // The number is kept as written, "-1.5e3" as those six characters, not converted.
    out->assign(start, p);
    return p;
}

// Fields are appended to *fields, which is not cleared first; on -1 the fields read before the
// failure stay there. "{}" gives 0 and adds none, and anything but whitespace after the closing
// brace gives -1.
int flat_json_read(const char *text, size_t len, std::vector<json_field> *fields) {
    const char *p = text, *end = text + len;
    p = skip_space(p, end);
    if (p >= end || *p++ != '{') return -1;
    p = skip_space(p, end);
    if (p < end && *p == '}') return skip_space(p + 1, end) == end ? 0 : -1;
    for (;;) {
        json_field f;
        p = read_string(skip_space(p, end), end, &f.key);
        if (!p) return -1;
        p = skip_space(p, end);
        if (p >= end || *p++ != ':') return -1;
        p = skip_space(p, end);
        // The first character decides the kind: a quote means a string, anything else must be a
        // number or literal.
        f.is_string = p < end && *p == '"';
        p = f.is_string ? read_string(p, end, &f.text) : read_scalar(p, end, &f.text);
        if (!p) return -1;
        fields->push_back(f);
        p = skip_space(p, end);
        // After a comma the loop asks for another key, so a trailing comma, as in {"a":1,}, fails
        // in read_string.
        if (p < end && *p == ',') {
            p++;
            continue;
        }
        if (p < end && *p == '}') return skip_space(p + 1, end) == end ? 0 : -1;
        return -1;
    }
}

// A linear scan in field order; when a key came twice both fields are kept and this finds the
// first.
const json_field *flat_json_find(const std::vector<json_field> &fields, const char *key) {
    for (const json_field &f : fields)
        if (f.key == key) return &f;
    return nullptr;
}
