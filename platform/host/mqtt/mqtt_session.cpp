// The session's states and the packets that move it: connecting, the
// CONNECT and its CONNACK, publications and their acknowledgements, the
// keep alive, and the end of the connection, said once.
#include "mqtt_session.h"
#include "mqtt_options.h"
#include "mqtt_session_io.h"
#include "mqtt_transport.h"

#include <time.h>

enum : uint64_t {
    CONNECT_TIMEOUT_MS = 30000, // the socket, TLS and the CONNACK, all of it
};
enum { PACKET_IDS = 65536 };

uint64_t mqtt_now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

void mqtt_session_close(mqtt_session *s) {
    mqtt_transport_close(s);
    s->state = MQTT_SESSION_IDLE;
    s->in.clear();
    s->out.clear();
    s->out_at = 0;
    s->in_flight = 0;
    s->pending.assign(PACKET_IDS, false);
}

void mqtt_session_finish(mqtt_session *s, mqtt_end end, uint8_t reason, const std::string &why) {
    if (s->state == MQTT_SESSION_IDLE) return;
    mqtt_session_close(s);
    s->end = end;
    s->end_reason = reason;
    s->why = why;
}

bool mqtt_session_start(mqtt_session *s, const mqtt_options *where,
                        const mqtt_connect_options &connect, const mqtt_callbacks &on) {
    mqtt_session_close(s);
    s->where = where;
    s->connect = connect;
    s->on = on;
    s->end = MQTT_END_NONE;
    s->why.clear();
    s->receive_maximum = 65535;
    s->max_packet = 0;
    s->maximum_qos = 2;
    s->retain_available = true;
    s->keep_alive_s = connect.keep_alive_s;
    s->started_ms = s->last_sent_ms = mqtt_now_ms();
    s->ping_sent_ms = 0;
    s->state = MQTT_SESSION_CONNECTING;
    if (mqtt_transport_open(s) == MQTT_IO_FAILED) {
        mqtt_session_finish(s, MQTT_END_UNREACHED, 0, s->why);
        return false;
    }
    return true;
}

int mqtt_session_fd(const mqtt_session *s) {
    return s->fd;
}

bool mqtt_session_want_write(const mqtt_session *s) {
    if (s->state == MQTT_SESSION_IDLE) return false;
    if (s->state == MQTT_SESSION_CONNECTING) return true;
    return s->tls_wants_write || s->out_at < s->out.size();
}

uint64_t mqtt_session_due_ms(const mqtt_session *s) {
    if (s->state == MQTT_SESSION_IDLE) return 0;
    if (s->state != MQTT_SESSION_UP && s->state != MQTT_SESSION_LEAVING)
        return s->started_ms + CONNECT_TIMEOUT_MS;
    if (!s->keep_alive_s) return 0;
    uint64_t period = (uint64_t)s->keep_alive_s * 1000;
    return s->ping_sent_ms ? s->ping_sent_ms + period : s->last_sent_ms + period;
}

// The CONNECT, with what the options ask for: a clean start (the bridge
// keeps no state across connections), no topic aliases (each PUBLISH names
// its topic: nothing to track, nothing a broker can get wrong).
static void send_connect(mqtt_session *s) {
    const mqtt_connect_options &c = s->connect;
    mqtt_packet p;
    p.type = MQTT_CONNECT;
    p.client_id = c.client_id;
    p.clean_start = true;
    p.keep_alive_s = c.keep_alive_s;
    if (s->where->user) {
        p.has_user = true;
        p.user = s->where->user;
    }
    if (s->where->password) {
        p.has_password = true;
        p.password = s->where->password;
    }
    if (c.has_will) {
        p.has_will = true;
        p.will_topic = c.will_topic;
        p.will_payload = c.will_payload;
        p.will_qos = c.will_qos;
        p.will_retain = c.will_retain;
    }
    if (c.max_packet) mqtt_set_number(&p.props, MQTT_PROP_MAXIMUM_PACKET_SIZE, c.max_packet);
    if (c.receive_maximum) mqtt_set_number(&p.props, MQTT_PROP_RECEIVE_MAXIMUM, c.receive_maximum);
    mqtt_set_number(&p.props, MQTT_PROP_TOPIC_ALIAS_MAXIMUM, 0);
    // Reason strings and user properties on any packet: the broker's words
    // for a refusal are worth their bytes.
    mqtt_set_number(&p.props, MQTT_PROP_REQUEST_PROBLEM_INFO, 1);
    mqtt_encode_result rc = mqtt_encode(p, 0, &s->out);
    if (rc != MQTT_ENCODE_OK)
        mqtt_session_finish(s, MQTT_END_UNREACHED, 0,
                            std::string("cannot write the CONNECT: ") + mqtt_encode_text(rc));
    s->state = MQTT_SESSION_CONNACK;
}

