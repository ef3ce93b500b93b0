/*
 * Reads and writes the wire format's fields: big-endian 16- and 32-bit integers, variable byte
 * integers, and length-prefixed binary data and strings. Each read checks what is left before
 * taking bytes, then moves the reader's at past them. Each write appends to a string and checks
 * nothing. The _ok functions are the checks encoding code runs before the matching writes.
 */
#include "mqtt_fields.h"

size_t mqtt_left(const mqtt_reader &r) {
    return (size_t)(r.end - r.at);
}

mqtt_decode_result mqtt_read_byte(mqtt_reader *r, uint8_t *v) {
    if (mqtt_left(*r) < 1) return MQTT_DECODE_SHORT;
    *v = *r->at++;
    return MQTT_DECODE_OK;
}

mqtt_decode_result mqtt_read_u16(mqtt_reader *r, uint16_t *v) {
    if (mqtt_left(*r) < 2) return MQTT_DECODE_SHORT;
    *v = (uint16_t)(r->at[0] << 8 | r->at[1]);
    r->at += 2;
    return MQTT_DECODE_OK;
}

mqtt_decode_result mqtt_read_u32(mqtt_reader *r, uint32_t *v) {
    if (mqtt_left(*r) < 4) return MQTT_DECODE_SHORT;
    *v = (uint32_t)r->at[0] << 24 | (uint32_t)r->at[1] << 16 | (uint32_t)r->at[2] << 8 | r->at[3];
    r->at += 4;
    return MQTT_DECODE_OK;
}

// A longer form than needed ends in a zero byte after a continued one (0x80
// 0x00 for 0): refused, so that each value has one encoding.
mqtt_decode_result mqtt_read_varint(mqtt_reader *r, uint32_t *v) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
        if (mqtt_left(*r) < 1) return MQTT_DECODE_SHORT;
        uint8_t b = *r->at++;
        // Each byte carries seven bits, lowest first, and its top bit says another byte follows:
        // 0x80 0x01 is 128. A fifth byte is never read, so four continued bytes give BAD_VARINT.
        value |= (uint32_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            if (i > 0 && b == 0) return MQTT_DECODE_BAD_VARINT;
            *v = value;
            return MQTT_DECODE_OK;
        }
    }
    return MQTT_DECODE_BAD_VARINT;
}

// The view points into the reader's buffer rather than copying it, so it is valid only while that
// buffer is.
mqtt_decode_result mqtt_read_binary(mqtt_reader *r, std::string_view *v) {
    uint16_t n;
    if (mqtt_read_u16(r, &n) != MQTT_DECODE_OK || mqtt_left(*r) < n) return MQTT_DECODE_SHORT;
    *v = std::string_view((const char *)r->at, n);
    r->at += n;
    return MQTT_DECODE_OK;
}

mqtt_decode_result mqtt_read_string(mqtt_reader *r, std::string_view *v) {
    mqtt_decode_result rc = mqtt_read_binary(r, v);
    // On bad UTF-8, the reader has already moved past the field.
    if (rc == MQTT_DECODE_OK && !mqtt_utf8_ok(*v)) return MQTT_DECODE_BAD_UTF8;
    return rc;
}

int mqtt_varint_size(uint32_t v) {
    // Each byte holds 7 bits, so the limits 128, 16384 and 2097152 are 2^7, 2^14 and 2^21.
    return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4;
}

void mqtt_write_byte(std::string *out, uint8_t v) {
    out->push_back((char)v);
}

void mqtt_write_u16(std::string *out, uint16_t v) {
    char b[2] = {(char)(v >> 8), (char)v};
    out->append(b, 2);
}

void mqtt_write_u32(std::string *out, uint32_t v) {
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    out->append(b, 4);
}

void mqtt_write_varint(std::string *out, uint32_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        // For example, 300 is written as 0xAC 0x02: its low 7 bits with the continue bit set, then
        // 2.
        out->push_back((char)(v ? b | 0x80 : b));
    } while (v);
}

void mqtt_write_binary(std::string *out, std::string_view v) {
    // The length is cut to 16 bits. It is right only for a field that passed mqtt_binary_ok or
    // mqtt_string_ok.
    mqtt_write_u16(out, (uint16_t)v.size());
    out->append(v.data(), v.size());
}

mqtt_encode_result mqtt_binary_ok(std::string_view v) {
    return v.size() > MQTT_FIELD_MAX ? MQTT_ENCODE_TOO_LONG : MQTT_ENCODE_OK;
}

mqtt_encode_result mqtt_string_ok(std::string_view v) {
    if (v.size() > MQTT_FIELD_MAX) return MQTT_ENCODE_TOO_LONG;
    return mqtt_utf8_ok(v) ? MQTT_ENCODE_OK : MQTT_ENCODE_BAD_UTF8;
}

std::string mqtt_hex(std::string_view v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : v) {
        // The high nibble comes first: the byte 0x3f becomes "3f".
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}
