// nats-server's roles, through libnats on a private server's loopback TCP
// port (it has no Unix socket listener). Messages are core publishes on
// one subject that every consumer subscribes to: fire and forget, so each
// consumer counts what arrives, and the producer ends with a flush (a ping
// whose answer comes once the server has read everything before it). A
// subscription holds any number of messages waiting for its callback; a
// connection is never made again once lost, so a consumer that the server
// drops ends its run rather than coming back having missed messages. A
// round trip is a request, which the responder answers with an empty
// publish to its reply subject.
#include "scale_roles.h"

#include <atomic>
#include <nats/nats.h>
#include <stdio.h>

namespace {

const char *const DATA_SUBJECT = "bench.data";
const char *const REQUEST_SUBJECT = "bench.request";
const int CONNECT_MS = 10000;
const int REQUEST_MS = 5000;
const int FLUSH_MS = 60000; // after the last of many large publishes

role_args args;

[[noreturn]] void fail(natsStatus s, const char *what) {
    char text[256];
    snprintf(text, sizeof text, "%s: %s", what, natsStatus_GetText(s));
    role_failed("nats", text);
}

// From the library's own threads: the run cannot go on.
void on_closed(natsConnection *, void *) {
    role_failed("nats", "the server closed the connection");
}

// A subscription that drops messages says so once; the consumer's count
// shows how many.
void on_error(natsConnection *, natsSubscription *, natsStatus s, void *) {
    static std::atomic<bool> said;
    if (said.exchange(true)) return;
    fprintf(stderr, "bus_scale: nats: %s\n", natsStatus_GetText(s));
}

// send_asap: each publish is written at once rather than gathered with the
// next ones, for a connection that only answers requests.
natsConnection *open_conn(bool send_asap) {
    natsOptions *o = nullptr;
    natsStatus s = natsOptions_Create(&o);
    if (s == NATS_OK) s = natsOptions_SetURL(o, args.address);
    if (s == NATS_OK) s = natsOptions_SetTimeout(o, CONNECT_MS);
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, false);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(o, on_closed, nullptr);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, on_error, nullptr);
    if (s == NATS_OK) s = natsOptions_SetSendAsap(o, send_asap);
    natsConnection *nc = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK) fail(s, "cannot connect");
    return nc;
}

// Subscribes to subject, waits until the server has the subscription,
// marks the slot ready; the library's thread hands each message to
// on_message until the process is ended.
[[noreturn]] void serve(const role_args &a, const char *subject, natsMsgHandler on_message,
                        bool send_asap) {
    args = a;
    natsConnection *nc = open_conn(send_asap);
    natsSubscription *sub = nullptr;
    natsStatus s = natsConnection_Subscribe(&sub, nc, subject, on_message, nullptr);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1); // no bound
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, CONNECT_MS);
    if (s != NATS_OK) fail(s, "cannot subscribe");
    args.b->slot[args.slot].ready = 1;
    linger();
}

void on_data(natsConnection *, natsSubscription *, natsMsg *m, void *) {
    count_message(args, natsMsg_GetDataLength(m));
    natsMsg_Destroy(m);
}

void consume(const role_args &a) {
    serve(a, DATA_SUBJECT, on_data, false);
}

// Publishes gather in the connection's buffer and go out as it fills (or
// as the library's flusher sends them); the flush after the last one
// counts as part of it.
void produce(const role_args &a) {
    args = a;
    natsConnection *nc = open_conn(false);
    std::vector<char> data = bench_payload(a.size);
    long left = a.count;
    run_attempts(a, false, [&] {
        natsStatus s = natsConnection_Publish(nc, DATA_SUBJECT, data.data(), a.size);
        if (s == NATS_OK && --left == 0) s = natsConnection_FlushTimeout(nc, FLUSH_MS);
        return s == NATS_OK ? 0 : -1;
    });
}

void on_request(natsConnection *nc, natsSubscription *, natsMsg *m, void *) {
    if (const char *reply = natsMsg_GetReply(m)) natsConnection_Publish(nc, reply, nullptr, 0);
    natsMsg_Destroy(m);
}

void respond(const role_args &a) {
    serve(a, REQUEST_SUBJECT, on_request, true);
}

natsStatus one_request(natsConnection *nc, const std::vector<char> &data) {
    natsMsg *reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc, REQUEST_SUBJECT, data.data(),
                                          (int)data.size(), REQUEST_MS);
    if (reply) natsMsg_Destroy(reply);
    return s;
}

// The library subscribes to the replies' subject with the first request:
// that one is made before the timed ones, as mosquitto's requester
// subscribes before it starts.
void request(const role_args &a) {
    args = a;
    natsConnection *nc = open_conn(false);
    std::vector<char> data = bench_payload(a.size);
    if (natsStatus s = one_request(nc, data)) fail(s, "the first request");
    run_attempts(a, true, [&] { return one_request(nc, data) == NATS_OK ? 0 : -1; });
}

void hold(const role_args &a) {
    args = a;
    hold_connections(a, [] { open_conn(false); });
}

} // namespace

const bus_roles nats_roles = {"nats-server", consume, produce, respond, request, hold, false};
