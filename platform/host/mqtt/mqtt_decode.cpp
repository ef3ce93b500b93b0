// Packets read from bytes, every rule of their wire format checked.
#include "mqtt_fields.h"

#include <string.h>

// FIXED_HEADER_MAX is one type byte plus the four bytes a remaining length may take at most.
enum { PROTOCOL_VERSION = 5, FIXED_HEADER_MAX = 5 };

// Example: bytes 30 05 followed by five more: the length is read from byte 1, leaving r.at at
// bytes + 2, so whole is 2 + 5 = 7; with fewer than 7 bytes the answer is MORE.
mqtt_decode_result mqtt_frame(const uint8_t *bytes, size_t len, uint32_t max_size, size_t *size) {
    if (len < 2) return MQTT_DECODE_MORE;
    // The reader is capped at the fixed header's largest size, so reading the length never looks
    // past it even when more bytes follow.
    mqtt_reader r = {bytes + 1,
                     bytes + (len < (size_t)FIXED_HEADER_MAX ? len : (size_t)FIXED_HEADER_MAX)};
    uint32_t remaining;
    mqtt_decode_result rc = mqtt_read_varint(&r, &remaining);
    // Running out of bytes inside the length is not yet an error here: more may arrive.
    if (rc == MQTT_DECODE_SHORT) return MQTT_DECODE_MORE;
    if (rc != MQTT_DECODE_OK) return rc;
    size_t whole = (size_t)(r.at - bytes) + remaining;
    // The size limit is checked before the whole body has arrived, so an oversized packet is
    // refused as soon as its length is known.
    if (max_size && whole > max_size) return MQTT_DECODE_TOO_LARGE;
    if (len < whole) return MQTT_DECODE_MORE;
    *size = whole;
    return MQTT_DECODE_OK;
}

// Each reason code a packet type has; a code not in its list is refused.
static bool reason_known(mqtt_packet_type type, uint8_t reason) {
    // Each list is a string literal, so sizeof counts its closing NUL too; the n - 1 below leaves
    // that out. Code 0 stays accepted only because it is written as each list's first byte.
    static const char connack[] = "\x00\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8c\x90\x95"
                                  "\x97\x99\x9a\x9b\x9c\x9d\x9f";
    static const char puback[] = "\x00\x10\x80\x83\x87\x90\x91\x97\x99";
    static const char suback[] = "\x00\x01\x02\x80\x83\x87\x8f\x91\x97\x9e\xa1\xa2";
    static const char disconnect[] = "\x00\x04\x80\x81\x82\x83\x87\x89\x8b\x8d\x8e\x8f\x90\x93"
                                     "\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa1\xa2";
    static const char auth[] = "\x00\x18\x19";
    // Any type not named earlier falls to the auth list; the callers here pass only CONNACK,
    // PUBACK, SUBACK, DISCONNECT and AUTH.
    const char *list = type == MQTT_CONNACK      ? connack
                       : type == MQTT_PUBACK     ? puback
                       : type == MQTT_SUBACK     ? suback
                       : type == MQTT_DISCONNECT ? disconnect
                                                 : auth;
    size_t n = type == MQTT_CONNACK      ? sizeof connack
               : type == MQTT_PUBACK     ? sizeof puback
               : type == MQTT_SUBACK     ? sizeof suback
               : type == MQTT_DISCONNECT ? sizeof disconnect
                                         : sizeof auth;
    return memchr(list, reason, n - 1) != nullptr;
}

// Checks only for wildcards; an empty name passes here, and each caller decides whether empty is
// allowed.
static bool topic_name_ok(std::string_view t) {
    return t.find_first_of("+#") == t.npos;
}

// Returns the first result that is not OK from the enclosing function; the do-while makes it one
// statement after an if.
#define READ(call)                                                                                 \
    do {                                                                                           \
        mqtt_decode_result rc_ = (call);                                                           \
        if (rc_ != MQTT_DECODE_OK) return rc_;                                                     \
    } while (0)

// Used once a packet's last field is read: any byte left is TRAILING.
static mqtt_decode_result ended(const mqtt_reader &r) {
    return mqtt_left(r) ? MQTT_DECODE_TRAILING : MQTT_DECODE_OK;
}

