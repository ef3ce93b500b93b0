// The broker side: one libmosquitto client, MQTT 5, kept connected by
// connection.cpp. Lines from the bus wait in the outbox (outbox.h: a
// bounded queue in memory, or the spool on disk) and go to the broker while
// it is connected, a bounded number in flight at once; the bus never waits
// for the broker, a full outbox drops the oldest lines and counts them.
#include "bridge.h"
#include "line_number.h"
#include "mqtt_options.h"
#include "outbox.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>

enum { IN_FLIGHT_MAX = 64, SYNC_WAKE_MS = 100 };

static mosquitto *client;
static std::string prefix;
static bool requests;   // --allow-requests: the request topic is subscribed
static long max_packet; // the largest packet the broker may send the bridge
static std::mutex lock; // the queue and the counts below
static std::condition_variable wake;
// Publications of QoS 1 the broker has not acknowledged yet, lines and the
// bridge's own alike: lines are handed over while they are fewer than
// IN_FLIGHT_MAX.
static unsigned in_flight;
static bool connected, stopping;
static unsigned long long dropped, dropped_said; // lines lost; the count last published
static std::string status_now = "online";
static std::thread sender;

const char *broker_prefix(void) {
    return prefix.c_str();
}

// Counts a publication of the bridge's own (the lock held): 1 once handed over.
static void count_own(int rc) {
    if (rc == MOSQ_ERR_SUCCESS) in_flight++;
}

static void publish_status(const char *status) {
    std::string topic = prefix + "/status";
    count_own(mosquitto_publish_v5(client, nullptr, topic.c_str(), (int)strlen(status), status, 1,
                                   true, nullptr));
}

// The count of lines dropped so far, retained, when it changed.
static void publish_dropped(void) {
    char text[64];
    int n = snprintf(text, sizeof text, "{\"dropped\":%llu,\"boot\":\"%s\"}", dropped, line_boot());
    std::string topic = prefix + "/dropped";
    int rc = mosquitto_publish_v5(client, nullptr, topic.c_str(), n, text, 1, true, nullptr);
    count_own(rc);
    if (rc == MOSQ_ERR_SUCCESS) dropped_said = dropped;
}

// Retained requests are never carried out: the broker is asked not to send
// what it retains (Retain Handling 2) and to keep the retain flag of what it
// passes on as published, so that a retained request published while the
// bridge is subscribed is told from the others and refused (on_message).
enum { REQUEST_SUBSCRIPTION = MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED };

static void say_connected(void) {
    fprintf(stderr, "busbridge: connected to the broker\n");
}

static void on_connect(mosquitto *, void *, int rc, int, const mosquitto_property *) {
    connection_answered(rc == 0);
    if (rc != 0) {
        fprintf(stderr, "busbridge: the broker refused the connection: %s\n",
                mosquitto_reason_string(rc));
        return;
    }
    // Without --allow-requests the request topic is not subscribed: no
    // request reaches the bridge, whatever the broker lets others publish.
    std::string topic = prefix + "/request";
    if (requests)
        mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, REQUEST_SUBSCRIPTION, nullptr);
    else
        say_connected();
    std::lock_guard<std::mutex> hold(lock);
    in_flight = 0; // what was in flight before went with the last connection
    outbox_rewind();
    publish_status(status_now.c_str());
    if (dropped != dropped_said) publish_dropped();
    connected = true;
    wake.notify_all();
}

// Said once the request topic is subscribed too: a request sent after this
// line is read.
static void on_subscribe(mosquitto *, void *, int, int count, const int *granted,
                         const mosquitto_property *) {
    if (count > 0 && granted[0] >= 0x80)
        fprintf(stderr, "busbridge: the broker refused the subscription to %s/request: %s\n",
                prefix.c_str(), mosquitto_reason_string(granted[0]));
    say_connected();
}

static void on_disconnect(mosquitto *, void *, int rc, const mosquitto_property *) {
    {
        std::lock_guard<std::mutex> hold(lock);
        connected = false;
    }
    connection_ended(rc);
}

static void on_publish(mosquitto *, void *, int mid, int, const mosquitto_property *) {
    std::lock_guard<std::mutex> hold(lock);
    outbox_acked(mid);
    if (in_flight) in_flight--;
    wake.notify_all();
}

// Text from the broker in a line of ours: printable, and not too long.
static std::string printable(const char *text) {
    std::string s = std::string(text).substr(0, 200);
    for (char &c : s)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return s;
}

// Why a message from the broker is not taken as a request, or null. Each is
// checked before any of it is copied.
static const char *not_a_request(const mosquitto_message *m, const char *response) {
    if (!requests) return "requests are not subscribed (--allow-requests)";
    if (prefix + "/request" != m->topic) return "it came on a topic the bridge did not subscribe";
    if (m->retain) return "it is retained, and a retained request is never carried out";
    if (m->payloadlen > max_packet) return "it is larger than --max-packet";
    return response ? response_topic_refusal(response) : nullptr;
}

