/*
 * Writes a message as one JSON line. A snprintf writes the head, then helpers append the rest.
 * Each helper takes and returns a position that keeps counting past size while writing only the
 * bytes that fit. The final position is therefore the length the whole line needs, and json_line
 * returns -1 when that is not below size.
 */
#include "json_line.h"

#include "rpc_names.h"

#include <stdio.h>
#include <string.h>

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

// Appends ,"ts":..,"seq":.. and an acknowledgement's ,"ms":.., the fields
// that came after the names.
static size_t put_timing(char *out, size_t at, size_t size, const json_message *m) {
    char text[96];
    long long ts = m->ts_us, wait = m->wait_us;
    // The timestamp is split into seconds and six digits of microseconds: 1500000 µs prints as
    // 1.500000.
    int n = snprintf(text, sizeof text, ",\"ts\":%lld.%06lld,\"seq\":%u", ts / 1000000,
                     ts % 1000000, (unsigned)m->seq);
    // "ms" is added only for an acknowledgement, and only if the first part fit in text.
    if (strcmp(m->kind, "ack") == 0 && n > 0 && (size_t)n < sizeof text)
        snprintf(text + n, sizeof text - (size_t)n,
                 wait < 0 ? ",\"ms\":null" : ",\"ms\":%lld.%03lld", wait / 1000, wait % 1000);
    return put_text(out, at, size, text);
}

int json_line(char *out, size_t size, const json_message *m) {
    static const char hex[] = "0123456789abcdef";
    int n = snprintf(out, size,
                     "{\"kind\":\"%s\",\"from\":%d,\"to\":%d,\"msg\":%u,\"mask\":%u,"
                     "\"len\":%d,\"data\":\"",
                     m->kind, m->from, m->to, m->msg, m->mask, m->len);
    // If the head was cut off, n is at least size, so every later write is skipped and the length
    // check at the end returns -1.
    if (n < 0) return -1;
    size_t at = (size_t)n;
    for (int i = 0; i < m->len; i++, at += 2) {
        // Both digits are written only while one more byte would still fit.
        if (at + 2 < size) {
            out[at] = hex[m->data[i] >> 4];
            out[at + 1] = hex[m->data[i] & 15];
        }
    }
    at = put_text(out, at, size, m->redacted ? "\",\"redacted\":true" : "\"");
    const char *keys[] = {",\"from_name\":", ",\"to_name\":", ",\"msg_name\":"};
    const char *vals[] = {rpc_mod_name(m->from), rpc_mod_name(m->to), rpc_msg_name((int)m->msg)};
    for (int k = 0; k < 3; k++) {
        at = put_text(out, at, size, keys[k]);
        at = put_string(out, at, size, vals[k]);
    }
    at = put_timing(out, at, size, m);
    // The closing brace, newline and NUL are written only if all three fit.
    if (at + 2 < size) {
        out[at] = '}';
        out[at + 1] = '\n';
        out[at + 2] = 0;
    }
    // The count includes the brace and newline but not the NUL, so at < size means the terminator
    // fit as well.
    at += 2;
    return at < size ? (int)at : -1;
}
