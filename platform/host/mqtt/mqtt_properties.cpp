// Properties: each identifier's type, the packets that may carry it and
// the range of its value, read and written from one table.
#include "mqtt_fields.h"

// How a value is laid out on the wire: BYTE, TWO and FOUR are fixed-width integers, VARINT a
// variable-length integer, STRING and BINARY length-prefixed, PAIR two strings in a row.
enum property_type { BYTE, TWO, FOUR, VARINT, STRING, BINARY, PAIR };

// The packets a property may be in, as bits of their types; bit 0 is a
// CONNECT's will, whose properties are the publication's own.
enum : uint16_t {
    WILL = 1 << 0,
    CONNECT = 1 << MQTT_CONNECT,
    CONNACK = 1 << MQTT_CONNACK,
    PUBLISH = 1 << MQTT_PUBLISH,
    ACKS = 1 << MQTT_PUBACK | 1 << MQTT_PUBREC | 1 << MQTT_PUBREL | 1 << MQTT_PUBCOMP,
    SUBSCRIBE = 1 << MQTT_SUBSCRIBE,
    SUBACK = 1 << MQTT_SUBACK | 1 << MQTT_UNSUBACK,
    UNSUBSCRIBE = 1 << MQTT_UNSUBSCRIBE,
    DISCONNECT = 1 << MQTT_DISCONNECT,
    AUTH = 1 << MQTT_AUTH,
    // MESSAGE covers a publication's properties, whether they come in a PUBLISH or in a CONNECT's
    // will.
    MESSAGE = WILL | PUBLISH,
    ANSWERS = CONNACK | ACKS | SUBACK | DISCONNECT | AUTH,
    // ALL has no bit for PINGREQ or PINGRESP, so not even a user property is accepted in them.
    ALL = WILL | CONNECT | PUBLISH | SUBSCRIBE | UNSUBSCRIBE | ANSWERS,
};

// A value's range: FLAG is 0 or 1, NONZERO anything but 0.
enum value_range { ANY, FLAG, NONZERO };

// One row of the table; places is tested as bit `in` of the packet type, so read_one checks a
// property's place with a single shift.
struct property_kind {
    property_type type;
    uint16_t places;
    value_range range;
    const char *name; // as mqtt_packet_text writes it
};

