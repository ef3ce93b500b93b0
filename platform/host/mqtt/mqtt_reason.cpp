/*
 * Maps an MQTT 5 reason code byte to its name for lines about how a connection ended. Only 0x00
 * depends on the packet it came in; every other listed code has one name wherever it appears. Any
 * code not listed gets one fixed fallback phrase, so the result is never null and always a string
 * literal that the caller keeps without copying or freeing.
 */
#include "mqtt_codec.h"

// The reason codes' names as MQTT 5 gives them, which brokers and their
// logs use too; 0x00, 0x01 and
// 0x02 name what they mean in the packet they come in.
const char *mqtt_reason_name(mqtt_packet_type in, uint8_t reason) {
    switch (reason) {
    // The same code means a normal end in a DISCONNECT and a grant of QoS 0 in a SUBACK; in any
    // other packet, such as a CONNACK or PUBACK, it reads "Success".
    case 0x00:
        return in == MQTT_DISCONNECT ? "Normal disconnection"
               : in == MQTT_SUBACK   ? "Granted QoS 0"
                                     : "Success";
    case 0x01:
        return "Granted QoS 1";
    case 0x02:
        return "Granted QoS 2";
    case 0x04:
        return "Disconnect with Will Message";
    case 0x10:
        return "No matching subscribers";
    case 0x11:
        return "No subscription existed";
    case 0x18:
        return "Continue authentication";
    case 0x19:
        return "Re-authenticate";
    case 0x80:
        return "Unspecified error";
    case 0x81:
        return "Malformed Packet";
    case 0x82:
        return "Protocol Error";
    case 0x83:
        return "Implementation specific error";
    case 0x84:
        return "Unsupported Protocol Version";
    case 0x85:
        return "Client Identifier not valid";
    case 0x86:
        return "Bad User Name or Password";
    case 0x87:
        return "Not authorized";
    case 0x88:
        return "Server unavailable";
    case 0x89:
        return "Server busy";
    case 0x8A:
        return "Banned";
    case 0x8B:
        return "Server shutting down";
    case 0x8C:
        return "Bad authentication method";
    case 0x8D:
        return "Keep Alive timeout";
    case 0x8E:
        return "Session taken over";
    case 0x8F:
        return "Topic Filter invalid";
    case 0x90:
        return "Topic Name invalid";
    case 0x91:
        return "Packet Identifier in use";
    case 0x92:
        return "Packet Identifier not found";
    case 0x93:
        return "Receive Maximum exceeded";
    case 0x94:
        return "Topic Alias invalid";
    case 0x95:
        return "Packet too large";
    case 0x96:
        return "Message rate too high";
    case 0x97:
        return "Quota exceeded";
    case 0x98:
        return "Administrative action";
    case 0x99:
        return "Payload format invalid";
    case 0x9A:
        return "Retain not supported";
    case 0x9B:
        return "QoS not supported";
    case 0x9C:
        return "Use another server";
    case 0x9D:
        return "Server moved";
    case 0x9E:
        return "Shared Subscriptions not supported";
    case 0x9F:
        return "Connection rate exceeded";
    case 0xA0:
        return "Maximum connect time";
    case 0xA1:
        return "Subscription Identifiers not supported";
    case 0xA2:
        return "Wildcard Subscriptions not supported";
    // Every byte without a case lands here, e.g. 0x03 or 0xA3; unlike the names above, this phrase
    // starts in lower case with an article.
    default:
        return "an unknown reason code";
    }
}
