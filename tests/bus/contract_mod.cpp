// A bus module for the contract's end-to-end tests (contract_*_test.cpp):
// joins as a given id and behaves as one of the peers a promise is about,
// printing what it saw in lines the tests read.
//   contract_mod ID stall TO COUNT SIZE MS  COUNT send_msg_async() of SIZE bytes to TO
//                                           (message 60001, each waiting 20 s), then
//                                           MS milliseconds without turning the loop;
//                                           prints "stall sent", then "stall done"
//   contract_mod ID send TO MSG WAIT_MS [SIZE]
//                                           one send_msg() of SIZE bytes (default 1);
//                                           prints "send R ERRNO after T ms reply L: TEXT",
//                                           TEXT the library's line for a failure
//   contract_mod ID sends TO COUNT          COUNT send_msg() of 16 bytes one after another
//                                           (each waiting 10 s); prints "sent N failed F"
//   contract_mod ID async TO MSG WAIT_MS    one send_msg_async(); its callback prints
//                                           "async STATUS ERRNO reply L: TEXT"
//   contract_mod ID slow MS [STATUS]        prints "got MSG" as each message reaches
//                                           filter(); the first takes MS milliseconds
//                                           and is acknowledged, each later one answers
//                                           STATUS at once (without STATUS: each takes
//                                           MS and is acknowledged)
//   contract_mod ID serve                   answers each send with its payload as the reply
//   contract_mod ID produce TO SIZE MS      posts SIZE bytes to TO as fast as it may for
//                                           MS milliseconds, then waits for every verdict;
//                                           prints "produced N failed F"
//   contract_mod ID consume MS              takes MS milliseconds over each message;
//                                           prints "consumed N" at every 100th
// Each prints "ID ready" once it has joined (stall, slow, serve, consume) or before
// its request (send, async).
#include "bus_host.h"
#include "console.h"
#include "zq_event.h"
#include "zq_module.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

static int argc_;
static char **argv_;

static long arg(int i) {
    return i < argc_ ? strtol(argv_[i], nullptr, 0) : -1;
}

