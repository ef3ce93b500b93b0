// The broker side: one MQTT 5 session of our own (mqtt_session.h), kept
// connected by connection.cpp and served from the bus's loop on the main
// thread. Every line from the bus goes into the outbox (outbox.h: a queue
// in memory bounded in lines and bytes, or the spool on disk) and is
// published from it, in order, while the session's window of
// unacknowledged publications has room; it leaves the outbox on the
// broker's PUBACK. The bus never waits for the broker: a full outbox drops
// the oldest lines and counts them. The bridge's own publications (the
// status, the count of lines dropped, answers to requests) go before the
// lines.
#include "bridge.h"
#include "line_number.h"
#include "mqtt_options.h"
#include "mqtt_session.h"
#include "outbox.h"

#include <deque>
#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

enum { IN_FLIGHT_MAX = 64, KEEPALIVE_S = 30, PACKET_IDS = 65536 };

// An answer to a request, from the thread that carries requests out.
struct answer {
    std::string topic, corr, json;
};

static std::string prefix;
static bool requests;   // --allow-requests: the request topic is subscribed
static long max_packet; // the largest packet the broker may send the bridge
static bool connected;  // accepted, and not ended since
static bool status_due; // status_now is to be published
static unsigned long long dropped, dropped_said; // lines lost; the count last published
static std::string status_now = "online";
// Which packet ids in flight are lines (the others are the bridge's own).
static std::vector<bool> line_in_flight(PACKET_IDS);
static unsigned lines_in_flight;
static bool too_large_said;
// Answers handed over by the request worker, and the eventfd that wakes
// the loop for them.
static std::mutex answers_lock;
static std::deque<answer> answers;
static int answers_fd = -1;

const char *broker_prefix(void) {
    return prefix.c_str();
}

// A line of the bus acknowledged by the broker under packet_id: it leaves
// the outbox, and the bridge's hands. reason >= 0x80: the broker refused it
// (its access control), and it is counted as dropped.
static void line_acknowledged(uint16_t packet_id, uint8_t reason) {
    line_in_flight[packet_id] = false;
    lines_in_flight--;
    outbox_acked(packet_id);
    if (reason >= 0x80) dropped++;
}

// Whether one more QoS 1 publication may go now.
static bool window_open(void) {
    mqtt_session *s = connection_session();
    return connected && s->in_flight < IN_FLIGHT_MAX && mqtt_session_can_publish(s);
}

static mqtt_send_result publish(const std::string &topic, std::string_view payload, bool retain,
                                const std::string *corr, uint16_t *id) {
    mqtt_packet p;
    p.type = MQTT_PUBLISH;
    p.qos = 1;
    p.retain = retain;
    p.topic = topic;
    p.payload = payload;
    if (corr && !corr->empty()) mqtt_set_text(&p.props, MQTT_PROP_CORRELATION_DATA, *corr);
    return mqtt_session_publish(connection_session(), &p, id);
}

// The line the outbox handed over last, its buffers kept from line to line.
static std::string out_topic, out_line;

// Publishes the next line of the outbox: false when none can go now. The
// window has room (window_open), so the session takes it unless the broker
// would refuse it whatever: larger than its Maximum Packet Size, or a topic
// it would refuse; that line leaves, counted and said once.
static bool publish_next_line(void) {
    uint64_t line_id;
    if (!outbox_next(&out_topic, &out_line, &line_id)) return false; // none, or the spool unread
    uint16_t id;
    mqtt_send_result rc = publish(out_topic, out_line, false, nullptr, &id);
    if (rc == MQTT_SENT && id) {
        outbox_sent(line_id, id);
        line_in_flight[id] = true;
        lines_in_flight++;
        return true;
    }
    if (rc == MQTT_SENT) { // QoS 0 (the broker's Maximum QoS): no PUBACK to wait for
        outbox_leave(line_id);
        return true;
    }
    if (rc == MQTT_SEND_FULL || rc == MQTT_SEND_DOWN) {
        // Not after window_open; were it so, a spooled line goes again after
        // the next rewind, one from memory is lost, counted.
        if (!outbox_spooled()) dropped++;
        return false;
    }
    outbox_leave(line_id);
    dropped++;
    if (!too_large_said)
        fprintf(stderr, "busbridge: a line the broker would refuse (%s) is dropped\n",
                rc == MQTT_SEND_TOO_LARGE ? "larger than its Maximum Packet Size"
                                          : "a topic it would refuse");
    too_large_said = true;
    return true;
}