// An identifier with no case gets a null name and no places; read_one and mqtt_properties_ok both
// treat the null name as an unknown property.
static property_kind kind_of(uint8_t id) {
    switch (id) {
    case MQTT_PROP_PAYLOAD_FORMAT:
        return {BYTE, MESSAGE, FLAG, "payload_format"};
    case MQTT_PROP_MESSAGE_EXPIRY:
        return {FOUR, MESSAGE, ANY, "message_expiry"};
    case MQTT_PROP_CONTENT_TYPE:
        return {STRING, MESSAGE, ANY, "content_type"};
    case MQTT_PROP_RESPONSE_TOPIC:
        return {STRING, MESSAGE, ANY, "response_topic"};
    case MQTT_PROP_CORRELATION_DATA:
        return {BINARY, MESSAGE, ANY, "correlation_data"};
    case MQTT_PROP_SUBSCRIPTION_ID:
        return {VARINT, PUBLISH | SUBSCRIBE, NONZERO, "subscription_id"};
    case MQTT_PROP_SESSION_EXPIRY:
        return {FOUR, CONNECT | CONNACK | DISCONNECT, ANY, "session_expiry"};
    case MQTT_PROP_ASSIGNED_CLIENT_ID:
        return {STRING, CONNACK, ANY, "assigned_client_id"};
    case MQTT_PROP_SERVER_KEEP_ALIVE:
        return {TWO, CONNACK, ANY, "server_keep_alive"};
    case MQTT_PROP_AUTH_METHOD:
        return {STRING, CONNECT | CONNACK | AUTH, ANY, "auth_method"};
    case MQTT_PROP_AUTH_DATA:
        return {BINARY, CONNECT | CONNACK | AUTH, ANY, "auth_data"};
    case MQTT_PROP_REQUEST_PROBLEM_INFO:
        return {BYTE, CONNECT, FLAG, "request_problem_info"};
    case MQTT_PROP_WILL_DELAY:
        return {FOUR, WILL, ANY, "will_delay"};
    case MQTT_PROP_REQUEST_RESPONSE_INFO:
        return {BYTE, CONNECT, FLAG, "request_response_info"};
    case MQTT_PROP_RESPONSE_INFO:
        return {STRING, CONNACK, ANY, "response_info"};
    case MQTT_PROP_SERVER_REFERENCE:
        return {STRING, CONNACK | DISCONNECT, ANY, "server_reference"};
    case MQTT_PROP_REASON_STRING:
        return {STRING, ANSWERS, ANY, "reason_string"};
    case MQTT_PROP_RECEIVE_MAXIMUM:
        return {TWO, CONNECT | CONNACK, NONZERO, "receive_maximum"};
    case MQTT_PROP_TOPIC_ALIAS_MAXIMUM:
        return {TWO, CONNECT | CONNACK, ANY, "topic_alias_maximum"};
    case MQTT_PROP_TOPIC_ALIAS:
        return {TWO, PUBLISH, NONZERO, "topic_alias"};
    case MQTT_PROP_MAXIMUM_QOS:
        return {BYTE, CONNACK, FLAG, "maximum_qos"};
    case MQTT_PROP_RETAIN_AVAILABLE:
        return {BYTE, CONNACK, FLAG, "retain_available"};
    case MQTT_PROP_USER_PROPERTY:
        return {PAIR, ALL, ANY, "user"};
    case MQTT_PROP_MAXIMUM_PACKET_SIZE:
        return {FOUR, CONNECT | CONNACK, NONZERO, "maximum_packet_size"};
    case MQTT_PROP_WILDCARD_SUB_AVAILABLE:
        return {BYTE, CONNACK, FLAG, "wildcard_sub_available"};
    case MQTT_PROP_SUB_ID_AVAILABLE:
        return {BYTE, CONNACK, FLAG, "sub_id_available"};
    case MQTT_PROP_SHARED_SUB_AVAILABLE:
        return {BYTE, CONNACK, FLAG, "shared_sub_available"};
    default:
        return {BYTE, 0, ANY, nullptr};
    }
}

// present holds one bit per identifier at bit id; the two setters and read_one set that same bit.
bool mqtt_has(const mqtt_properties &p, mqtt_property_id id) {
    return p.present >> id & 1;
}

// Sets the bit and stores the value with no check of the id's type or range; a second call
// replaces the first value.
void mqtt_set_number(mqtt_properties *p, mqtt_property_id id, uint32_t value) {
    p->present |= 1ull << id;
    p->number[id] = value;
}

// Shares the presence bit with numbers but stores into text[id]; readers pick number or text by
// the type kind_of gives the id.
void mqtt_set_text(mqtt_properties *p, mqtt_property_id id, std::string_view value) {
    p->present |= 1ull << id;
    p->text[id] = value;
}

// Reads the value of a property of type t into *number or *text (a pair's
// name and value into text and second).
static mqtt_decode_result read_value(mqtt_reader *r, property_type t, uint32_t *number,
                                     std::string_view *text, std::string_view *second) {
    uint8_t b;
    uint16_t two;
    mqtt_decode_result rc;
    switch (t) {
    // Byte and two-byte values are widened into *number, so in_range sees every integer type as a
    // uint32_t.
    case BYTE:
        rc = mqtt_read_byte(r, &b);
        *number = b;
        return rc;
    case TWO:
        rc = mqtt_read_u16(r, &two);
        *number = two;
        return rc;
    case FOUR:
        return mqtt_read_u32(r, number);
    case VARINT:
        return mqtt_read_varint(r, number);
    case STRING:
        return mqtt_read_string(r, text);
    case BINARY:
        return mqtt_read_binary(r, text);
    // A pair's value is read only when its name was read; otherwise the name's failure is
    // returned.
    case PAIR:
        rc = mqtt_read_string(r, text);
        return rc == MQTT_DECODE_OK ? mqtt_read_string(r, second) : rc;
    }
    return MQTT_DECODE_BAD_PROPERTY;
}

