// Packets written as bytes. Each field is checked before anything is
// written, so that the other side never receives what it would refuse.
#include "mqtt_fields.h"

// PROTOCOL_VERSION is the level byte CONNECT writes after the protocol name. FIXED_HEADER_MAX is
// one type-and-flags byte plus a variable byte integer of at most four bytes: the room mqtt_encode
// reserves before the body.
enum { PROTOCOL_VERSION = 5, FIXED_HEADER_MAX = 5 };

// Returns the first result other than OK from the enclosing function. The do-while makes it a
// single statement, so it can follow an if without braces, as connect_ok does.
#define CHECK(call)                                                                                \
    do {                                                                                           \
        mqtt_encode_result rc_ = (call);                                                           \
        if (rc_ != MQTT_ENCODE_OK) return rc_;                                                     \
    } while (0)

// A topic to publish to must be a valid string field, not empty, and without either wildcard
// character. Length and UTF-8 errors from mqtt_string_ok come back first.
static mqtt_encode_result topic_ok(std::string_view t) {
    CHECK(mqtt_string_ok(t));
    return t.empty() || t.find_first_of("+#") != t.npos ? MQTT_ENCODE_BAD_TOPIC : MQTT_ENCODE_OK;
}

static mqtt_encode_result connect_ok(const mqtt_packet &p) {
    CHECK(mqtt_string_ok(p.client_id));
    CHECK(mqtt_properties_ok(p.props));
    if (p.has_user) CHECK(mqtt_string_ok(p.user));
    if (p.has_password) CHECK(mqtt_binary_ok(p.password));
    // Without a will, the will's QoS, topic, properties and payload are not looked at.
    if (!p.has_will) return MQTT_ENCODE_OK;
    if (p.will_qos > 2) return MQTT_ENCODE_BAD_FIELD;
    CHECK(topic_ok(p.will_topic));
    CHECK(mqtt_properties_ok(p.will_props));
    return mqtt_binary_ok(p.will_payload);
}

static void write_connect(std::string *out, const mqtt_packet &p) {
    mqtt_write_binary(out, "MQTT");
    mqtt_write_byte(out, PROTOCOL_VERSION);
    // The connect flags are user in bit 7, password in bit 6, will retain in bit 5, will QoS in
    // bits 4-3, the will flag in bit 2 and clean start in bit 1. A user with clean start and a QoS
    // 1 will gives 0x80|0x08|0x04|0x02 = 0x8E.
    uint8_t flags = (uint8_t)(p.has_user << 7 | p.has_password << 6 | p.clean_start << 1);
    if (p.has_will) flags |= (uint8_t)(p.will_retain << 5 | p.will_qos << 3 | 1 << 2);
    mqtt_write_byte(out, flags);
    mqtt_write_u16(out, p.keep_alive_s);
    mqtt_write_properties(out, p.props);
    // The payload follows in a fixed order: client id, then the will's properties, topic and
    // payload, then the user, then the password.
    mqtt_write_binary(out, p.client_id);
    if (p.has_will) {
        mqtt_write_properties(out, p.will_props);
        mqtt_write_binary(out, p.will_topic);
        mqtt_write_binary(out, p.will_payload);
    }
    if (p.has_user) mqtt_write_binary(out, p.user);
    if (p.has_password) mqtt_write_binary(out, p.password);
}

static mqtt_encode_result publish_ok(const mqtt_packet &p) {
    // QoS 1 and 2 need a nonzero packet id. At QoS 0 there is no id, and the dup flag must be
    // clear.
    if (p.qos > 2 || (p.qos && !p.packet_id) || (!p.qos && p.dup)) return MQTT_ENCODE_BAD_FIELD;
    // A topic alias stands for the topic: then the topic may be empty.
    if (!(p.topic.empty() && mqtt_has(p.props, MQTT_PROP_TOPIC_ALIAS))) CHECK(topic_ok(p.topic));
    return mqtt_properties_ok(p.props);
}

static void write_publish(std::string *out, const mqtt_packet &p) {
    mqtt_write_binary(out, p.topic);
    if (p.qos) mqtt_write_u16(out, p.packet_id);
    mqtt_write_properties(out, p.props);
    // The payload has no length prefix. It runs to the end of the body, whose length the fixed
    // header gives.
    out->append(p.payload.data(), p.payload.size());
}

static mqtt_encode_result subscribe_ok(const mqtt_packet &p) {
    // A SUBSCRIBE needs a nonzero packet id and at least one filter. Filters may hold wildcards:
    // unlike topic_ok, only emptiness and the string rules are checked.
    if (!p.packet_id || p.subscriptions.empty()) return MQTT_ENCODE_BAD_FIELD;
    for (const mqtt_subscription &s : p.subscriptions) {
        CHECK(mqtt_string_ok(s.filter));
        if (s.filter.empty()) return MQTT_ENCODE_BAD_TOPIC;
        // An options byte is refused with QoS 3, with any reserved bit set, or with retain
        // handling 3.
        if ((s.options & MQTT_SUB_QOS_MASK) == 3 || s.options & MQTT_SUB_RESERVED_MASK ||
            (s.options >> MQTT_SUB_RETAIN_HANDLING_SHIFT & 3) == 3)
            return MQTT_ENCODE_BAD_FIELD;
    }
    return mqtt_properties_ok(p.props);
}

static void write_subscribe(std::string *out, const mqtt_packet &p) {
    mqtt_write_u16(out, p.packet_id);
    mqtt_write_properties(out, p.props);
    for (const mqtt_subscription &s : p.subscriptions) {
        mqtt_write_binary(out, s.filter);
        mqtt_write_byte(out, s.options);
    }
}

