// What the client sends: publications and subscriptions queued with a
// packet id of their own, and the queue written as the socket takes it.
#include "mqtt_session_io.h"
#include "mqtt_transport.h"

enum : size_t { COMPACT_AT = 1 << 20 }; // written bytes kept before the queue is moved down

// A packet id not in flight: the one after the last given, wrapping past
// 0, which is no id. 0 when every id is taken.
static uint16_t free_id(mqtt_session *s) {
    for (int tries = 0; tries < 65535; tries++) {
        s->last_id = (uint16_t)(s->last_id + 1);
        if (s->last_id && !s->pending[s->last_id]) return s->last_id;
    }
    return 0;
}

static mqtt_send_result queued(mqtt_encode_result rc) {
    if (rc == MQTT_ENCODE_OK) return MQTT_SENT;
    return rc == MQTT_ENCODE_TOO_LARGE ? MQTT_SEND_TOO_LARGE : MQTT_SEND_INVALID;
}

bool mqtt_session_can_publish(const mqtt_session *s) {
    return s->state == MQTT_SESSION_UP && s->in_flight < s->receive_maximum;
}

mqtt_send_result mqtt_session_publish(mqtt_session *s, mqtt_packet *p, uint16_t *packet_id) {
    *packet_id = 0;
    if (s->state != MQTT_SESSION_UP) return MQTT_SEND_DOWN;
    if (p->qos > s->maximum_qos) p->qos = s->maximum_qos;
    if (!s->retain_available) p->retain = false;
    p->packet_id = 0;
    if (p->qos) {
        if (s->in_flight >= s->receive_maximum) return MQTT_SEND_FULL;
        if (!(p->packet_id = free_id(s))) return MQTT_SEND_FULL;
    }
    mqtt_send_result rc = queued(mqtt_encode(*p, s->max_packet, &s->out));
    if (rc == MQTT_SENT && p->qos) {
        s->pending[p->packet_id] = true;
        s->in_flight++;
        *packet_id = p->packet_id;
    }
    return rc;
}

mqtt_send_result mqtt_session_subscribe(mqtt_session *s, std::string_view filter, uint8_t options,
                                        uint16_t *packet_id) {
    *packet_id = 0;
    if (s->state != MQTT_SESSION_UP) return MQTT_SEND_DOWN;
    mqtt_packet p;
    p.type = MQTT_SUBSCRIBE;
    if (!(p.packet_id = free_id(s))) return MQTT_SEND_FULL;
    p.subscriptions.push_back({filter, options});
    mqtt_send_result rc = queued(mqtt_encode(p, s->max_packet, &s->out));
    if (rc == MQTT_SENT) {
        s->pending[p.packet_id] = true;
        *packet_id = p.packet_id;
    }
    return rc;
}

void mqtt_session_flush(mqtt_session *s) {
    while (s->state >= MQTT_SESSION_CONNACK && s->out_at < s->out.size()) {
        ssize_t n = mqtt_transport_write(s, s->out.data() + s->out_at, s->out.size() - s->out_at);
        if (n < 0) return mqtt_session_finish(s, MQTT_END_LOST, 0, s->why);
        if (n == 0) break;
        s->out_at += (size_t)n;
        s->last_sent_ms = mqtt_now_ms();
    }
    if (s->out_at == s->out.size()) {
        s->out.clear();
        s->out_at = 0;
        if (s->state == MQTT_SESSION_LEAVING)
            mqtt_session_finish(s, MQTT_END_LEFT, 0, "it was left");
    } else if (s->out_at >= COMPACT_AT) {
        s->out.erase(0, s->out_at);
        s->out_at = 0;
    }
}