// number stays 0 for text types, which ANY accepts. Worked: maximum_qos 2 fails FLAG, and
// receive_maximum 0 fails NONZERO.
static bool in_range(const property_kind &k, uint32_t v) {
    return k.range == ANY || (k.range == FLAG && v <= 1) || (k.range == NONZERO && v != 0);
}

// One property, its identifier read already.
static mqtt_decode_result read_one(mqtt_reader *r, uint32_t id, uint8_t in, mqtt_properties *p) {
    // An identifier too large for the table is looked up as 0 rather than cast to uint8_t, so an
    // id like 257 cannot pass as 1.
    property_kind k = kind_of(id < MQTT_PROP_ID_END ? (uint8_t)id : 0);
    if (!k.name) return MQTT_DECODE_BAD_PROPERTY;
    // in is the packet's type, or 0 for a will's properties; e.g. a topic_alias (PUBLISH only) in
    // a CONNACK stops here.
    if (!(k.places >> in & 1)) return MQTT_DECODE_PROPERTY_PLACE;
    uint32_t number = 0;
    std::string_view text, second;
    mqtt_decode_result rc = read_value(r, k.type, &number, &text, &second);
    if (rc != MQTT_DECODE_OK) return rc;
    if (!in_range(k, number)) return MQTT_DECODE_PROPERTY_VALUE;
    // A response topic is a topic name: no wildcard may be in it.
    if (id == MQTT_PROP_RESPONSE_TOPIC && (text.empty() || text.find_first_of("+#") != text.npos))
        return MQTT_DECODE_PROPERTY_VALUE;
    // User properties and a PUBLISH's subscription ids may repeat, so they are appended; in a
    // SUBSCRIBE a subscription id is stored once like any other property.
    if (id == MQTT_PROP_USER_PROPERTY) {
        p->user.push_back({text, second});
    } else if (id == MQTT_PROP_SUBSCRIPTION_ID && in == MQTT_PUBLISH) {
        p->subscription_ids.push_back(number);
    } else {
        // Every other property may appear once per block: a repeat is rejected rather than
        // overwriting the first.
        if (mqtt_has(*p, (mqtt_property_id)id)) return MQTT_DECODE_PROPERTY_TWICE;
        // Both slots are written, so a text property leaves number[id] at 0 and a numeric one
        // leaves an empty text[id].
        p->present |= 1ull << id;
        p->number[id] = number;
        p->text[id] = text;
    }
    return MQTT_DECODE_OK;
}

// The block's reader ends exactly at the declared length, so a value running past the block fails
// inside it instead of reading the packet's next fields. The outer reader moves past the block
// before any property is parsed.
mqtt_decode_result mqtt_read_properties(mqtt_reader *r, uint8_t in, mqtt_properties *p) {
    uint32_t len;
    mqtt_decode_result rc = mqtt_read_varint(r, &len);
    if (rc != MQTT_DECODE_OK) return rc;
    // A length longer than what remains is reported as short input before anything is consumed.
    if (mqtt_left(*r) < len) return MQTT_DECODE_SHORT;
    mqtt_reader block = {r->at, r->at + len};
    r->at += len;
    while (mqtt_left(block) > 0) {
        uint32_t id;
        if ((rc = mqtt_read_varint(&block, &id)) != MQTT_DECODE_OK) return rc;
        if ((rc = read_one(&block, id, in, p)) != MQTT_DECODE_OK) return rc;
    }
    return MQTT_DECODE_OK;
}

// The type only chooses the integer's width; BYTE and TWO keep just the low bits of number, and
// every text type uses the same binary writer.
static void write_value(std::string *out, property_type t, uint32_t number, std::string_view text) {
    switch (t) {
    case BYTE:
        mqtt_write_byte(out, (uint8_t)number);
        break;
    case TWO:
        mqtt_write_u16(out, (uint16_t)number);
        break;
    case FOUR:
        mqtt_write_u32(out, number);
        break;
    case VARINT:
        mqtt_write_varint(out, number);
        break;
    case STRING:
    case BINARY:
    case PAIR:
        mqtt_write_binary(out, text);
        break;
    }
}

