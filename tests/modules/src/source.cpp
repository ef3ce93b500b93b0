// The producers of our tests.
//   source burst ID TO COUNT
//       from on_run(), posts COUNT stamped messages of 16 bytes to TO at the
//       default wait, then waits for their verdicts (zq_bus_settle()); says
//       post_failures (posts that returned -1), settle (what zq_bus_settle()
//       returned: verdicts that failed) and elapsed_ms.
//   source async ID TO COUNT...
//       from on_run(), for each COUNT in turn: COUNT send_msg_async() calls
//       to TO in a row, then zq_bus_settle(); says calls_failed_COUNT and
//       ms_COUNT (first call to every answer in). Once every callback has
//       run: callbacks_COUNT and callback_failures_COUNT (status not 0).
//   source threads ID TO THREADS COUNT
//       THREADS threads post COUNT stamped messages each to TO through one
//       module (the stream is the thread's number) while the main thread
//       turns the loop; then zq_bus_settle(); says post_failures, settle and
//       elapsed_ms.
//   source worker-send ID TO COUNT
//       a worker thread sends COUNT stamped messages to TO with send_msg()
//       while the main thread turns the loop; says send_failures and
//       elapsed_ms.
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <atomic>
#include <thread>
#include <vector>

enum role { BURST, ASYNC, THREADS, WORKER_SEND };

static role chosen;
static rpc_addr_t to;
static long count;
static void *bus_ctx; // what on_run() got
static bool running;  // on_run() has run
static bool finished; // on_run()'s work is done

// One round of asynchronous sends: its callbacks count here.
struct round {
    long count, calls_failed, callbacks, failures;
};
static std::vector<round> rounds;

static int on_answer(rpc_ack_param_set_t r) {
    auto *rd = (round *)r.user;
    rd->callbacks++;
    if (r.status != 0) rd->failures++;
    return 0;
}

class source_module : public zq_module {
  public:
    source_module() : zq_module(51, 0, 16, 16, 0) {}

    void on_run(void *ctx) override {
        bus_ctx = ctx;
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        running = true;
        if (chosen == BURST) burst(ctx);
        if (chosen == ASYNC) async_rounds(ctx);
        finished = true;
    }

  private:
    void burst(void *ctx) {
        long long start = now_us();
        long failures = 0;
        for (long i = 0; i < count; i++) {
            stamp s = make_stamp(0, (uint32_t)i);
            if (post_msg(to, 1, 0, (char *)&s, sizeof s) < 0) failures++;
        }
        int settled = zq_bus_settle(ctx);
        int err = errno;
        say("post_failures", "%ld", failures);
        say_call("settle", settled, err);
        say("elapsed_ms", "%lld", (now_us() - start) / 1000);
    }

    void async_rounds(void *ctx) {
        for (size_t k = 0; k < rounds.size(); k++) {
            round &rd = rounds[k];
            long long start = now_us();
            for (long i = 0; i < rd.count; i++) {
                stamp s = make_stamp((uint32_t)k, (uint32_t)i);
                if (send_msg_async(to, 2, 0, (char *)&s, sizeof s, on_answer, &rd, 0) < 0)
                    rd.calls_failed++;
            }
            int settled = zq_bus_settle(ctx);
            int err = errno;
            char key[64];
            snprintf(key, sizeof key, "settle_%ld", rd.count);
            say_call(key, settled, err);
            snprintf(key, sizeof key, "calls_failed_%ld", rd.count);
            say(key, "%ld", rd.calls_failed);
            snprintf(key, sizeof key, "ms_%ld", rd.count);
            say(key, "%lld", (now_us() - start) / 1000);
        }
    }
};

static source_module *module;

// Turns the loop until done() or limit_ms have passed; done()'s last word.
// A turn waits at most 50 ms: what done() waits for may be another thread's
// and wake nothing in the loop.
template <class Done> static bool turn_until(Done done, long limit_ms) {
    long long end = now_ms() + limit_ms;
    while (!done()) {
        long long left = end - now_ms();
        if (left <= 0) return false;
        if (zq_event_turn(left < 50 ? (int)left : 50) < 0) return done();
    }
    return true;
}

static void threads(int n) {
    std::atomic<long> failures{0};
    std::atomic<int> done{0};
    long long start = now_us();
    std::vector<std::thread> posters;
    for (int t = 0; t < n; t++)
        posters.emplace_back([t, &failures, &done] {
            for (long i = 0; i < count; i++) {
                stamp s = make_stamp((uint32_t)t, (uint32_t)i);
                if (module->post_msg(to, 1, 0, (char *)&s, sizeof s) < 0) failures++;
            }
            done++;
        });
    if (!turn_until([&] { return done == n; }, 240000)) say("threads_stuck", "%d", n - done);
    for (auto &t : posters)
        t.join();
    int settled = zq_bus_settle(bus_ctx);
    int err = errno;
    say("post_failures", "%ld", failures.load());
    say_call("settle", settled, err);
    say("elapsed_ms", "%lld", (now_us() - start) / 1000);
}

static void worker_send() {
    std::atomic<long> failures{0};
    std::atomic<bool> done{false};
    long long start = now_us();
    std::thread worker([&] {
        for (long i = 0; i < count; i++) {
            stamp s = make_stamp(0, (uint32_t)i);
            if (module->send_msg(bus_ctx, to, 3, 0, (char *)&s, sizeof s, nullptr, nullptr, 0) < 0)
                failures++;
        }
        done = true;
    });
    if (!turn_until([&] { return done.load(); }, 240000)) say("worker_stuck", "1");
    worker.join();
    say("send_failures", "%ld", failures.load());
    say("elapsed_ms", "%lld", (now_us() - start) / 1000);
}

int main(int argc, char **argv) {
    const char *r = argc > 1 ? argv[1] : "";
    if (!strcmp(r, "burst") && argc == 5) {
        chosen = BURST;
    } else if (!strcmp(r, "async") && argc >= 5) {
        chosen = ASYNC;
        for (int i = 4; i < argc; i++)
            rounds.push_back({atol(argv[i]), 0, 0, 0});
    } else if (!strcmp(r, "threads") && argc == 6) {
        chosen = THREADS;
    } else if (!strcmp(r, "worker-send") && argc == 5) {
        chosen = WORKER_SEND;
    } else {
        fprintf(stderr, "usage: source burst ID TO COUNT | async ID TO COUNT... | "
                        "threads ID TO THREADS COUNT | worker-send ID TO COUNT\n");
        return 1;
    }
    to = atoi(argv[3]);
    count = atol(argv[argc - 1]);
    module = new source_module;
    if (module->create((unsigned)atoi(argv[2]), nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    if (!turn_until([] { return running; }, 20000)) {
        say("running", "0");
        zq_module::terminate();
    }
    if (chosen == THREADS) threads(atoi(argv[4]));
    if (chosen == WORKER_SEND) worker_send();
    if (chosen == ASYNC) {
        turn_until([] { return finished; }, 240000);
        auto all_in = [] {
            for (const round &rd : rounds)
                if (rd.callbacks < rd.count - rd.calls_failed) return false;
            return true;
        };
        turn_until(all_in, 60000);
        for (const round &rd : rounds) {
            char key[64];
            snprintf(key, sizeof key, "callbacks_%ld", rd.count);
            say(key, "%ld", rd.callbacks);
            snprintf(key, sizeof key, "callback_failures_%ld", rd.count);
            say(key, "%ld", rd.failures);
        }
    }
    module->destroy();
    zq_module::terminate();
}
