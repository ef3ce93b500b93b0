// What the broker sends, handled: each packet decoded and checked against
// where the session is. Anything that breaks a rule ends the connection
// with a DISCONNECT naming the rule's kind, and is said.
#include "mqtt_session_io.h"
#include "mqtt_transport.h"

enum {
    READ_CHUNK = 65536,
    READS_PER_STEP = 16, // a broker that never stops sending leaves the caller's loop its turn
};

// Sends a DISCONNECT with reason (as much of it as the socket takes now)
// and ends the connection: the broker broke a rule.
static void broken(mqtt_session *s, uint8_t reason, const std::string &what) {
    mqtt_packet p;
    p.type = MQTT_DISCONNECT;
    p.reason = reason;
    s->out.erase(0, s->out_at);
    s->out_at = 0;
    if (mqtt_encode(p, 0, &s->out) == MQTT_ENCODE_OK)
        (void)mqtt_transport_write(s, s->out.data(), s->out.size());
    std::string kind = reason == 0x81   ? "it sent a malformed packet"
                       : reason == 0x95 ? "it sent a packet larger than the client takes"
                                        : "it broke the protocol";
    mqtt_session_finish(s, MQTT_END_BROKEN, reason, kind + " (" + what + ")");
}

// Protocol Error for a packet well formed but out of place (a type never
// sent to a client, a property repeated or out of its range), Malformed
// Packet for the rest.
static uint8_t reason_for(mqtt_decode_result r) {
    switch (r) {
    case MQTT_DECODE_TOO_LARGE:
        return 0x95;
    case MQTT_DECODE_NOT_TAKEN:
    case MQTT_DECODE_BAD_TYPE:
    case MQTT_DECODE_PROPERTY_TWICE:
    case MQTT_DECODE_PROPERTY_VALUE:
        return 0x82;
    default:
        return 0x81;
    }
}

static void accepted(mqtt_session *s, const mqtt_packet &p) {
    if (p.reason != 0) {
        std::string_view said = p.props.text[MQTT_PROP_REASON_STRING];
        mqtt_session_finish(s, MQTT_END_REFUSED, p.reason, std::string(said));
        return;
    }
    const mqtt_properties &props = p.props;
    if (mqtt_has(props, MQTT_PROP_RECEIVE_MAXIMUM))
        s->receive_maximum = (uint16_t)props.number[MQTT_PROP_RECEIVE_MAXIMUM];
    if (mqtt_has(props, MQTT_PROP_MAXIMUM_PACKET_SIZE))
        s->max_packet = props.number[MQTT_PROP_MAXIMUM_PACKET_SIZE];
    if (mqtt_has(props, MQTT_PROP_MAXIMUM_QOS))
        s->maximum_qos = (uint8_t)props.number[MQTT_PROP_MAXIMUM_QOS];
    if (mqtt_has(props, MQTT_PROP_RETAIN_AVAILABLE))
        s->retain_available = props.number[MQTT_PROP_RETAIN_AVAILABLE] != 0;
    if (mqtt_has(props, MQTT_PROP_SERVER_KEEP_ALIVE))
        s->keep_alive_s = (uint16_t)props.number[MQTT_PROP_SERVER_KEEP_ALIVE];
    s->state = MQTT_SESSION_UP;
    if (s->on.accepted) s->on.accepted(s->on.ctx, p);
}

static void message(mqtt_session *s, const mqtt_packet &p) {
    // No alias was allowed (Topic Alias Maximum 0), and the client
    // subscribes at QoS 1 at most.
    if (mqtt_has(p.props, MQTT_PROP_TOPIC_ALIAS)) return broken(s, 0x94, "a topic alias");
    if (p.qos > 1) return broken(s, 0x82, "a PUBLISH of QoS 2, above what was subscribed");
    if (p.qos == 1) {
        mqtt_packet ack;
        ack.type = MQTT_PUBACK;
        ack.packet_id = p.packet_id;
        (void)mqtt_encode(ack, 0, &s->out);
    }
    if (s->on.message) s->on.message(s->on.ctx, p);
}

