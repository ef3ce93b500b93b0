// The MQTT 5 client: one session of our own (mqtt_session.h) driven from
// the main thread, a step at a time, so that every wait has a deadline of
// ours and nothing else runs meanwhile.
#include "fleet.h"
#include "mqtt_options.h"
#include "mqtt_session.h"
#include "tick.h"

#include <map>
#include <poll.h>
#include <stdio.h>
#include <string.h>

enum { KEEPALIVE_S = 30, STEP_MS = 100, SUB_QOS1 = 1, LEAVE_MS = 1000 };

static mqtt_session session;
static message_handler message_to;
static refusal_handler refusal_to;
static bool accepted;                      // the broker's CONNACK took the connection
static uint16_t sub_id;                    // the subscription waited for
static int sub_granted = -1;               // its reason code, -1 until it comes
static std::map<int, std::string> unacked; // requests in flight: packet id -> device
static std::string broker_name;            // for what is said

static void on_accepted(void *, const mqtt_packet &) {
    accepted = true;
}

static void on_subscribed(void *, uint16_t id, uint8_t reason) {
    if (id == sub_id) sub_granted = reason;
}

// A request's acknowledgement: a reason of 0x80 or more is the broker's
// refusal (its access control, say), given as the device's answer.
static void on_acked(void *, uint16_t id, uint8_t reason) {
    auto it = unacked.find(id);
    if (it == unacked.end()) return;
    if (reason >= 0x80) refusal_to(it->second, mqtt_reason_name(MQTT_PUBACK, reason));
    unacked.erase(it);
}

static void on_message(void *, const mqtt_packet &p) {
    std::string topic(p.topic);
    std::string_view corr = p.props.text[MQTT_PROP_CORRELATION_DATA];
    bool has_corr = mqtt_has(p.props, MQTT_PROP_CORRELATION_DATA);
    message_to(topic.c_str(), p.payload.data(), p.payload.size(), has_corr ? corr.data() : nullptr,
               corr.size());
}

// Why the connection went: the broker's DISCONNECT, or what ended it.
static std::string lost_reason(void) {
    if (session.end == MQTT_END_DISCONNECTED)
        return "it disconnected busfleet: " + mqtt_session_why(&session);
    return mqtt_session_why(&session);
}

// One wait for the socket, at most wait_ms and never past the session's
// own deadline, then one step.
static void turn(long long wait_ms) {
    struct pollfd p = {mqtt_session_fd(&session), POLLIN, 0};
    if (mqtt_session_want_write(&session)) p.events |= POLLOUT;
    uint64_t due = mqtt_session_due_ms(&session), now = mqtt_now_ms();
    long long left = due <= now ? 0 : (long long)(due - now);
    if (due && left < wait_ms) wait_ms = left;
    if (p.fd >= 0) poll(&p, 1, (int)wait_ms);
    mqtt_session_step(&session);
}

// Serves the connection until until_ms or until done() holds: 0, or -1
// when the connection went (why in *why).
static int serve(long long until_ms, bool (*done)(void), std::string *why) {
    for (;;) {
        if (done && done()) return 0;
        if (session.state == MQTT_SESSION_IDLE) {
            *why = lost_reason();
            return -1;
        }
        long long left = until_ms - (long long)get_tick_count(1);
        if (left <= 0) return 0;
        turn(left < (long long)STEP_MS ? left : (long long)STEP_MS);
    }
}

static bool answered(void) {
    return accepted || session.state == MQTT_SESSION_IDLE;
}

