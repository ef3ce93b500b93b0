// The status a send ends with, as zq_bus_last_status() gives it, and the
// callbacks of async sends around destroy(). Module 4242 is never on the bus.
//   status answer ID
//       joins as ID, says "ready" and answers every send with the status
//       its payload holds (a 32-bit int); runs until it is stopped.
//   status ask ID TO
//       send_msg() to TO of statuses -2, -22, 0 and 7: each call's result
//       (send_S) and zq_bus_last_status() after it (last_S); a send to 4242
//       (send_absent, last_absent: the router's verdict); a payload over
//       ZQBUS_PAYLOAD_MAX after an answered send (send_bad, last_bad); a
//       send_msg_async() of -22 whose callback says async_status and
//       async_last; then two threads each sending their own status 500
//       times, -2 and -22, count the calls after which zq_bus_last_status()
//       was not their own (threads_mixed), and the main thread's is still
//       that of its last send (last_main).
//   status destroy ID TO AFTER
//       three send_msg_async() of status 0 to TO and one to 4242, then
//       destroy() at once (AFTER "now") or after zq_bus_settle() (AFTER
//       "settle"); says how many callbacks had run when destroy() returned
//       (callbacks), and how many of them failed (callback_failures).
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <atomic>
#include <limits.h>
#include <thread>
#include <vector>

enum { ABSENT = 4242, THREAD_SENDS = 500 };

static const char *role;
static rpc_addr_t to;
static const char *after;
static bool ran;
static int callbacks, callback_failures;

static const char *status_text(int s) {
    static char text[32];
    if (s == ZQBUS_STATUS_NONE) return "none";
    snprintf(text, sizeof text, "%d", s);
    return text;
}

static int on_async(rpc_ack_param_set_t r) {
    say("async_status", "%d %s", r.status, r.status < 0 ? errno_name(errno) : "");
    say("async_last", "%s", status_text(zq_bus_last_status()));
    return 0;
}

static int on_counted(rpc_ack_param_set_t r) {
    callbacks++;
    callback_failures += r.status < 0;
    return 0;
}

class status_module : public zq_module {
  public:
    status_module() : zq_module(51, 0, 16, 16, 0) {}

    int filter(void *, void *, int, ZQ_RPC_FLAG_E flag, rpc_addr_t, rpc_addr_t, rpc_msg_t *,
               void *data, int len) override {
        int32_t s = 0;
        if (flag != ZQ_RPC_FLAG_SEND || len != (int)sizeof s) return 0;
        memcpy(&s, data, sizeof s);
        return s;
    }

    void on_run(void *ctx) override {
        ran = true;
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        if (!strcmp(role, "answer")) say("ready", "1");
        if (!strcmp(role, "ask")) ask(ctx);
        if (!strcmp(role, "destroy")) end_with_callbacks(ctx);
    }

    // One send of status s to dest: its result under key.
    int send_status(void *ctx, rpc_addr_t dest, int32_t s) {
        return send_msg(ctx, dest, 1, 0, (char *)&s, sizeof s, nullptr, nullptr, 0);
    }

  private:
    void ask(void *ctx) {
        char key[32];
        for (int32_t s : {-2, -22, 0, 7}) {
            int r = send_status(ctx, to, s);
            snprintf(key, sizeof key, "send_%d", s);
            say_call(key, r, errno);
            snprintf(key, sizeof key, "last_%d", s);
            say(key, "%s", status_text(zq_bus_last_status()));
        }
        int r = send_status(ctx, ABSENT, 0);
        say_call("send_absent", r, errno);
        say("last_absent", "%s", status_text(zq_bus_last_status()));
        send_status(ctx, to, 7);
        std::vector<char> big(ZQBUS_PAYLOAD_MAX + 1);
        r = send_msg(ctx, to, 1, 0, big.data(), (int)big.size(), nullptr, nullptr, 0);
        say_call("send_bad", r, errno);
        say("last_bad", "%s", status_text(zq_bus_last_status()));
        int32_t s = -22;
        r = send_msg_async(to, 1, 0, (char *)&s, sizeof s, on_async, nullptr, 0);
        say_call("async", r, errno);
        zq_bus_settle(ctx);
        two_threads(ctx);
    }

    void two_threads(void *ctx) {
        send_status(ctx, to, 5);
        std::atomic<int> mixed{0};
        auto sender = [&](int32_t own) {
            for (int i = 0; i < THREAD_SENDS; i++) {
                send_status(ctx, to, own);
                if (zq_bus_last_status() != own) mixed++;
            }
        };
        std::thread a(sender, -2), b(sender, -22);
        a.join();
        b.join();
        say("threads_mixed", "%d", mixed.load());
        say("last_main", "%s", status_text(zq_bus_last_status()));
    }

    void end_with_callbacks(void *ctx) {
        int32_t zero = 0;
        for (int i = 0; i < 3; i++)
            send_msg_async(to, 1, 0, (char *)&zero, sizeof zero, on_counted, nullptr, 0);
        send_msg_async(ABSENT, 1, 0, (char *)&zero, sizeof zero, on_counted, nullptr, 0);
        if (!strcmp(after, "settle")) {
            int got = zq_bus_settle(ctx);
            say_call("settle", got, errno);
        }
        int r = destroy();
        say_call("destroy", r, errno);
        say("callbacks", "%d", callbacks);
        say("callback_failures", "%d", callback_failures);
    }
};

int main(int argc, char **argv) {
    bool known =
        argc >= 3 && (!strcmp(argv[1], "answer") || (!strcmp(argv[1], "ask") && argc == 4) ||
                      (!strcmp(argv[1], "destroy") && argc == 5));
    if (!known) {
        fprintf(stderr, "usage: status answer ID | ask ID TO | destroy ID TO now|settle\n");
        return 1;
    }
    role = argv[1];
    if (argc > 3) to = atoi(argv[3]);
    if (argc > 4) after = argv[4];
    auto *m = new status_module();
    if (m->create((unsigned)atoi(argv[2]), nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    if (!strcmp(role, "answer"))
        for (;;)
            zq_event_schedule(zq_mod_base::get_evt_base());
    turn_until_ran(ran);
    zq_module::terminate();
}
