// MQTT 5 packets as bytes and back: the packets a client sends encoded,
// those a broker sends decoded (and the client's own decoded too, so that a
// test can read back what was encoded). Decoding checks every rule of the
// wire format a broker could break (lengths, variable byte integers, UTF-8
// strings, each property's id, type, packet and repetition, the packet's
// type and flags) and says the first one broken as a named result: no input
// makes it read past the bytes it was given.
//
// A decoded packet's strings and binary data point into the bytes decoded:
// they live as long as those bytes do.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum mqtt_packet_type : uint8_t {
    MQTT_CONNECT = 1,
    MQTT_CONNACK = 2,
    MQTT_PUBLISH = 3,
    MQTT_PUBACK = 4,
    MQTT_PUBREC = 5,
    MQTT_PUBREL = 6,
    MQTT_PUBCOMP = 7,
    MQTT_SUBSCRIBE = 8,
    MQTT_SUBACK = 9,
    MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11,
    MQTT_PINGREQ = 12,
    MQTT_PINGRESP = 13,
    MQTT_DISCONNECT = 14,
    MQTT_AUTH = 15,
};

// The properties, by their identifier.
enum mqtt_property_id : uint8_t {
    MQTT_PROP_PAYLOAD_FORMAT = 0x01,
    MQTT_PROP_MESSAGE_EXPIRY = 0x02,
    MQTT_PROP_CONTENT_TYPE = 0x03,
    MQTT_PROP_RESPONSE_TOPIC = 0x08,
    MQTT_PROP_CORRELATION_DATA = 0x09,
    MQTT_PROP_SUBSCRIPTION_ID = 0x0B,
    MQTT_PROP_SESSION_EXPIRY = 0x11,
    MQTT_PROP_ASSIGNED_CLIENT_ID = 0x12,
    MQTT_PROP_SERVER_KEEP_ALIVE = 0x13,
    MQTT_PROP_AUTH_METHOD = 0x15,
    MQTT_PROP_AUTH_DATA = 0x16,
    MQTT_PROP_REQUEST_PROBLEM_INFO = 0x17,
    MQTT_PROP_WILL_DELAY = 0x18,
    MQTT_PROP_REQUEST_RESPONSE_INFO = 0x19,
    MQTT_PROP_RESPONSE_INFO = 0x1A,
    MQTT_PROP_SERVER_REFERENCE = 0x1C,
    MQTT_PROP_REASON_STRING = 0x1F,
    MQTT_PROP_RECEIVE_MAXIMUM = 0x21,
    MQTT_PROP_TOPIC_ALIAS_MAXIMUM = 0x22,
    MQTT_PROP_TOPIC_ALIAS = 0x23,
    MQTT_PROP_MAXIMUM_QOS = 0x24,
    MQTT_PROP_RETAIN_AVAILABLE = 0x25,
    MQTT_PROP_USER_PROPERTY = 0x26,
    MQTT_PROP_MAXIMUM_PACKET_SIZE = 0x27,
    MQTT_PROP_WILDCARD_SUB_AVAILABLE = 0x28,
    MQTT_PROP_SUB_ID_AVAILABLE = 0x29,
    MQTT_PROP_SHARED_SUB_AVAILABLE = 0x2A,
    MQTT_PROP_ID_END, // one past the largest
};

// The properties of one packet (or of a CONNECT's will). A number (byte,
// two or four byte integer, variable byte integer) is in number[id], a
// string or binary data in text[id], each valid where present has bit id
// set. User properties and subscription identifiers may come more than once:
// they have lists of their own, in the order they came.
struct mqtt_properties {
    uint64_t present = 0;
    uint32_t number[MQTT_PROP_ID_END] = {};
    std::string_view text[MQTT_PROP_ID_END];
    std::vector<std::pair<std::string_view, std::string_view>> user;
    std::vector<uint32_t> subscription_ids;
};

bool mqtt_has(const mqtt_properties &p, mqtt_property_id id);
void mqtt_set_number(mqtt_properties *p, mqtt_property_id id, uint32_t value);
void mqtt_set_text(mqtt_properties *p, mqtt_property_id id, std::string_view value);

// A subscription's options byte.
enum : uint8_t {
    MQTT_SUB_QOS_MASK = 0x03,
    MQTT_SUB_NO_LOCAL = 0x04,
    MQTT_SUB_RETAIN_AS_PUBLISHED = 0x08,
    MQTT_SUB_RETAIN_HANDLING_SHIFT = 4, // 0 send retained, 1 only if new, 2 never
    MQTT_SUB_RESERVED_MASK = 0xC0,
};

struct mqtt_subscription {
    std::string_view filter;
    uint8_t options;
};