static long long ms_now(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The errno names the contract's outcomes use; a number for the rest.
static const char *errno_name(int e) {
    static char other[16];
    switch (e) {
    case 0:
        return "0";
    case ETIME:
        return "ETIME";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ECONNRESET:
        return "ECONNRESET";
    case EREMOTEIO:
        return "EREMOTEIO";
    case EHOSTUNREACH:
        return "EHOSTUNREACH";
    case EMSGSIZE:
        return "EMSGSIZE";
    case ENOTCONN:
        return "ENOTCONN";
    }
    snprintf(other, sizeof other, "%d", e);
    return other;
}

static unsigned failures_so_far(void) {
    char text[8];
    return zq_bus_last_failure(text, sizeof text);
}

// The library's line for the latest failure, when one came since `before`.
static std::string failure_since(unsigned before) {
    char text[512] = "";
    if (zq_bus_last_failure(text, sizeof text) == before) return "";
    return text;
}

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

enum mode { STALL, SEND, SENDS, ASYNC, SLOW, SERVE, PRODUCE, CONSUME, UNKNOWN };

static mode mode_of(const char *name) {
    static const char *const names[] = {"stall", "send",  "sends",   "async",
                                        "slow",  "serve", "produce", "consume"};
    static_assert(sizeof names / sizeof *names == UNKNOWN, "a name for every mode");
    for (int m = 0; m < UNKNOWN; m++)
        if (!strcmp(name, names[m])) return (mode)m;
    return UNKNOWN;
}

static mode my_mode;
static long received;
static unsigned async_failures_before;

static int on_async(rpc_ack_param_set_t r) {
    int e = r.status < 0 ? errno : 0;
    int len = 0;
    zq_bus_ack_data(&len);
    say("async %d %s reply %d: %s\n", r.status, errno_name(e), len,
        failure_since(async_failures_before).c_str());
    zq_module::terminate();
}

class contract_mod : public zq_module {
  public:
    contract_mod() : zq_module(51, 0, 16, 16, 0) {}

    int filter(void *, void *conn, int seq, ZQ_RPC_FLAG_E flag, rpc_addr_t, rpc_addr_t,
               rpc_msg_t *msg, void *data, int len) override {
        received++;
        if (my_mode == SERVE && flag == ZQ_RPC_FLAG_SEND) {
            if (zq_bus_reply(conn, seq, 0, data, len < ZQBUS_REPLY_MAX ? len : ZQBUS_REPLY_MAX) < 0)
                fprintf(stderr, "contract_mod: cannot answer: %s\n", strerror(errno));
            return 0;
        }
        if (my_mode == SLOW) {
            say("got %u\n", msg->id);
            if (received == 1 || argc_ <= 4) {
                usleep((useconds_t)arg(3) * 1000);
                return 0;
            }
            return (int)arg(4);
        }
        if (my_mode == CONSUME) {
            usleep((useconds_t)arg(3) * 1000);
            if (received % 100 == 0) say("consumed %ld\n", received);
        }
        return 0;
    }

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) terminate();
        say("%s ready\n", argv_[1]);
        switch (my_mode) {
        case STALL:
            return stall();
        case SEND:
            return send(ctx);
        case SENDS:
            return sends(ctx);
        case ASYNC:
            return async();
        case PRODUCE:
            return produce(ctx);
        default:
            return; // slow, consume: answer what comes
        }
    }

  private:
    void stall() {
        std::vector<char> data((size_t)arg(5), 'r');
        for (long i = 0; i < arg(4); i++)
            send_msg_async((int)arg(3), 60001, 1, data.data(), (int)data.size(), nullptr, nullptr,
                           20000);
        say("stall sent\n");
        usleep((useconds_t)arg(6) * 1000);
        say("stall done\n");
        _exit(0);
    }

    void send(void *ctx) {
        std::vector<char> data(argc_ > 6 ? (size_t)arg(6) : 1, 's');
        char ack[ZQBUS_REPLY_MAX];
        int ack_len = sizeof ack;
        unsigned before = failures_so_far();
        long long start = ms_now();
        int r = send_msg(ctx, (int)arg(3), (unsigned)arg(4), 1, data.data(), (int)data.size(), ack,
                         &ack_len, (int)arg(5));
        int e = r < 0 ? errno : 0;
        say("send %d %s after %lld ms reply %d: %s\n", r, errno_name(e), ms_now() - start,
            r < 0 ? 0 : ack_len, failure_since(before).c_str());
        terminate();
    }

    void sends(void *ctx) {
        char data[16] = "sixteen bytes..";
        long sent = 0, failed = 0;
        for (long i = 0; i < arg(4); i++) {
            if (send_msg(ctx, (int)arg(3), 9, 1, data, sizeof data, nullptr, nullptr, 10000) == 0)
                sent++;
            else
                failed++;
        }
        say("sent %ld failed %ld\n", sent, failed);
        terminate();
    }

    void async() {
        async_failures_before = failures_so_far();
        char one = 1;
        if (send_msg_async((int)arg(3), (unsigned)arg(4), 1, &one, 1, on_async, nullptr,
                           (int)arg(5)) < 0) {
            say("async not sent %s\n", errno_name(errno));
            terminate();
        }
    }

    void produce(void *ctx) {
        std::vector<char> data((size_t)arg(4), 'p');
        long posted = 0, failed = 0;
        for (long long end = ms_now() + arg(5); ms_now() < end;) {
            if (post_msg((int)arg(3), 7, 1, data.data(), (int)data.size()) == 0)
                posted++;
            else
                failed++;
        }
        int late = zq_bus_settle(ctx);
        failed += late > 0 ? late : 0;
        say("produced %ld failed %ld\n", posted, failed);
        terminate();
    }
};

int main(int argc, char **argv) {
    argc_ = argc;
    argv_ = argv;
    if (argc < 3 || (my_mode = mode_of(argv[2])) == UNKNOWN) {
        fprintf(stderr, "usage: contract_mod ID stall|send|async|slow|produce|consume ...\n");
        return 1;
    }
    (new contract_mod)->create((unsigned)arg(1), nullptr);
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}
