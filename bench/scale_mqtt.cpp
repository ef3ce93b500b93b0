// mosquitto's roles, through libmosquitto (MQTT 5) on a private broker's
// Unix socket. Messages go at QoS 0 on one topic that every consumer
// subscribes to; the broker is configured to queue them without a bound
// (max_queued_messages 0), so a slow consumer delays them instead of
// losing them. A round trip is a publish naming a response topic, which
// the responder answers with an empty publish.
#include "scale_roles.h"

#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

const char *const DATA_TOPIC = "bench/data";
const char *const REQUEST_TOPIC = "bench/request";
const char *const RESPONSE_TOPIC = "bench/response";
const int KEEPALIVE_S = 600; // idle clients stay connected without a word

role_args args;
int connected, subscribed, answered; // set by the callbacks

void on_connect(mosquitto *, void *, int rc, int, const mosquitto_property *) {
    connected = rc == 0 ? 1 : -1;
}

void on_subscribe(mosquitto *, void *, int, int, const int *, const mosquitto_property *) {
    subscribed = 1;
}

// Runs the client until *flag is set: 0, or -1 when the connection fails
// or within_ms pass first.
int loop_until(mosquitto *m, const int *flag, int within_ms) {
    long long deadline = now_ns() + within_ms * 1000000LL;
    while (!*flag) {
        if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS || now_ns() > deadline) return -1;
    }
    return 0;
}

mosquitto *open_client() {
    static bool started = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
    mosquitto *m = started ? mosquitto_new(nullptr, true, nullptr) : nullptr;
    if (!m) role_failed("mosquitto", "cannot make a client");
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m, on_connect);
    connected = 0;
    // Port 0: the host is the path of a Unix socket. The library connects
    // without waiting, so a broker whose backlog is full (many clients
    // starting at once) refuses with EAGAIN: wait for room, as libdbus and
    // this bus's modules do.
    int rc;
    long long deadline = now_ns() + 10 * 1000000000LL;
    while ((rc = mosquitto_connect(m, args.address, 0, KEEPALIVE_S)) == MOSQ_ERR_ERRNO &&
           errno == EAGAIN && now_ns() < deadline)
        usleep(1000);
    if (rc != MOSQ_ERR_SUCCESS) role_failed("mosquitto", mosquitto_strerror(rc));
    if (loop_until(m, &connected, 10000) < 0 || connected < 0)
        role_failed("mosquitto", "the broker did not accept the client");
    return m;
}

void subscribe(mosquitto *m, const char *topic) {
    mosquitto_subscribe_v5_callback_set(m, on_subscribe);
    subscribed = 0;
    if (mosquitto_subscribe(m, nullptr, topic, 0) != MOSQ_ERR_SUCCESS ||
        loop_until(m, &subscribed, 10000) < 0)
        role_failed("mosquitto", "cannot subscribe");
}

typedef void (*on_message_fn)(mosquitto *, void *, const mosquitto_message *,
                              const mosquitto_property *);

// Subscribes to topic, marks the slot ready, then hands each message to
// on_message until ended.
[[noreturn]] void serve(const role_args &a, const char *topic, on_message_fn on_message) {
    args = a;
    mosquitto *m = open_client();
    mosquitto_message_v5_callback_set(m, on_message);
    subscribe(m, topic);
    args.b->slot[args.slot].ready = 1;
    for (;;)
        if (mosquitto_loop(m, -1, 1) != MOSQ_ERR_SUCCESS) role_failed("mosquitto", "disconnected");
}

void on_data(mosquitto *, void *, const mosquitto_message *msg, const mosquitto_property *) {
    count_message(args, msg->payloadlen);
}

void consume(const role_args &a) {
    serve(a, DATA_TOPIC, on_data);
}

// A publish is written at once when the socket takes it; what it did not
// take is written before the next, so the producer goes at the broker's pace.
void produce(const role_args &a) {
    args = a;
    mosquitto *m = open_client();
    std::vector<char> data = bench_payload(a.size);
    run_attempts(a, false, [&] {
        int rc =
            mosquitto_publish_v5(m, nullptr, DATA_TOPIC, a.size, data.data(), 0, false, nullptr);
        while (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m))
            rc = mosquitto_loop(m, 100, 1);
        return rc == MOSQ_ERR_SUCCESS ? 0 : -1;
    });
}

void on_request(mosquitto *m, void *, const mosquitto_message *, const mosquitto_property *props) {
    char *topic = nullptr;
    if (!mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false)) return;
    mosquitto_publish_v5(m, nullptr, topic, 0, nullptr, 0, false, nullptr);
    free(topic);
}

void respond(const role_args &a) {
    serve(a, REQUEST_TOPIC, on_request);
}

void on_answer(mosquitto *, void *, const mosquitto_message *, const mosquitto_property *) {
    answered = 1;
}

void request(const role_args &a) {
    args = a;
    mosquitto *m = open_client();
    mosquitto_message_v5_callback_set(m, on_answer);
    subscribe(m, RESPONSE_TOPIC);
    mosquitto_property *props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, RESPONSE_TOPIC);
    std::vector<char> data = bench_payload(a.size);
    run_attempts(a, true, [&] {
        answered = 0;
        int rc =
            mosquitto_publish_v5(m, nullptr, REQUEST_TOPIC, a.size, data.data(), 0, false, props);
        return rc == MOSQ_ERR_SUCCESS ? loop_until(m, &answered, 5000) : -1;
    });
}

void hold(const role_args &a) {
    args = a;
    hold_connections(a, open_client);
}

} // namespace

const bus_roles mqtt_roles = {"mosquitto", consume, produce, respond, request, hold, false};
