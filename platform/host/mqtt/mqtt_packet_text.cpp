/*
 * Renders a decoded packet as one line of text: the type's name, then name=value fields chosen by
 * the packet type, then its properties in braces from mqtt_properties_text. Numbers and flags go
 * through the unsigned overload of field and print in decimal. Strings and binary data go through
 * the string_view overload, which writes them with mqtt_hex, so bytes from the wire never appear
 * raw in the line.
 */
#include "mqtt_fields.h"

// Each field starts with a space so it can follow the type name or another field directly;
// field("qos", 1) gives " qos=1", and a bool prints as 0 or 1.
static std::string field(const char *name, unsigned long v) {
    return std::string(" ") + name + "=" + std::to_string(v);
}

static std::string field(const char *name, std::string_view v) {
    return std::string(" ") + name + "=" + mqtt_hex(v);
}

// User, password and the will's fields appear only when their has_ flag is set; the will's own
// properties follow them in braces.
static std::string connect_text(const mqtt_packet &p) {
    std::string s = field("client_id", p.client_id) + field("clean_start", p.clean_start) +
                    field("keep_alive_s", p.keep_alive_s);
    if (p.has_user) s += field("user", p.user);
    if (p.has_password) s += field("password", p.password);
    if (p.has_will)
        s += field("will_topic", p.will_topic) + field("will_payload", p.will_payload) +
             field("will_qos", p.will_qos) + field("will_retain", p.will_retain) +
             " will_props=" + mqtt_properties_text(p.will_props);
    return s;
}

std::string mqtt_packet_text(const mqtt_packet &p) {
    static const char *const names[] = {"RESERVED",  "CONNECT",  "CONNACK",     "PUBLISH",
                                        "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                        "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                        "PINGREQ",   "PINGRESP", "DISCONNECT",  "AUTH"};
    // The mask keeps the index among the sixteen names whatever p.type holds, but the switch uses
    // the unmasked type, so 16 prints "RESERVED" and falls to default.
    std::string s = names[p.type & 15];
    switch (p.type) {
    case MQTT_CONNECT:
        s += connect_text(p);
        break;
    case MQTT_CONNACK:
        s += field("session_present", p.session_present) + field("reason", p.reason);
        break;
    case MQTT_PUBLISH:
        s += field("dup", p.dup) + field("qos", p.qos) + field("retain", p.retain) +
             field("topic", p.topic) + field("packet_id", p.packet_id) +
             field("payload", p.payload);
        break;
    case MQTT_PUBACK:
        s += field("packet_id", p.packet_id) + field("reason", p.reason);
        break;
    case MQTT_SUBSCRIBE:
        s += field("packet_id", p.packet_id);
        for (const mqtt_subscription &f : p.subscriptions)
            s += field("filter", f.filter) + field("options", f.options);
        break;
    case MQTT_SUBACK:
        s += field("packet_id", p.packet_id) + field("reasons", p.suback_reasons);
        break;
    case MQTT_DISCONNECT:
    case MQTT_AUTH:
        s += field("reason", p.reason);
        break;
    // Types with no case here, such as PUBREC, UNSUBSCRIBE or PINGREQ, print only their name.
    default:
        break;
    }
    // Only the two pings print no props block; every other type gets one, "{}" when it holds
    // nothing.
    if (p.type != MQTT_PINGREQ && p.type != MQTT_PINGRESP)
        s += " props=" + mqtt_properties_text(p.props);
    return s;
}