// One packet, any type: the fields its type has are meaningful, the others
// left as they are.
struct mqtt_packet {
    mqtt_packet_type type = MQTT_PINGREQ;
    // CONNECT
    std::string_view client_id;
    bool clean_start = false;
    uint16_t keep_alive_s = 0;
    bool has_user = false, has_password = false;
    std::string_view user, password;
    bool has_will = false, will_retain = false;
    uint8_t will_qos = 0;
    std::string_view will_topic, will_payload;
    mqtt_properties will_props;
    // CONNACK
    bool session_present = false;
    // PUBLISH (topic, payload), and the packet id of PUBLISH (QoS > 0),
    // PUBACK, SUBSCRIBE, SUBACK
    bool dup = false, retain = false;
    uint8_t qos = 0;
    std::string_view topic, payload;
    uint16_t packet_id = 0;
    // CONNACK, PUBACK, DISCONNECT, AUTH
    uint8_t reason = 0;
    // SUBSCRIBE's filters, SUBACK's reason codes (one per filter)
    std::vector<mqtt_subscription> subscriptions;
    std::string_view suback_reasons;
    mqtt_properties props;
};

enum mqtt_decode_result {
    MQTT_DECODE_OK,
    MQTT_DECODE_MORE,           // a packet's start: more bytes are needed
    MQTT_DECODE_BAD_VARINT,     // a variable byte integer of 5 bytes, or not the shortest
    MQTT_DECODE_TOO_LARGE,      // larger than the Maximum Packet Size asked for
    MQTT_DECODE_BAD_TYPE,       // packet type 0
    MQTT_DECODE_NOT_TAKEN,      // a packet type this side never receives
    MQTT_DECODE_BAD_FLAGS,      // the fixed header's flags wrong for its type
    MQTT_DECODE_BAD_QOS,        // QoS 3, or DUP at QoS 0
    MQTT_DECODE_SHORT,          // a field goes past the packet's end
    MQTT_DECODE_TRAILING,       // bytes left after the last field
    MQTT_DECODE_BAD_UTF8,       // a string not well-formed UTF-8, or holding U+0000
    MQTT_DECODE_BAD_TOPIC,      // a topic name empty or with a wildcard
    MQTT_DECODE_BAD_PROPERTY,   // an unknown property identifier
    MQTT_DECODE_PROPERTY_PLACE, // a property the packet may not carry
    MQTT_DECODE_PROPERTY_TWICE, // a property that may come once came again
    MQTT_DECODE_PROPERTY_VALUE, // a property's value out of its range
    MQTT_DECODE_BAD_PACKET_ID,  // packet identifier 0
    MQTT_DECODE_BAD_REASON,     // a reason code the packet type does not have
    MQTT_DECODE_BAD_FIELD,      // a reserved bit set, a protocol name or version not 5
};

// What went wrong, in a few words, for a line of ours.
const char *mqtt_decode_text(mqtt_decode_result r);

// Where the first packet in bytes ends: OK with its whole size (fixed header
// included) in *size, MORE while its fixed header or body is incomplete, or
// the error of its fixed header. A packet larger than max_size (0: no limit
// but the wire format's) is TOO_LARGE as soon as its length is read.
mqtt_decode_result mqtt_frame(const uint8_t *bytes, size_t len, uint32_t max_size, size_t *size);

// Which side decodes: a client takes what a server sends, and the other way.
enum mqtt_side { MQTT_FROM_SERVER, MQTT_FROM_CLIENT };

// Decodes one whole packet (bytes..len as mqtt_frame found it) into *p:
// OK, or the first rule it breaks (then *p is partly filled).
mqtt_decode_result mqtt_decode(const uint8_t *bytes, size_t len, mqtt_side from, mqtt_packet *p);

enum mqtt_encode_result {
    MQTT_ENCODE_OK,
    MQTT_ENCODE_TOO_LONG,  // a string or binary field over 65535 bytes
    MQTT_ENCODE_TOO_LARGE, // over max_size, or what a remaining length can say
    MQTT_ENCODE_BAD_UTF8,  // a string the other side would refuse
    MQTT_ENCODE_BAD_TOPIC, // a topic name empty or with a wildcard
    MQTT_ENCODE_BAD_FIELD, // QoS over 1 or packet id 0 where one is needed
    MQTT_ENCODE_NOT_SENT,  // a packet type this codec does not write
};

const char *mqtt_encode_text(mqtt_encode_result r);

// Appends p's bytes to out: CONNECT, CONNACK, PUBLISH, PUBACK, SUBSCRIBE,
// SUBACK, PINGREQ, PINGRESP, DISCONNECT, AUTH. A packet of more than
// max_size bytes (0: no limit) is not written; out is as it was unless OK.
mqtt_encode_result mqtt_encode(const mqtt_packet &p, uint32_t max_size, std::string *out);

// The packet's every field, in one line of text: what a test compares, and
// what a round trip must keep.
std::string mqtt_packet_text(const mqtt_packet &p);

// The name of a reason code as MQTT 5 gives it ("Session taken
// over"); for a code of CONNACK, PUBACK or DISCONNECT that shares its value
// with another meaning, the meaning in that packet (0 "Success", "Normal
// disconnection" in a DISCONNECT, "Granted QoS 0" in a SUBACK).
const char *mqtt_reason_name(mqtt_packet_type in, uint8_t reason);

// Whether text is a UTF-8 string MQTT takes: well-formed, no surrogate
// halves, no U+0000.
bool mqtt_utf8_ok(std::string_view text);
