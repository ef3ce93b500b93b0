// This bus's roles: modules derived from zq_module, written as a device
// engineer writes one, through the platform interface alone. The router is
// found through $ZQBUS_SOCKET, which the orchestrator sets.
#include "bus_host.h"
#include "scale_roles.h"
#include "zq_event.h"
#include "zq_module.h"

namespace {

enum zq_role { CONSUMER, PRODUCER, RESPONDER, REQUESTER, HOLDER };

enum {
    PRODUCER_ID = 90,
    RESPONDER_ID = 80,
    REQUESTER_ID = 81,
    FIRST_CONSUMER_ID = 100,
    FIRST_IDLE_ID = 1000,
    BENCH_MSG = 7,
};

role_args args;
zq_role role;

// Posts (or broadcasts) every message; the last waits for the router's word
// on all of them, as the other buses' producers flush theirs (a hook's
// posts behind the first go out together, when the module waits).
[[noreturn]] void send_all(zq_module *m, void *ctx) {
    std::vector<char> data = bench_payload(args.size);
    long left = args.count;
    run_attempts(args, false, [&] {
        int r = args.fanout ? m->broadcast_msg(BENCH_MSG, 1, data.data(), args.size)
                            : m->post_msg(FIRST_CONSUMER_ID, BENCH_MSG, 1, data.data(), args.size);
        if (--left == 0 && zq_bus_settle(ctx) != 0) r = -1;
        return r;
    });
}

// Sends one after another, each waiting for the responder's acknowledgement.
[[noreturn]] void request_all(zq_module *m, void *ctx) {
    std::vector<char> data = bench_payload(args.size);
    run_attempts(args, true, [&] {
        return m->send_msg(ctx, RESPONDER_ID, BENCH_MSG, 1, data.data(), args.size, nullptr,
                           nullptr, 0);
    });
}

class bench_module : public zq_module {
  public:
    // The widest windows: a producer writes, and hears of, a batch at a time.
    bench_module() : zq_module(51, 0, 256, 256, 0) {}

    // Returning 0 acknowledges a send: that is the responder's reply.
    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *, void *,
               int len) override {
        if (role == CONSUMER) count_message(args, len);
        return 0;
    }

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) role_failed("this bus", "could not join"); // said why
        switch (role) {
        case CONSUMER:
        case RESPONDER:
            args.b->slot[args.slot].ready = 1;
            return; // the event loop hands it the messages
        case HOLDER:
            args.b->idle_ready.fetch_add(1);
            return;
        case PRODUCER: // these two linger once done: they never return
            send_all(this, ctx);
        case REQUESTER:
            request_all(this, ctx);
        }
    }
};

[[noreturn]] void run_loop() {
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}

[[noreturn]] void start(const role_args &a, zq_role r, int id) {
    args = a;
    role = r;
    if ((new bench_module)->create((unsigned)id, nullptr) < 0)
        role_failed("this bus", "could not connect"); // the platform said why
    run_loop();
}

void consume(const role_args &a) {
    start(a, CONSUMER, FIRST_CONSUMER_ID + a.slot);
}
void produce(const role_args &a) {
    start(a, PRODUCER, PRODUCER_ID);
}
void respond(const role_args &a) {
    start(a, RESPONDER, RESPONDER_ID);
}
void request(const role_args &a) {
    start(a, REQUESTER, REQUESTER_ID);
}

// One process holds many modules, each on its own connection, as a
// device's processes do.
void hold(const role_args &a) {
    args = a;
    role = HOLDER;
    for (int i = 0; i < a.idle; i++)
        if ((new bench_module)->create((unsigned)(FIRST_IDLE_ID + a.first_idle + i), nullptr) < 0)
            role_failed("this bus", "an idle module could not connect");
    run_loop();
}

} // namespace

const bus_roles zq_roles = {"this bus", consume, produce, respond, request, hold, false};