// An acknowledgement of an id in flight; any other is a broker's mistake.
static void acknowledged(mqtt_session *s, const mqtt_packet &p) {
    if (!s->pending[p.packet_id])
        return broken(s, 0x82,
                      "an acknowledgement of packet " + std::to_string(p.packet_id) +
                          ", which is not in flight");
    s->pending[p.packet_id] = false;
    if (p.type == MQTT_PUBACK) {
        s->in_flight--;
        if (s->on.acked) s->on.acked(s->on.ctx, p.packet_id, p.reason);
        return;
    }
    if (p.suback_reasons.size() != 1) // the client subscribes one filter at a time
        return broken(s, 0x82, "a SUBACK with a reason code for each of several filters");
    if (s->on.subscribed) s->on.subscribed(s->on.ctx, p.packet_id, (uint8_t)p.suback_reasons[0]);
}

static void disconnected(mqtt_session *s, const mqtt_packet &p) {
    std::string_view said = p.props.text[MQTT_PROP_REASON_STRING];
    mqtt_session_finish(s, MQTT_END_DISCONNECTED, p.reason, std::string(said));
}

// Before the CONNACK a broker sends nothing else (AUTH only when asked
// for, which this client never does); after it, no second one.
static void handle(mqtt_session *s, const mqtt_packet &p) {
    bool waiting = s->state == MQTT_SESSION_CONNACK;
    if (p.type == MQTT_DISCONNECT) return disconnected(s, p);
    if (waiting != (p.type == MQTT_CONNACK) || p.type == MQTT_AUTH)
        return broken(s, 0x82, waiting ? "a packet before the CONNACK" : "an unexpected packet");
    switch (p.type) {
    case MQTT_CONNACK:
        return accepted(s, p);
    case MQTT_PUBLISH:
        return message(s, p);
    case MQTT_PUBACK:
    case MQTT_SUBACK:
        return acknowledged(s, p);
    case MQTT_PINGRESP:
        s->ping_sent_ms = 0;
        return;
    default:
        return broken(s, 0x82, "an unexpected packet");
    }
}

// Handles the whole packets in s->in; what is left is the start of one.
static void handle_whole_packets(mqtt_session *s) {
    size_t at = 0;
    while (s->state >= MQTT_SESSION_CONNACK) {
        const uint8_t *bytes = (const uint8_t *)s->in.data() + at;
        size_t size = 0;
        mqtt_decode_result rc = mqtt_frame(bytes, s->in.size() - at, s->connect.max_packet, &size);
        if (rc == MQTT_DECODE_MORE) break;
        mqtt_packet p;
        if (rc == MQTT_DECODE_OK) rc = mqtt_decode(bytes, size, MQTT_FROM_SERVER, &p);
        if (rc != MQTT_DECODE_OK) return broken(s, reason_for(rc), mqtt_decode_text(rc));
        handle(s, p);
        at += size;
    }
    if (s->state != MQTT_SESSION_IDLE) s->in.erase(0, at);
}

// Read through a buffer of its own: growing s->in by a chunk for each read
// would clear the chunk each time, the cost of every step. What TLS has
// decrypted already is read whatever the bound: no poll would say it is there.
void mqtt_session_read(mqtt_session *s) {
    static char chunk[READ_CHUNK];
    for (int reads = 0; s->state >= MQTT_SESSION_CONNACK; reads++) {
        if (reads >= READS_PER_STEP && !mqtt_transport_pending(s)) return;
        ssize_t n = mqtt_transport_read(s, chunk, sizeof chunk);
        if (n > 0) s->in.append(chunk, (size_t)n);
        if (n == -1) return;
        if (n == 0) {
            bool answered = s->state != MQTT_SESSION_CONNACK;
            return mqtt_session_finish(s, MQTT_END_LOST, 0,
                                       answered ? "it hung up" : "it hung up before it answered");
        }
        if (n == -2) return mqtt_session_finish(s, MQTT_END_LOST, 0, s->why);
        handle_whole_packets(s);
    }
}
