#include "json_line.h"

#include "rpc_names.h"

#include <stdio.h>

// Appends text as a JSON string. Names are printable ASCII, but a name is
// anybody's text, so quotes, backslashes and control bytes are escaped.
static size_t put_string(char *out, size_t at, size_t size, const char *text) {
    if (at < size) out[at] = '"';
    at++;
    for (const unsigned char *s = (const unsigned char *)text; *s; s++) {
        char esc[8];
        int n;
        if (*s == '"' || *s == '\\')
            n = snprintf(esc, sizeof esc, "\\%c", *s);
        else if (*s < 0x20)
            n = snprintf(esc, sizeof esc, "\\u%04x", *s);
        else
            n = snprintf(esc, sizeof esc, "%c", *s);
        for (int i = 0; i < n; i++, at++)
            if (at < size) out[at] = esc[i];
    }
    if (at < size) out[at] = '"';
    return at + 1;
}

// Appends text as it is.
static size_t put_text(char *out, size_t at, size_t size, const char *text) {
    for (; *text; text++, at++)
        if (at < size) out[at] = *text;
    return at;
}

int json_line(char *out, size_t size, const char *kind, int from, int to, unsigned msg,
              unsigned mask, const unsigned char *data, int len, bool redacted) {
    static const char hex[] = "0123456789abcdef";
    int n = snprintf(out, size,
                     "{\"kind\":\"%s\",\"from\":%d,\"to\":%d,\"msg\":%u,\"mask\":%u,"
                     "\"len\":%d,\"data\":\"",
                     kind, from, to, msg, mask, len);
    if (n < 0) return -1;
    size_t at = (size_t)n;
    for (int i = 0; i < len; i++, at += 2) {
        if (at + 2 < size) {
            out[at] = hex[data[i] >> 4];
            out[at + 1] = hex[data[i] & 15];
        }
    }
    at = put_text(out, at, size, redacted ? "\",\"redacted\":true" : "\"");
    const char *keys[] = {",\"from_name\":", ",\"to_name\":", ",\"msg_name\":"};
    const char *vals[] = {rpc_mod_name(from), rpc_mod_name(to), rpc_msg_name((int)msg)};
    for (int k = 0; k < 3; k++) {
        at = put_text(out, at, size, keys[k]);
        at = put_string(out, at, size, vals[k]);
    }
    if (at + 2 < size) {
        out[at] = '}';
        out[at + 1] = '\n';
        out[at + 2] = 0;
    }
    at += 2;
    return at < size ? (int)at : -1;
}
