// The receiving end of our tests, and a plain producer.
//   sink consume ID COUNT [RX_DEPTH [BUSY_US]]
//       joins as ID (rx_depth RX_DEPTH, 16 by default) and says "ready";
//       takes COUNT stamped messages, spending BUSY_US microseconds of work
//       on each in filter() and acknowledging every send; then says
//       received, streams (sender and thread pairs), in_order (1: every
//       stream came whole, each number once and in order) and elapsed_ms
//       (first message to last), and leaves. A sink that hears nothing for
//       30 s says what it had and ends with status 1.
//   sink feed ID TO COUNT
//       joins as ID and posts COUNT stamped messages of 16 bytes to TO; says
//       posted and refused (posts that returned -1) and leaves: its status
//       says whether every one was delivered.
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <atomic>
#include <map>
#include <thread>
#include <unistd.h>

static long want, busy_us;
static std::atomic<long> received;
static std::atomic<long long> last_us;
static std::map<uint64_t, uint32_t> next_n; // per sender and stream: the number due next
static long faults;
static long long first_us, final_us;
static bool done;

class sink_module : public zq_module {
  public:
    explicit sink_module(int rx_depth) : zq_module(51, 0, rx_depth, 16, 0) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        say("ready", "1");
    }

    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t from, rpc_addr_t, rpc_msg_t *,
               void *data, int len) override {
        if (busy_us) spin_us(busy_us);
        stamp s;
        if (!read_stamp(data, len, &s)) {
            faults++;
        } else {
            uint32_t &next = next_n[(uint64_t)(uint32_t)from << 32 | s.stream];
            if (s.n != next) faults++;
            next = s.n + 1;
        }
        long long t = now_us();
        if (received == 0) first_us = t;
        final_us = t;
        last_us = t;
        if (++received == want) done = true;
        return 0;
    }
};

// Says what the sink had when its senders went quiet, and ends it.
static void watchdog() {
    for (;;) {
        usleep(200000);
        if (now_us() - last_us > 30000000) {
            say("received", "%ld", received.load());
            say("idle_timeout", "1");
            _exit(1);
        }
    }
}

static sink_module *consumer;

static void consume(unsigned id, long count, int rx_depth, long busy) {
    want = count;
    busy_us = busy;
    consumer = new sink_module(rx_depth);
    if (consumer->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    last_us = now_us();
    std::thread(watchdog).detach();
    while (!done)
        zq_event_schedule(zq_mod_base::get_evt_base());
    say("received", "%ld", received.load());
    say("streams", "%zu", next_n.size());
    say("in_order", "%d", faults == 0);
    say("elapsed_ms", "%lld", (final_us - first_us) / 1000);
    consumer->destroy();
    zq_module::terminate();
}

class feeder : public zq_module {
  public:
    feeder(rpc_addr_t to, long count) : zq_module(51, 0, 16, 16, 0), to_(to), count_(count) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        long refused = 0;
        for (long i = 0; i < count_; i++) {
            stamp s = make_stamp(0, (uint32_t)i);
            if (post_msg(to_, 1, 0, (char *)&s, sizeof s) < 0) refused++;
        }
        say("posted", "%ld", count_ - refused);
        say("refused", "%ld", refused);
        done = true;
    }

  private:
    rpc_addr_t to_;
    long count_;
};

static feeder *producer;

int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "consume"))
        consume((unsigned)atoi(argv[2]), atol(argv[3]), argc > 4 ? atoi(argv[4]) : 16,
                argc > 5 ? atol(argv[5]) : 0);
    if (argc == 5 && !strcmp(argv[1], "feed")) {
        producer = new feeder(atoi(argv[3]), atol(argv[4]));
        if (producer->create((unsigned)atoi(argv[2]), nullptr) < 0) {
            say_call("create", -1, errno);
            zq_module::terminate();
        }
        while (!done)
            zq_event_schedule(zq_mod_base::get_evt_base());
        producer->destroy();
        zq_module::terminate();
    }
    fprintf(stderr, "usage: sink consume ID COUNT [RX_DEPTH [BUSY_US]] | feed ID TO COUNT\n");
    return 1;
}