// The will's properties come before its topic and payload, in that order on the wire; its topic,
// unlike a PUBLISH's, may never be empty.
static mqtt_decode_result read_will(mqtt_reader *r, mqtt_packet *p) {
    READ(mqtt_read_properties(r, 0, &p->will_props));
    READ(mqtt_read_string(r, &p->will_topic));
    if (p->will_topic.empty() || !topic_name_ok(p->will_topic)) return MQTT_DECODE_BAD_TOPIC;
    return mqtt_read_binary(r, &p->will_payload);
}

// Fields are read before the flags are checked, so a short packet reports SHORT before a bad flag.
static mqtt_decode_result read_connect(mqtt_reader *r, mqtt_packet *p) {
    std::string_view name;
    uint8_t version, flags;
    READ(mqtt_read_string(r, &name));
    READ(mqtt_read_byte(r, &version));
    if (name != "MQTT" || version != PROTOCOL_VERSION) return MQTT_DECODE_BAD_FIELD;
    READ(mqtt_read_byte(r, &flags));
    READ(mqtt_read_u16(r, &p->keep_alive_s));
    // The connect flags bit by bit: 0x80 user, 0x40 password, 0x20 will retain, bits 3 and 4 will
    // QoS, 0x04 will, 0x02 clean start, 0x01 reserved and refused; 0xC2 is user, password and
    // clean start.
    p->has_user = flags & 0x80;
    p->has_password = flags & 0x40;
    p->will_retain = flags & 0x20;
    p->will_qos = flags >> 3 & 3;
    p->has_will = flags & 0x04;
    p->clean_start = flags & 0x02;
    if (flags & 0x01) return MQTT_DECODE_BAD_FIELD;
    if (p->will_qos == 3) return MQTT_DECODE_BAD_QOS;
    // Will QoS and will retain mean nothing without a will, so either one set alone is refused.
    if (!p->has_will && (p->will_qos || p->will_retain)) return MQTT_DECODE_BAD_FIELD;
    READ(mqtt_read_properties(r, MQTT_CONNECT, &p->props));
    // The payload is, in order: client id, the will if flagged, then user and password if flagged.
    READ(mqtt_read_string(r, &p->client_id));
    if (p->has_will) READ(read_will(r, p));
    if (p->has_user) READ(mqtt_read_string(r, &p->user));
    if (p->has_password) READ(mqtt_read_binary(r, &p->password));
    return ended(*r);
}

static mqtt_decode_result read_connack(mqtt_reader *r, mqtt_packet *p) {
    uint8_t flags;
    READ(mqtt_read_byte(r, &flags));
    READ(mqtt_read_byte(r, &p->reason));
    // Only bit 0 of the acknowledge flags may be set.
    if (flags & 0xFE) return MQTT_DECODE_BAD_FIELD;
    p->session_present = flags & 1;
    if (!reason_known(MQTT_CONNACK, p->reason)) return MQTT_DECODE_BAD_REASON;
    // A refusal has no session to resume.
    if (p->reason && p->session_present) return MQTT_DECODE_BAD_FIELD;
    READ(mqtt_read_properties(r, MQTT_CONNACK, &p->props));
    return ended(*r);
}

static mqtt_decode_result read_publish(mqtt_reader *r, uint8_t flags, mqtt_packet *p) {
    // The flags are the fixed header's low four bits: 0x0B is DUP, QoS 1, retain.
    p->dup = flags & 8;
    p->qos = flags >> 1 & 3;
    p->retain = flags & 1;
    if (p->qos == 3 || (p->qos == 0 && p->dup)) return MQTT_DECODE_BAD_QOS;
    READ(mqtt_read_string(r, &p->topic));
    if (!topic_name_ok(p->topic)) return MQTT_DECODE_BAD_TOPIC;
    // Only a PUBLISH at QoS 1 or 2 carries a packet identifier.
    if (p->qos) {
        READ(mqtt_read_u16(r, &p->packet_id));
        if (!p->packet_id) return MQTT_DECODE_BAD_PACKET_ID;
    }
    READ(mqtt_read_properties(r, MQTT_PUBLISH, &p->props));
    // Without a topic only an alias says where it goes.
    if (p->topic.empty() && !mqtt_has(p->props, MQTT_PROP_TOPIC_ALIAS))
        return MQTT_DECODE_BAD_TOPIC;
    // The payload is every byte left, possibly none; moving r to its end leaves nothing for a
    // trailing check.
    p->payload = std::string_view((const char *)r->at, mqtt_left(*r));
    r->at = r->end;
    return MQTT_DECODE_OK;
}