static void on_message(mosquitto *, void *, const mosquitto_message *m,
                       const mosquitto_property *props) {
    char *response = nullptr;
    void *corr = nullptr;
    uint16_t corr_len = 0;
    mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false);
    if (const char *why = not_a_request(m, response)) {
        // Said, not answered: an answer would go where the refusal is about.
        std::string answer = response ? " (response topic " + printable(response) + ")" : "";
        fprintf(stderr, "busbridge: a request on %s%s not carried out: %s\n",
                printable(m->topic).c_str(), answer.c_str(), why);
        free(response);
        return;
    }
    if (!response) fprintf(stderr, "busbridge: a request without a response topic: not answered\n");
    mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &corr_len, false);
    request_take(m->payload, m->payloadlen, response, corr, corr_len);
    free(response);
    free(corr);
}

void broker_answer(const char *topic, const void *corr, int corr_len, const char *json) {
    mosquitto_property *props = nullptr;
    if (corr && corr_len > 0)
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, corr, (uint16_t)corr_len);
    std::lock_guard<std::mutex> hold(lock);
    count_own(
        mosquitto_publish_v5(client, nullptr, topic, (int)strlen(json), json, 1, false, props));
    mosquitto_property_free_all(&props);
}

// Hands queued lines to libmosquitto while connected, IN_FLIGHT_MAX at most
// unacknowledged, so that its own queue never grows without bound; and
// commits the spool meanwhile.
static void send_lines(void) {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait_for(hold, std::chrono::milliseconds(SYNC_WAKE_MS), [] {
            return stopping || (connected && in_flight < IN_FLIGHT_MAX && outbox_ready());
        });
        if (stopping) return;
        outbox_sync();
        std::string topic, line;
        uint64_t id;
        if (!connected || in_flight >= IN_FLIGHT_MAX || !outbox_ready()) continue;
        if (!outbox_next(&topic, &line, &id)) { // the spool cannot be read: tried again later
            wake.wait_for(hold, std::chrono::milliseconds(SYNC_WAKE_MS));
            continue;
        }
        in_flight++;
        if (dropped != dropped_said) publish_dropped();
        // A spooled line's packet id is recorded before its PUBACK can be
        // taken (on_publish waits for the lock).
        if (!outbox_spooled()) hold.unlock();
        int mid = 0;
        int rc = mosquitto_publish_v5(client, &mid, topic.c_str(), (int)line.size(), line.data(), 1,
                                      false, nullptr);
        if (!outbox_spooled()) hold.lock();
        if (rc == MOSQ_ERR_SUCCESS) {
            outbox_sent(id, mid);
        } else {
            in_flight--;
            // The connection went meanwhile: a spooled line goes again with
            // the next. Else it is lost, counted.
            if (rc == MOSQ_ERR_NO_CONN && outbox_spooled()) continue;
            outbox_give_up(id);
            dropped++;
        }
    }
}

void broker_publish_line(const char *topic, const char *line, size_t len) {
    std::lock_guard<std::mutex> hold(lock);
    dropped += outbox_put(topic, line, len);
    wake.notify_all();
}

void broker_status(const char *status) {
    std::lock_guard<std::mutex> hold(lock);
    status_now = status;
    if (connected) publish_status(status);
}

// The CONNECT's Maximum Packet Size: the broker sends nothing larger (a
// publication that is, it drops for this client). libmosquitto 2.0 keeps
// CONNECT properties only from mosquitto_connect_bind_v5, which connects
// blocking; given a port no broker has, it keeps them and goes no further,
// and every connection made later sends them. 0, or -1 said.
static int ask_max_packet(void) {
    mosquitto_property *props = nullptr;
    int rc =
        mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, (uint32_t)max_packet);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect_bind_v5(client, "", -1, 0, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_INVAL) {
        fprintf(stderr, "busbridge: cannot set the Maximum Packet Size: %s\n",
                mosquitto_strerror(rc));
        return -1;
    }
    return 0;
}

int broker_start(const broker_options *o) {
    const mqtt_options *m = o->mqtt;
    prefix = std::string("zqbus/") + o->device;
    requests = o->requests;
    max_packet = o->max_packet;
    mosquitto_lib_init();
    client = mosquitto_new(prefix.c_str(), true, nullptr);
    if (!client) {
        fprintf(stderr, "busbridge: cannot make an MQTT client: %s\n", strerror(errno));
        return -1;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_threaded_set(client, true); // published from our threads, looped in another
    if (mqtt_options_apply(client, m) < 0 || ask_max_packet() < 0) return -1;
    std::string status = prefix + "/status";
    mosquitto_will_set_v5(client, status.c_str(), 7, "offline", 1, true, nullptr);
    mosquitto_connect_v5_callback_set(client, on_connect);
    mosquitto_disconnect_v5_callback_set(client, on_disconnect);
    mosquitto_subscribe_v5_callback_set(client, on_subscribe);
    mosquitto_publish_v5_callback_set(client, on_publish);
    mosquitto_message_v5_callback_set(client, on_message);
    connection_start(client, m);
    sender = std::thread(send_lines);
    return 0;
}

void broker_stop(void) {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        wake.notify_all();
    }
    sender.join();
    connection_stop();
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    outbox_close();
}