// Connecting: the socket, TLS, then the CONNECT.
static void step_connecting(mqtt_session *s) {
    mqtt_io rc = mqtt_transport_connect(s);
    if (rc == MQTT_IO_FAILED) {
        mqtt_session_finish(s, MQTT_END_UNREACHED, 0, s->why);
    } else if (rc == MQTT_IO_DONE) {
        send_connect(s);
    }
}

// Pings when nothing was sent for the keep alive; a ping not answered
// within it ends the connection.
static void keep_alive(mqtt_session *s, uint64_t now) {
    if (s->state == MQTT_SESSION_CONNACK || s->state == MQTT_SESSION_HANDSHAKE ||
        s->state == MQTT_SESSION_CONNECTING) {
        if (now >= s->started_ms + CONNECT_TIMEOUT_MS)
            mqtt_session_finish(
                s, s->state == MQTT_SESSION_CONNACK ? MQTT_END_LOST : MQTT_END_UNREACHED, 0,
                "it did not answer within " + std::to_string(CONNECT_TIMEOUT_MS / 1000) + " s");
        return;
    }
    if (s->state != MQTT_SESSION_UP || !s->keep_alive_s) return;
    uint64_t period = (uint64_t)s->keep_alive_s * 1000;
    if (s->ping_sent_ms && now >= s->ping_sent_ms + period) {
        mqtt_session_finish(s, MQTT_END_LOST, 0,
                            "it did not answer a ping within " + std::to_string(s->keep_alive_s) +
                                " s");
    } else if (!s->ping_sent_ms && now >= s->last_sent_ms + period) {
        mqtt_packet ping;
        ping.type = MQTT_PINGREQ;
        (void)mqtt_encode(ping, 0, &s->out);
        s->ping_sent_ms = now;
    }
}

void mqtt_session_step(mqtt_session *s) {
    bool was_open = s->state != MQTT_SESSION_IDLE;
    if (s->state == MQTT_SESSION_CONNECTING || s->state == MQTT_SESSION_HANDSHAKE)
        step_connecting(s);
    if (s->state >= MQTT_SESSION_CONNACK) mqtt_session_read(s);
    if (s->state != MQTT_SESSION_IDLE) keep_alive(s, mqtt_now_ms());
    if (s->state >= MQTT_SESSION_CONNACK) mqtt_session_flush(s);
    if (was_open && s->state == MQTT_SESSION_IDLE && s->on.ended) s->on.ended(s->on.ctx);
}

void mqtt_session_leave(mqtt_session *s, uint8_t reason) {
    if (s->state == MQTT_SESSION_IDLE) return;
    if (s->state != MQTT_SESSION_UP) {
        mqtt_session_finish(s, MQTT_END_LEFT, reason, "it was left");
        if (s->on.ended) s->on.ended(s->on.ctx);
        return;
    }
    mqtt_packet p;
    p.type = MQTT_DISCONNECT;
    p.reason = reason;
    (void)mqtt_encode(p, 0, &s->out);
    s->state = MQTT_SESSION_LEAVING;
    mqtt_session_flush(s);
    if (s->state == MQTT_SESSION_IDLE && s->on.ended) s->on.ended(s->on.ctx);
}

// Text from the broker in a line of ours: printable, and not too long.
static std::string printable(std::string_view text) {
    std::string s(text.substr(0, 200));
    for (char &c : s)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return s;
}

std::string mqtt_session_why(const mqtt_session *s) {
    switch (s->end) {
    case MQTT_END_REFUSED:
    case MQTT_END_DISCONNECTED: {
        mqtt_packet_type in = s->end == MQTT_END_REFUSED ? MQTT_CONNACK : MQTT_DISCONNECT;
        std::string said = mqtt_reason_name(in, s->end_reason);
        said += " (reason code " + std::to_string(s->end_reason) + ")";
        return s->why.empty() ? said : said + ": " + printable(s->why);
    }
    default:
        return s->why;
    }
}
