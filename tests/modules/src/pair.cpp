// Two modules of one process that send to each other.
//   pair run IDA IDB COUNT
//       A (IDA) and B (IDB) join from one process. From its on_run(), A
//       sends COUNT messages to B with send_msg(), timing each; B
//       acknowledges them and, at the first, posts a message to A, which A's
//       filter() must not get while A still waits in send_msg(). From its
//       on_run(), B sends 100 messages to A. Says a_failures, p50_us,
//       p99_us, max_ms (A's sends), b_failures, a_reentered (A's filter()
//       calls while A was in send_msg()) and a_got (messages A got).
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <algorithm>
#include <vector>

enum { B_SENDS = 100 };

static rpc_addr_t id_a, id_b;
static long count;
static bool a_done, b_done, a_sending, b_posted;
static long a_failures, b_failures, a_reentered, a_got;
static std::vector<long long> round_trips_us;

class module_a : public zq_module {
  public:
    module_a() : zq_module(51, 0, 16, 16, 0) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("a_joined", -1, errno);
            zq_module::terminate();
        }
        for (long i = 0; i < count; i++) {
            stamp s = make_stamp(0, (uint32_t)i);
            long long start = now_us();
            a_sending = true;
            int r = send_msg(ctx, id_b, 1, 0, (char *)&s, sizeof s, nullptr, nullptr, 0);
            a_sending = false;
            round_trips_us.push_back(now_us() - start);
            if (r < 0 && ++a_failures == 3) break; // no use going on
        }
        a_done = true;
    }

    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *, void *,
               int) override {
        if (a_sending) a_reentered++;
        a_got++;
        return 0;
    }
};

class module_b : public zq_module {
  public:
    module_b() : zq_module(51, 0, 16, 16, 0) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("b_joined", -1, errno);
            zq_module::terminate();
        }
        for (long i = 0; i < B_SENDS; i++) {
            stamp s = make_stamp(1, (uint32_t)i);
            if (send_msg(ctx, id_a, 2, 0, (char *)&s, sizeof s, nullptr, nullptr, 0) < 0 &&
                ++b_failures == 3)
                break;
        }
        b_done = true;
    }

    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *, void *,
               int) override {
        if (!b_posted) {
            b_posted = true;
            stamp s = make_stamp(2, 0);
            if (post_msg(id_a, 3, 0, (char *)&s, sizeof s) < 0) say_call("b_post", -1, errno);
        }
        return 0;
    }
};

static module_a *a;
static module_b *b;

static long long percentile(std::vector<long long> v, int pct) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * (size_t)pct / 100)];
}

int main(int argc, char **argv) {
    if (argc != 5 || strcmp(argv[1], "run")) {
        fprintf(stderr, "usage: pair run IDA IDB COUNT\n");
        return 1;
    }
    id_a = atoi(argv[2]);
    id_b = atoi(argv[3]);
    count = atol(argv[4]);
    a = new module_a;
    b = new module_b;
    if (a->create((unsigned)id_a, nullptr) < 0 || b->create((unsigned)id_b, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    long long end = now_ms() + 120000;
    while (!(a_done && b_done) && now_ms() < end)
        if (zq_event_turn(100) < 0) break;
    end = now_ms() + 10000; // for B's post and sends to reach A
    while (a_got < B_SENDS + 1 && now_ms() < end)
        if (zq_event_turn(100) < 0) break;
    say("a_failures", "%ld", a_failures);
    say("p50_us", "%lld", percentile(round_trips_us, 50));
    say("p99_us", "%lld", percentile(round_trips_us, 99));
    say("max_ms", "%lld", percentile(round_trips_us, 100) / 1000);
    say("b_failures", "%ld", b_failures);
    say("a_reentered", "%ld", a_reentered);
    say("a_got", "%ld", a_got);
    a->destroy();
    b->destroy();
    zq_module::terminate();
}