// PUBACK, DISCONNECT and AUTH may end early: without a reason code it is
// 0, without properties there are none.
static mqtt_decode_result read_reason_and_properties(mqtt_reader *r, mqtt_packet *p) {
    // A body that ends after the packet id (PUBACK), or one that is empty, leaves p->reason and
    // p->props as they were.
    if (mqtt_left(*r) == 0) return MQTT_DECODE_OK;
    READ(mqtt_read_byte(r, &p->reason));
    if (!reason_known(p->type, p->reason)) return MQTT_DECODE_BAD_REASON;
    if (mqtt_left(*r) == 0) return MQTT_DECODE_OK;
    READ(mqtt_read_properties(r, p->type, &p->props));
    return ended(*r);
}

static mqtt_decode_result read_puback(mqtt_reader *r, mqtt_packet *p) {
    READ(mqtt_read_u16(r, &p->packet_id));
    if (!p->packet_id) return MQTT_DECODE_BAD_PACKET_ID;
    return read_reason_and_properties(r, p);
}

static mqtt_decode_result read_subscribe(mqtt_reader *r, mqtt_packet *p) {
    READ(mqtt_read_u16(r, &p->packet_id));
    if (!p->packet_id) return MQTT_DECODE_BAD_PACKET_ID;
    READ(mqtt_read_properties(r, MQTT_SUBSCRIBE, &p->props));
    // Properties alone, with no filter after them, are refused as SHORT.
    if (mqtt_left(*r) == 0) return MQTT_DECODE_SHORT; // at least one filter
    while (mqtt_left(*r) > 0) {
        mqtt_subscription s;
        // Both the filter and its options byte are read before either is checked, so an entry cut
        // short reports SHORT first.
        READ(mqtt_read_string(r, &s.filter));
        READ(mqtt_read_byte(r, &s.options));
        if (s.filter.empty()) return MQTT_DECODE_BAD_TOPIC;
        if ((s.options & MQTT_SUB_QOS_MASK) == 3) return MQTT_DECODE_BAD_QOS;
        // Options 0x31 are QoS 1 with retain handling 3, refused; bits 6 and 7 are reserved.
        if (s.options & MQTT_SUB_RESERVED_MASK ||
            (s.options >> MQTT_SUB_RETAIN_HANDLING_SHIFT & 3) == 3)
            return MQTT_DECODE_BAD_FIELD;
        p->subscriptions.push_back(s);
    }
    return MQTT_DECODE_OK;
}

static mqtt_decode_result read_suback(mqtt_reader *r, mqtt_packet *p) {
    READ(mqtt_read_u16(r, &p->packet_id));
    if (!p->packet_id) return MQTT_DECODE_BAD_PACKET_ID;
    READ(mqtt_read_properties(r, MQTT_SUBACK, &p->props));
    if (mqtt_left(*r) == 0) return MQTT_DECODE_SHORT; // one reason per filter, one at least
    // The reason codes are every byte left, one per filter, each checked against the SUBACK list.
    p->suback_reasons = std::string_view((const char *)r->at, mqtt_left(*r));
    r->at = r->end;
    for (unsigned char c : p->suback_reasons)
        if (!reason_known(MQTT_SUBACK, c)) return MQTT_DECODE_BAD_REASON;
    return MQTT_DECODE_OK;
}

// The flags each type's fixed header must have: PUBLISH's are its own.
static uint8_t flags_of(mqtt_packet_type t) {
    // PUBLISH is left out: its flags carry DUP, QoS and retain, checked in read_publish.
    return t == MQTT_PUBREL || t == MQTT_SUBSCRIBE || t == MQTT_UNSUBSCRIBE ? 2 : 0;
}

// Whether a packet of type t is read from that side: only what this codec
// decodes, and only from the side that sends it.
static bool taken(mqtt_packet_type t, mqtt_side from) {
    // PUBREC, PUBREL, PUBCOMP, UNSUBSCRIBE and UNSUBACK fall to default and are refused from
    // either side.
    switch (t) {
    case MQTT_CONNACK:
    case MQTT_SUBACK:
    case MQTT_PINGRESP:
        return from == MQTT_FROM_SERVER;
    case MQTT_CONNECT:
    case MQTT_SUBSCRIBE:
    case MQTT_PINGREQ:
        return from == MQTT_FROM_CLIENT;
    case MQTT_PUBLISH:
    case MQTT_PUBACK:
    case MQTT_DISCONNECT:
    case MQTT_AUTH:
        return true;
    default:
        return false;
    }
}