// Every property's bytes, without the length before them.
static void write_all(std::string *out, const mqtt_properties &p) {
    // Single-valued properties are written in identifier order, then the subscription ids, then
    // user properties in their stored order.
    for (uint8_t id = 1; id < MQTT_PROP_ID_END; id++) {
        if (!mqtt_has(p, (mqtt_property_id)id)) continue;
        mqtt_write_byte(out, id);
        write_value(out, kind_of(id).type, p.number[id], p.text[id]);
    }
    for (uint32_t s : p.subscription_ids) {
        mqtt_write_byte(out, MQTT_PROP_SUBSCRIPTION_ID);
        mqtt_write_varint(out, s);
    }
    for (const auto &u : p.user) {
        mqtt_write_byte(out, MQTT_PROP_USER_PROPERTY);
        mqtt_write_binary(out, u.first);
        mqtt_write_binary(out, u.second);
    }
}

void mqtt_write_properties(std::string *out, const mqtt_properties &p) {
    // With nothing to write, the block is a single zero byte: the varint for length 0.
    if (!p.present && p.user.empty() && p.subscription_ids.empty()) {
        mqtt_write_byte(out, 0);
        return;
    }
    // The block is built apart because its varint length must come first and is only known once
    // the block is written.
    std::string block;
    write_all(&block, p);
    mqtt_write_varint(out, (uint32_t)block.size());
    out->append(block);
}

// Checks what the setters do not: each id in present must be known and not a pair (pairs live in
// user), text must pass mqtt_string_ok or mqtt_binary_ok, and a varint must not exceed
// MQTT_VARINT_MAX. The loop condition stops at the first failure.
mqtt_encode_result mqtt_properties_ok(const mqtt_properties &p) {
    mqtt_encode_result rc = MQTT_ENCODE_OK;
    for (uint8_t id = 1; id < MQTT_PROP_ID_END && rc == MQTT_ENCODE_OK; id++) {
        if (!mqtt_has(p, (mqtt_property_id)id)) continue;
        property_kind k = kind_of(id);
        if (!k.name || k.type == PAIR) return MQTT_ENCODE_BAD_FIELD;
        if (k.type == STRING) rc = mqtt_string_ok(p.text[id]);
        if (k.type == BINARY) rc = mqtt_binary_ok(p.text[id]);
        if (k.type == VARINT && p.number[id] > MQTT_VARINT_MAX) rc = MQTT_ENCODE_BAD_FIELD;
    }
    // Listed subscription ids must be nonzero and fit a varint, the rule the reader applies
    // through NONZERO.
    for (uint32_t s : p.subscription_ids)
        if (s == 0 || s > MQTT_VARINT_MAX) return MQTT_ENCODE_BAD_FIELD;
    // Both halves of each pair must be valid strings; once rc fails, the remaining pairs are not
    // checked.
    for (const auto &u : p.user) {
        if (rc == MQTT_ENCODE_OK) rc = mqtt_string_ok(u.first);
        if (rc == MQTT_ENCODE_OK) rc = mqtt_string_ok(u.second);
    }
    return rc;
}

// s.size() > 1 means an entry already follows the brace, so every entry but the first gets a
// leading space. E.g. receive_maximum 10 and one user pair give "{receive_maximum=10
// user=<hex>:<hex>}".
std::string mqtt_properties_text(const mqtt_properties &p) {
    std::string s = "{";
    for (uint8_t id = 1; id < MQTT_PROP_ID_END; id++) {
        if (!mqtt_has(p, (mqtt_property_id)id)) continue;
        property_kind k = kind_of(id);
        s += std::string(s.size() > 1 ? " " : "") + k.name + "=";
        // Numeric types print in decimal; STRING and BINARY print as hex, like the packet's own
        // text fields.
        s += k.type == STRING || k.type == BINARY ? mqtt_hex(p.text[id])
                                                  : std::to_string(p.number[id]);
    }
    for (uint32_t id : p.subscription_ids)
        s += std::string(s.size() > 1 ? " " : "") + "subscription_id=" + std::to_string(id);
    for (const auto &u : p.user)
        s += std::string(s.size() > 1 ? " " : "") + "user=" + mqtt_hex(u.first) + ":" +
             mqtt_hex(u.second);
    return s + "}";
}