// Connecting does not wait for the socket: all of it, the TLS handshake
// too, is within the deadline.
int client_connect(const mqtt_options *o, const char *client_id, int timeout_ms,
                   message_handler on_message_to, refusal_handler on_refusal) {
    message_to = on_message_to;
    refusal_to = on_refusal;
    broker_name = mqtt_where(o);
    mqtt_connect_options c;
    c.client_id = client_id;
    c.keep_alive_s = KEEPALIVE_S;
    mqtt_callbacks on = {nullptr, on_accepted, on_message, on_acked, on_subscribed, nullptr};
    long long until = (long long)get_tick_count(1) + timeout_ms;
    if (mqtt_session_start(&session, o, c, on)) {
        while (!answered() && (long long)get_tick_count(1) < until)
            turn(until - (long long)get_tick_count(1));
    }
    if (session.end == MQTT_END_REFUSED) {
        fprintf(stderr, "busfleet: the broker at %s refused the connection: %s\n",
                broker_name.c_str(), mqtt_session_why(&session).c_str());
        return -1;
    }
    // Accepted and gone at once: said by the first step that needs it.
    if (!accepted && session.state == MQTT_SESSION_IDLE) {
        fprintf(stderr, "busfleet: %s at %s: %s\n",
                mqtt_tls(o) ? "no TLS connection to the broker" : "cannot reach the broker",
                broker_name.c_str(), mqtt_session_why(&session).c_str());
        return -1;
    }
    if (!accepted) {
        fprintf(stderr, "busfleet: the broker at %s did not take the connection within %d ms\n",
                broker_name.c_str(), timeout_ms);
        return -1;
    }
    return 0;
}

static bool granted(void) {
    return sub_granted >= 0;
}

static int lost(const std::string &why) {
    fprintf(stderr, "busfleet: lost the broker at %s: %s\n", broker_name.c_str(), why.c_str());
    return -1;
}

int client_subscribe(const char *topic, int timeout_ms) {
    sub_granted = -1;
    std::string why;
    mqtt_send_result rc = mqtt_session_subscribe(&session, topic, SUB_QOS1, &sub_id);
    if (rc == MQTT_SEND_DOWN) return lost(lost_reason());
    if (rc != MQTT_SENT) {
        fprintf(stderr, "busfleet: cannot subscribe to %s: the broker would refuse it\n", topic);
        return -1;
    }
    if (serve((long long)get_tick_count(1) + timeout_ms, granted, &why) < 0) return lost(why);
    if (sub_granted < 0 || sub_granted >= 0x80) {
        fprintf(stderr, "busfleet: the broker at %s did not grant the subscription to %s: %s\n",
                broker_name.c_str(), topic,
                sub_granted < 0 ? "no answer"
                                : mqtt_reason_name(MQTT_SUBACK, (uint8_t)sub_granted));
        return -1;
    }
    return 0;
}

static bool window_open(void) {
    return mqtt_session_can_publish(&session);
}

// A request waits while the broker's Receive Maximum is reached: its
// acknowledgements come meanwhile.
int client_request(const std::string &device, const std::string &topic, const std::string &json,
                   const std::string &response) {
    std::string why;
    if (serve((long long)get_tick_count(1) + KEEPALIVE_S * 1000, window_open, &why) < 0)
        return lost(why);
    mqtt_packet p;
    p.type = MQTT_PUBLISH;
    p.qos = 1;
    p.topic = topic;
    p.payload = json;
    mqtt_set_text(&p.props, MQTT_PROP_RESPONSE_TOPIC, response);
    mqtt_set_text(&p.props, MQTT_PROP_CORRELATION_DATA, device);
    uint16_t id = 0;
    mqtt_send_result rc = mqtt_session_publish(&session, &p, &id);
    if (rc != MQTT_SENT) {
        const char *said = rc == MQTT_SEND_TOO_LARGE ? "larger than the broker takes"
                           : rc == MQTT_SEND_FULL    ? "too many requests in flight"
                           : rc == MQTT_SEND_DOWN    ? "not connected"
                                                     : "a topic or field the broker would refuse";
        fprintf(stderr, "busfleet: cannot publish to %s: %s\n", topic.c_str(), said);
        return -1;
    }
    if (id) unacked[id] = device;
    mqtt_session_flush(&session);
    return 0;
}

int client_run(long long until_ms, bool (*done)(void)) {
    std::string why;
    if (serve(until_ms, done, &why) == 0) return 0;
    return lost(why);
}

static bool left(void) {
    return session.state == MQTT_SESSION_IDLE;
}

void client_close(void) {
    std::string why;
    mqtt_session_leave(&session, 0x00);
    serve((long long)get_tick_count(1) + LEAVE_MS, left, &why);
    mqtt_session_close(&session);
}