// The bridge's own publications first, then the outbox's lines, while the
// window has room.
static void send_waiting(void) {
    uint16_t id;
    if (!connected) return;
    if (status_due && window_open()) {
        if (publish(prefix + "/status", status_now, true, nullptr, &id) != MQTT_SEND_FULL)
            status_due = false;
    }
    if (dropped != dropped_said && window_open()) {
        char text[64];
        int n =
            snprintf(text, sizeof text, "{\"dropped\":%llu,\"boot\":\"%s\"}", dropped, line_boot());
        if (publish(prefix + "/dropped", std::string_view(text, (size_t)n), true, nullptr, &id) ==
            MQTT_SENT)
            dropped_said = dropped;
    }
    for (;;) {
        std::lock_guard<std::mutex> hold(answers_lock);
        if (answers.empty() || !window_open()) break;
        const answer &a = answers.front();
        publish(a.topic, a.json, false, &a.corr, &id);
        answers.pop_front();
    }
    while (outbox_ready() && window_open() && publish_next_line()) {
    }
}

// Retained requests are never carried out: the broker is asked not to send
// what it retains (Retain Handling 2) and to keep the retain flag of what it
// passes on as published, so that a retained request published while the
// bridge is subscribed is told from the others and refused (on_message).
enum : uint8_t {
    REQUEST_SUBSCRIPTION = 1 | MQTT_SUB_RETAIN_AS_PUBLISHED | 2 << MQTT_SUB_RETAIN_HANDLING_SHIFT
};

static void say_connected(void) {
    fprintf(stderr, "busbridge: connected to the broker\n");
}

static void on_accepted(void *, const mqtt_packet &) {
    connected = true;
    status_due = true;
    // What the last connection left unacknowledged goes again first.
    outbox_rewind();
    // Without --allow-requests the request topic is not subscribed: no
    // request reaches the bridge, whatever the broker lets others publish.
    uint16_t id;
    if (requests)
        mqtt_session_subscribe(connection_session(), prefix + "/request", REQUEST_SUBSCRIPTION,
                               &id);
    else
        say_connected();
    send_waiting();
}

// Said once the request topic is subscribed too: a request sent after this
// line is read.
static void on_subscribed(void *, uint16_t, uint8_t reason) {
    if (reason >= 0x80)
        fprintf(stderr, "busbridge: the broker refused the subscription to %s/request: %s\n",
                prefix.c_str(), mqtt_reason_name(MQTT_SUBACK, reason));
    say_connected();
}

// The lines in flight went with the connection. The spool still holds
// them and sends them again on the next (outbox_rewind); the memory queue
// let them go, so they are counted as dropped, as the broker may not have
// them.
static void on_ended(void *) {
    connected = false;
    if (!outbox_spooled()) dropped += lines_in_flight;
    lines_in_flight = 0;
    line_in_flight.assign(PACKET_IDS, false);
}

static void on_acked(void *, uint16_t id, uint8_t reason) {
    if (line_in_flight[id]) line_acknowledged(id, reason);
}

// Text from the broker in a line of ours: printable, and not too long.
static std::string printable(std::string_view text) {
    std::string s(text.substr(0, 200));
    for (char &c : s)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return s;
}