// Reached only for types taken() accepted, so the default case sees just PINGREQ and PINGRESP.
static mqtt_decode_result read_body(mqtt_reader *r, uint8_t flags, mqtt_packet *p) {
    switch (p->type) {
    case MQTT_CONNECT:
        return read_connect(r, p);
    case MQTT_CONNACK:
        return read_connack(r, p);
    case MQTT_PUBLISH:
        return read_publish(r, flags, p);
    case MQTT_PUBACK:
        return read_puback(r, p);
    case MQTT_SUBSCRIBE:
        return read_subscribe(r, p);
    case MQTT_SUBACK:
        return read_suback(r, p);
    case MQTT_DISCONNECT:
    case MQTT_AUTH:
        return read_reason_and_properties(r, p);
    default:
        return ended(*r); // PINGREQ, PINGRESP: nothing after the header
    }
}

mqtt_decode_result mqtt_decode(const uint8_t *bytes, size_t len, mqtt_side from, mqtt_packet *p) {
    size_t size;
    mqtt_decode_result rc = mqtt_frame(bytes, len, 0, &size);
    // The caller hands over one whole packet, so a packet cut short is SHORT here rather than
    // MORE.
    if (rc != MQTT_DECODE_OK) return rc == MQTT_DECODE_MORE ? MQTT_DECODE_SHORT : rc;
    if (size != len) return MQTT_DECODE_TRAILING;
    uint8_t type = bytes[0] >> 4, flags = bytes[0] & 15;
    if (type == 0) return MQTT_DECODE_BAD_TYPE;
    p->type = (mqtt_packet_type)type;
    // The side is checked before the flags: a type this side never receives is NOT_TAKEN whatever
    // its flags.
    if (!taken(p->type, from)) return MQTT_DECODE_NOT_TAKEN;
    if (p->type != MQTT_PUBLISH && flags != flags_of(p->type)) return MQTT_DECODE_BAD_FLAGS;
    mqtt_reader r = {bytes + 1, bytes + len};
    uint32_t remaining;
    // Its result is not needed: mqtt_frame accepted the same length, and reading it again only
    // moves r past the fixed header.
    mqtt_read_varint(&r, &remaining); // read once already by mqtt_frame
    return read_body(&r, flags, p);
}

// Each result has its own text; the return after the switch is for a value outside the enum.
const char *mqtt_decode_text(mqtt_decode_result r) {
    switch (r) {
    case MQTT_DECODE_OK:
        return "no error";
    case MQTT_DECODE_MORE:
        return "the packet is not whole yet";
    case MQTT_DECODE_BAD_VARINT:
        return "a variable byte integer is malformed";
    case MQTT_DECODE_TOO_LARGE:
        return "the packet is larger than the Maximum Packet Size";
    case MQTT_DECODE_BAD_TYPE:
        return "the packet type is reserved";
    case MQTT_DECODE_NOT_TAKEN:
        return "a packet type a client does not receive";
    case MQTT_DECODE_BAD_FLAGS:
        return "the fixed header's flags are wrong for its type";
    case MQTT_DECODE_BAD_QOS:
        return "the QoS is malformed";
    case MQTT_DECODE_SHORT:
        return "a field goes past the packet's end";
    case MQTT_DECODE_TRAILING:
        return "bytes follow the packet's last field";
    case MQTT_DECODE_BAD_UTF8:
        return "a string is not valid UTF-8";
    case MQTT_DECODE_BAD_TOPIC:
        return "a topic name is empty or has a wildcard";
    case MQTT_DECODE_BAD_PROPERTY:
        return "a property identifier is unknown";
    case MQTT_DECODE_PROPERTY_PLACE:
        return "a property is not one of the packet's";
    case MQTT_DECODE_PROPERTY_TWICE:
        return "a property came twice";
    case MQTT_DECODE_PROPERTY_VALUE:
        return "a property's value is out of its range";
    case MQTT_DECODE_BAD_PACKET_ID:
        return "the packet identifier is 0";
    case MQTT_DECODE_BAD_REASON:
        return "a reason code is not one of the packet's";
    case MQTT_DECODE_BAD_FIELD:
        return "a reserved bit or a fixed field is wrong";
    }
    return "unknown error";
}
