// The MQTT 5 client: libmosquitto driven from the main thread, a step at a
// time, so that every wait has a deadline of ours and nothing else runs
// meanwhile.
#include "fleet.h"
#include "mqtt_failure.h"
#include "mqtt_options.h"
#include "tick.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <errno.h>
#include <map>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { KEEPALIVE_S = 30, STEP_MS = 100 };

static mosquitto *client;
static message_handler message_to;
static refusal_handler refusal_to;
static int connack = -1;                   // the broker's reason code; -1 until it comes
static int sub_mid, sub_granted = -1;      // the subscription waited for, and what it got
static std::map<int, std::string> unacked; // requests in flight: message id -> device
static std::string broker_name;            // for what is said
static bool tls;                           // whether the connection is over TLS
static bool ended;                         // on_disconnect came, with ended_rc
static int ended_rc;

static void on_disconnect(mosquitto *, void *, int rc, const mosquitto_property *) {
    ended = true;
    ended_rc = rc;
}

// Why the connection went, from the loop's result rc (errno err) and what
// on_disconnect was given: the reason code of the broker's DISCONNECT when
// the loop came back without an error, else libmosquitto's own error.
static std::string lost_reason(int rc, int err) {
    if (ended && rc == MOSQ_ERR_SUCCESS)
        return std::string("it disconnected busfleet: ") + mosquitto_reason_string(ended_rc) +
               " (reason code " + std::to_string(ended_rc) + ")";
    if (ended && ended_rc != MOSQ_ERR_SUCCESS) rc = ended_rc;
    return mqtt_failure(rc, err, "");
}

static void on_connect(mosquitto *, void *, int rc, int, const mosquitto_property *) {
    connack = rc;
}

static void on_subscribe(mosquitto *, void *, int mid, int count, const int *granted,
                         const mosquitto_property *) {
    if (mid == sub_mid && count > 0) sub_granted = granted[0];
}

// A request's acknowledgement: a reason of 0x80 or more is the broker's
// refusal (its access control, say), given as the device's answer.
static void on_publish(mosquitto *, void *, int mid, int reason, const mosquitto_property *) {
    auto it = unacked.find(mid);
    if (it == unacked.end()) return;
    if (reason >= 0x80) refusal_to(it->second, mosquitto_reason_string(reason));
    unacked.erase(it);
}

static void on_message(mosquitto *, void *, const mosquitto_message *m,
                       const mosquitto_property *props) {
    void *corr = nullptr;
    uint16_t corr_len = 0;
    mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &corr_len, false);
    message_to(m->topic, (const char *)m->payload, (size_t)m->payloadlen, (const char *)corr,
               corr_len);
    free(corr);
}

// Runs the connection until until_ms or until done() holds: 0, or
// libmosquitto's error when the connection went.
static int serve(long long until_ms, bool (*done)(void), std::string *why) {
    for (;;) {
        if (done && done()) return 0;
        long long left = until_ms - (long long)get_tick_count(1);
        if (left <= 0) return 0;
        ended = false;
        int rc = mosquitto_loop(client, left < STEP_MS ? (int)left : STEP_MS, 1);
        int err = errno;
        if (rc == MOSQ_ERR_SUCCESS && !ended) continue;
        if (done && done()) return 0;
        *why = lost_reason(rc, err);
        return -1;
    }
}

// Runs the connection until the broker's CONNACK or until_ms: libmosquitto's
// error, or 0 with why the socket failed before the broker answered in *why
// (a handshake the broker hung up would otherwise be served at full speed
// until the deadline).
static int await_connack(long long until_ms, std::string *why) {
    for (long long left; connack < 0 && (left = until_ms - (long long)get_tick_count(1)) > 0;) {
        if (!(*why = mqtt_socket_failure(client, tls)).empty()) return MOSQ_ERR_SUCCESS;
        int rc = mosquitto_loop(client, left < STEP_MS ? (int)left : STEP_MS, 1);
        // A broker that refuses hangs up after its CONNACK: the refusal is said.
        if (rc != MOSQ_ERR_SUCCESS) return connack >= 0 ? MOSQ_ERR_SUCCESS : rc;
    }
    return MOSQ_ERR_SUCCESS;
}