// Properties count as absent when present is zero and there are neither user properties nor
// subscription identifiers.
static bool no_properties(const mqtt_properties &p) {
    return !p.present && p.user.empty() && p.subscription_ids.empty();
}

// PUBACK, DISCONNECT and AUTH in their shortest form: a reason code 0
// without properties is left out.
static void write_reason_and_properties(std::string *out, const mqtt_packet &p) {
    // The reason byte must be written whenever properties follow it. So reason 0 with one user
    // property still writes 0x00 and then the properties.
    if (no_properties(p.props) && p.reason == 0) return;
    mqtt_write_byte(out, p.reason);
    if (!no_properties(p.props)) mqtt_write_properties(out, p.props);
}

// The fields of p: OK once each one can be written.
static mqtt_encode_result fields_ok(const mqtt_packet &p) {
    switch (p.type) {
    case MQTT_CONNECT:
        return connect_ok(p);
    case MQTT_PUBLISH:
        return publish_ok(p);
    case MQTT_SUBSCRIBE:
        return subscribe_ok(p);
    case MQTT_PUBACK:
    case MQTT_SUBACK:
        // PUBACK and SUBACK need a nonzero packet id, and a SUBACK with no reason codes is
        // refused.
        if (!p.packet_id || (p.type == MQTT_SUBACK && p.suback_reasons.empty()))
            return MQTT_ENCODE_BAD_FIELD;
        return mqtt_properties_ok(p.props);
    case MQTT_CONNACK:
    case MQTT_DISCONNECT:
    case MQTT_AUTH:
        return mqtt_properties_ok(p.props);
    case MQTT_PINGREQ:
    case MQTT_PINGRESP:
        return MQTT_ENCODE_OK;
    default:
        return MQTT_ENCODE_NOT_SENT;
    }
}

static void write_body(std::string *out, const mqtt_packet &p) {
    switch (p.type) {
    case MQTT_CONNECT:
        write_connect(out, p);
        break;
    case MQTT_CONNACK:
        mqtt_write_byte(out, p.session_present);
        mqtt_write_byte(out, p.reason);
        mqtt_write_properties(out, p.props);
        break;
    case MQTT_PUBLISH:
        write_publish(out, p);
        break;
    case MQTT_PUBACK:
        mqtt_write_u16(out, p.packet_id);
        write_reason_and_properties(out, p);
        break;
    case MQTT_SUBSCRIBE:
        write_subscribe(out, p);
        break;
    case MQTT_SUBACK:
        mqtt_write_u16(out, p.packet_id);
        mqtt_write_properties(out, p.props);
        // The reason codes follow the properties as raw bytes, one per subscription, up to the end
        // of the body.
        out->append(p.suback_reasons.data(), p.suback_reasons.size());
        break;
    case MQTT_DISCONNECT:
    case MQTT_AUTH:
        write_reason_and_properties(out, p);
        break;
    // PINGREQ and PINGRESP fall through to here with an empty body, so only the fixed header is
    // sent.
    default:
        break;
    }
}

static uint8_t first_byte(const mqtt_packet &p) {
    uint8_t flags = 0;
    // PUBLISH puts dup in bit 3, QoS in bits 2-1 and retain in bit 0, so QoS 1 with retain gives a
    // low nibble of 0x3. SUBSCRIBE's low nibble is fixed at 0010.
    if (p.type == MQTT_PUBLISH) flags = (uint8_t)(p.dup << 3 | p.qos << 1 | p.retain);
    if (p.type == MQTT_SUBSCRIBE) flags = 2;
    return (uint8_t)(p.type << 4 | flags);
}

// The body is written after room for the longest fixed header, which is
// then written just before it and the room left over taken out: one pass
// over the fields, whatever their size.
mqtt_encode_result mqtt_encode(const mqtt_packet &p, uint32_t max_size, std::string *out) {
    // Fields are checked before out is touched, so a refused packet leaves out as it was.
    // Otherwise the packet is appended after whatever out already holds.
    CHECK(fields_ok(p));
    size_t start = out->size();
    out->append(FIXED_HEADER_MAX, '\0');
    write_body(out, p);
    size_t body = out->size() - start - FIXED_HEADER_MAX;
    // This is the real fixed header's size. For example, a 200-byte body needs a 2-byte varint, so
    // the header is 3 bytes.
    size_t header = 1 + (size_t)mqtt_varint_size((uint32_t)body);
    // A max_size of 0 means no limit. On refusal, everything appended since start is removed, and
    // the earlier bytes in out stay.
    if (body > MQTT_VARINT_MAX || (max_size && header + body > max_size)) {
        out->resize(start);
        return MQTT_ENCODE_TOO_LARGE;
    }
    std::string head;
    mqtt_write_byte(&head, first_byte(p));
    mqtt_write_varint(&head, (uint32_t)body);
    // The 5 reserved bytes become the 2 to 5 real header bytes. With a 3-byte header, the body
    // moves down by 2.
    out->replace(start, FIXED_HEADER_MAX, head);
    return MQTT_ENCODE_OK;
}

const char *mqtt_encode_text(mqtt_encode_result r) {
    switch (r) {
    case MQTT_ENCODE_OK:
        return "no error";
    case MQTT_ENCODE_TOO_LONG:
        return "a string or binary field is over 65535 bytes";
    case MQTT_ENCODE_TOO_LARGE:
        return "the packet is larger than the broker takes";
    case MQTT_ENCODE_BAD_UTF8:
        return "a string is not valid UTF-8";
    case MQTT_ENCODE_BAD_TOPIC:
        return "a topic is empty or has a wildcard";
    case MQTT_ENCODE_BAD_FIELD:
        return "a field is out of its range";
    case MQTT_ENCODE_NOT_SENT:
        return "a packet type the client does not send";
    }
    return "unknown error";
}