// Why a message from the broker is not taken as a request, or null. Each is
// checked before any of it is copied.
static const char *not_a_request(const mqtt_packet &m, const std::string *response) {
    if (!requests) return "requests are not subscribed (--allow-requests)";
    if (prefix + "/request" != m.topic) return "it came on a topic the bridge did not subscribe";
    if (m.retain) return "it is retained, and a retained request is never carried out";
    if ((long)m.payload.size() > max_packet) return "it is larger than --max-packet";
    return response ? response_topic_refusal(response->c_str()) : nullptr;
}

static void on_message(void *, const mqtt_packet &m) {
    bool has_response = mqtt_has(m.props, MQTT_PROP_RESPONSE_TOPIC);
    std::string response(m.props.text[MQTT_PROP_RESPONSE_TOPIC]);
    if (const char *why = not_a_request(m, has_response ? &response : nullptr)) {
        // Said, not answered: an answer would go where the refusal is about.
        std::string answer = has_response ? " (response topic " + printable(response) + ")" : "";
        fprintf(stderr, "busbridge: a request on %s%s not carried out: %s\n",
                printable(m.topic).c_str(), answer.c_str(), why);
        return;
    }
    if (!has_response)
        fprintf(stderr, "busbridge: a request without a response topic: not answered\n");
    std::string_view corr = m.props.text[MQTT_PROP_CORRELATION_DATA];
    request_take(m.payload.data(), (int)m.payload.size(), has_response ? response.c_str() : nullptr,
                 corr.data(), (int)corr.size());
}

// Any thread: the request worker's answers wait for the loop, which the
// eventfd wakes.
void broker_answer(const char *topic, const void *corr, int corr_len, const char *json) {
    {
        std::lock_guard<std::mutex> hold(answers_lock);
        answers.push_back(
            {topic, std::string((const char *)corr, corr ? (size_t)corr_len : 0), json});
    }
    uint64_t one = 1;
    if (answers_fd >= 0 && write(answers_fd, &one, sizeof one) < 0) {
        // Already woken: the counter is full, which a read empties.
    }
}

// Into the outbox, and out again at once while the window has room.
void broker_publish_line(std::string topic, std::string line) {
    dropped += outbox_put(std::move(topic), std::move(line));
    send_waiting();
}

void broker_status(const char *status) {
    status_now = status;
    status_due = true;
    send_waiting();
}

void broker_poll_fds(broker_fds *f) {
    mqtt_session *s = connection_session();
    f->session_fd = mqtt_session_fd(s);
    f->session_write = mqtt_session_want_write(s);
    f->answers_fd = answers_fd;
    f->due_ms = connection_due_ms();
    uint64_t sync = outbox_sync_due_ms(); // the spool's group commit
    if (sync && (!f->due_ms || sync < f->due_ms)) f->due_ms = sync;
}

void broker_serve(void) {
    uint64_t n;
    if (answers_fd >= 0 && read(answers_fd, &n, sizeof n) < 0) {
        // Nothing was handed over since the last read.
    }
    connection_step();
    send_waiting();
    mqtt_session_flush(connection_session());
    outbox_sync(mqtt_now_ms());
}

int broker_start(const broker_options *o) {
    prefix = std::string("zqbus/") + o->device;
    requests = o->requests;
    max_packet = o->max_packet;
    answers_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (answers_fd < 0) {
        fprintf(stderr, "busbridge: cannot make an eventfd: %s\n", strerror(errno));
        return -1;
    }
    mqtt_connect_options c;
    c.client_id = prefix;
    c.keep_alive_s = KEEPALIVE_S;
    c.max_packet = (uint32_t)max_packet;
    c.has_will = true;
    c.will_topic = prefix + "/status";
    c.will_payload = "offline";
    c.will_qos = 1;
    c.will_retain = true;
    mqtt_callbacks on = {nullptr, on_accepted, on_message, on_acked, on_subscribed, on_ended};
    connection_start(o->mqtt, c, on);
    return 0;
}

void broker_stop(void) {
    broker_serve(); // the answers the worker gave last
    connection_stop();
    if (answers_fd >= 0) close(answers_fd);
    answers_fd = -1;
    outbox_close();
}
