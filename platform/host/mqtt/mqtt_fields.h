// The wire format's field types, read and written: what the codec's packet
// and property code is made of. Inside the codec only.
#pragma once

#include "mqtt_codec.h"

// Reading a packet's body: at..end, never past end. Each read advances at
// and returns OK, or the rule broken; after an error the reader is not used.
struct mqtt_reader {
    const uint8_t *at, *end;
};

size_t mqtt_left(const mqtt_reader &r);
mqtt_decode_result mqtt_read_byte(mqtt_reader *r, uint8_t *v);
mqtt_decode_result mqtt_read_u16(mqtt_reader *r, uint16_t *v);
mqtt_decode_result mqtt_read_u32(mqtt_reader *r, uint32_t *v);
// A variable byte integer: at most 4 bytes, in its shortest form.
mqtt_decode_result mqtt_read_varint(mqtt_reader *r, uint32_t *v);
// Binary data: a two byte length, then that many bytes.
mqtt_decode_result mqtt_read_binary(mqtt_reader *r, std::string_view *v);
// A UTF-8 string: binary data that must pass mqtt_utf8_ok.
mqtt_decode_result mqtt_read_string(mqtt_reader *r, std::string_view *v);

enum { MQTT_VARINT_MAX = 268435455, MQTT_FIELD_MAX = 65535 };

// The bytes of a variable byte integer of value v (at most MQTT_VARINT_MAX).
int mqtt_varint_size(uint32_t v);
void mqtt_write_byte(std::string *out, uint8_t v);
void mqtt_write_u16(std::string *out, uint16_t v);
void mqtt_write_u32(std::string *out, uint32_t v);
void mqtt_write_varint(std::string *out, uint32_t v);
// Binary data or a string; the caller checked its length (mqtt_field_ok).
void mqtt_write_binary(std::string *out, std::string_view v);
// Whether v fits a string field, and as a string passes mqtt_utf8_ok.
mqtt_encode_result mqtt_string_ok(std::string_view v);
mqtt_encode_result mqtt_binary_ok(std::string_view v);

// Properties: a variable byte integer length, then each property. Reading
// checks each one's identifier, its place in packet type in (0: a will),
// its repetition and its value.
mqtt_decode_result mqtt_read_properties(mqtt_reader *r, uint8_t in, mqtt_properties *p);
// Appends the properties with their length (the caller checked them).
void mqtt_write_properties(std::string *out, const mqtt_properties &p);
// Whether p's values can be written: lengths and UTF-8.
mqtt_encode_result mqtt_properties_ok(const mqtt_properties &p);
// Bytes as lower-case hexadecimal digits, for mqtt_packet_text.
std::string mqtt_hex(std::string_view v);
// The properties as text, for mqtt_packet_text.
std::string mqtt_properties_text(const mqtt_properties &p);