// Makes the client, with the options' user, password and TLS: 0, or -1 said.
static int make_client(const mqtt_options *o, const char *client_id) {
    mosquitto_lib_init();
    client = mosquitto_new(client_id, true, nullptr);
    if (!client) {
        fprintf(stderr, "busfleet: cannot make an MQTT client: %s\n", strerror(errno));
        return -1;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (mqtt_options_apply(client, o) < 0) return -1;
    mqtt_failure_watch(client);
    mosquitto_connect_v5_callback_set(client, on_connect);
    mosquitto_disconnect_v5_callback_set(client, on_disconnect);
    mosquitto_subscribe_v5_callback_set(client, on_subscribe);
    mosquitto_publish_v5_callback_set(client, on_publish);
    mosquitto_message_v5_callback_set(client, on_message);
    return 0;
}

// Connecting does not wait for the socket: all of it, the TLS handshake
// too, is within the deadline.
int client_connect(const mqtt_options *o, const char *client_id, int timeout_ms,
                   message_handler on_message, refusal_handler on_refusal) {
    message_to = on_message;
    refusal_to = on_refusal;
    broker_name = mqtt_where(o);
    tls = mqtt_tls(o);
    if (make_client(o, client_id) < 0) return -1;
    std::string own;
    int rc = mosquitto_connect_bind_async(client, o->unix_path ? o->unix_path : o->host,
                                          o->unix_path ? 0 : o->port, KEEPALIVE_S, nullptr);
    int err = errno;
    if (rc == MOSQ_ERR_SUCCESS) rc = await_connack((long long)get_tick_count(1) + timeout_ms, &own);
    if (rc == MOSQ_ERR_ERRNO) err = errno;
    if (rc != MOSQ_ERR_SUCCESS || !own.empty()) {
        fprintf(stderr, "busfleet: %s at %s: %s\n",
                tls ? "no TLS connection to the broker" : "cannot reach the broker",
                broker_name.c_str(), mqtt_failure(rc, err, own).c_str());
        return -1;
    }
    if (connack < 0) {
        fprintf(stderr, "busfleet: the broker at %s did not take the connection within %d ms\n",
                broker_name.c_str(), timeout_ms);
        return -1;
    }
    if (connack != 0) {
        fprintf(stderr, "busfleet: the broker at %s refused the connection: %s\n",
                broker_name.c_str(), mosquitto_reason_string(connack));
        return -1;
    }
    return 0;
}

static bool granted(void) {
    return sub_granted >= 0;
}

int client_subscribe(const char *topic, int timeout_ms) {
    sub_granted = -1;
    int rc = mosquitto_subscribe_v5(client, &sub_mid, topic, 1, 0, nullptr);
    std::string why = rc == MOSQ_ERR_SUCCESS ? "" : mqtt_failure(rc, errno, "");
    if (rc == MOSQ_ERR_SUCCESS) serve((long long)get_tick_count(1) + timeout_ms, granted, &why);
    if (!why.empty()) {
        fprintf(stderr, "busfleet: lost the broker at %s: %s\n", broker_name.c_str(), why.c_str());
        return -1;
    }
    if (sub_granted < 0 || sub_granted >= 0x80) {
        fprintf(stderr, "busfleet: the broker at %s did not grant the subscription to %s: %s\n",
                broker_name.c_str(), topic,
                sub_granted < 0 ? "no answer" : mosquitto_reason_string(sub_granted));
        return -1;
    }
    return 0;
}

int client_request(const std::string &device, const std::string &topic, const std::string &json,
                   const std::string &response) {
    mosquitto_property *props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, response.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, device.data(),
                                  (uint16_t)device.size());
    int mid = 0;
    int rc = mosquitto_publish_v5(client, &mid, topic.c_str(), (int)json.size(), json.data(), 1,
                                  false, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "busfleet: cannot publish to %s: %s\n", topic.c_str(),
                mqtt_failure(rc, errno, "").c_str());
        return -1;
    }
    unacked[mid] = device;
    return 0;
}

int client_run(long long until_ms, bool (*done)(void)) {
    std::string why;
    if (serve(until_ms, done, &why) == 0) return 0;
    fprintf(stderr, "busfleet: lost the broker at %s: %s\n", broker_name.c_str(), why.c_str());
    return -1;
}

void client_close(void) {
    if (!client) return;
    mosquitto_disconnect_v5(client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_destroy(client);
    client = nullptr;
    mosquitto_lib_cleanup();
}
