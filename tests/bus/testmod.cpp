// A bus module for the platform's tests: joins as a given id and makes the
// requests its arguments list, printing each result.
//   testmod ID [send TO MSG MASK HEX TIMEOUT_MS | post TO MSG MASK HEX |
//               bcast MSG MASK HEX | async TO MSG TIMEOUT_MS]...
//   testmod ID delete-on-message   (deletes itself from inside filter())
//   testmod ID say-and-wait        (prints a line without flushing, stays on the bus)
//   testmod ID chatter COUNT MS    (broadcasts COUNT times, MS milliseconds apart)
//   testmod ID flood TO SIZE COUNT (posts COUNT numbered messages of SIZE bytes, stops
//                                   when a post fails; prints how many were posted: those
//                                   whose verdicts failed later are said on stderr)
//   testmod ID sink COUNT [EVERY MS] (receives COUNT numbered messages, pausing MS
//                                   milliseconds every EVERY of them; prints whether every
//                                   sender's arrived once, whole and in order)
//   testmod ID many N              (N modules with ids ID.., created at once; prints how
//                                   many joined)
//   testmod ID slow MS             (acknowledges each send MS milliseconds late; prints
//                                   "slow ready" once joined and "slow got MSG" as each
//                                   message arrives)
//   testmod ID big KIND TO SIZE TIMEOUT_MS
//                                  (one numbered message 9 of SIZE bytes: KIND send, post,
//                                   bcast or async (send_msg_async, nobody hears of its
//                                   answer); TIMEOUT_MS for send and async; prints
//                                   "big N R", N its number)
//   testmod ID pause MS            (sleeps MS milliseconds)
//   testmod ID timed-send TO MS    (once joined prints "timed-send ready", then sends
//                                   message 9 waiting MS milliseconds; prints "timed-send R
//                                   after T ms")
//   testmod ID outcome TO MS ROOM  (sends message 9 waiting MS milliseconds, with room for
//                                   ROOM bytes of reply; prints "outcome R ERRNO LEN after
//                                   T ms", ERRNO the name of errno, or - for none, LEN the
//                                   reply's length)
//   testmod ID async-outcome TO MS (the same by send_msg_async(); prints "async-outcome
//                                   STATUS ERRNO LEN after T ms" from the callback)
// With TESTMOD_FDS=N in the environment it first opens N descriptors, so that
// its bus connection gets a high one.
#include "bus_host.h"
#include "console.h"
#include "zq_event.h"
#include "zq_module.h"

#include <errno.h>
#include <fcntl.h>
#include <map>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

static int argc_;
static char **argv_;

static std::vector<char> bytes(const char *hex) {
    std::vector<char> v;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        v.push_back((char)strtoul(pair, nullptr, 16));
    }
    return v;
}

// A numbered message: its number, then bytes that follow from it, so that a
// message cut short, mixed with another or altered does not pass as whole.
static std::vector<char> numbered(uint32_t n, size_t size) {
    std::vector<char> v(size < 4 ? 4 : size);
    memcpy(v.data(), &n, 4);
    for (size_t i = 4; i < v.size(); i++)
        v[i] = (char)(n * 31 + i);
    return v;
}

static bool whole(const char *data, int len, uint32_t *n) {
    if (len < 4) return false;
    memcpy(n, data, 4);
    auto want = numbered(*n, (size_t)len);
    return memcmp(want.data(), data, (size_t)len) == 0;
}

// What the sink has seen: per sender, the next number it expects.
static long sink_left, sink_every, sink_pause_ms, sink_seen;
static std::map<int, uint32_t> sink_next;
static int sink_faults;

static void sink_message(rpc_addr_t from, const char *data, int len) {
    uint32_t n;
    uint32_t &next = sink_next[from];
    if (!whole(data, len, &n)) {
        if (sink_faults++ < 5) __wrap_printf("sink: a damaged message from %d\n", from);
    } else if (n != next + 1) {
        if (sink_faults++ < 5)
            __wrap_printf("sink: from %d got %u after %u\n", from, (unsigned)n, (unsigned)next);
        next = n;
    } else {
        next = n;
    }
    sink_seen++;
    if (sink_every && sink_seen % sink_every == 0) usleep((useconds_t)sink_pause_ms * 1000);
    if (--sink_left == 0) {
        __wrap_printf("sink got %ld from %zu senders, %d faults\n", sink_seen, sink_next.size(),
                      sink_faults);
        zq_module::terminate();
    }
}

static long many_left, many_joined;
static uint32_t big_sent; // the number of the last big message

static long long ms_now(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
static long slow_ms = -1;

static int on_ack(rpc_ack_param_set_t r) {
    __wrap_printf("async %d from %d msg %u\n", r.status, r.from, r.msg);
    zq_module::terminate();
}

static const char *errno_name(int r, int err) {
    return r >= 0 ? "-" : strerrorname_np(err) ? strerrorname_np(err) : "?";
}

static long long outcome_start;

static int on_outcome(rpc_ack_param_set_t r) {
    int err = errno, len = 0;
    zq_bus_ack_data(&len);
    __wrap_printf("async-outcome %d %s %d after %lld ms\n", r.status, errno_name(r.status, err),
                  len, ms_now() - outcome_start);
    zq_module::terminate();
}

class testmod : public zq_module {
    // One big numbered message of the kind named; its result.
    int big(const char *kind, rpc_addr_t to, size_t size, int timeout_ms) {
        auto d = numbered(++big_sent, size);
        char *data = d.data();
        int len = (int)d.size();
        if (!strcmp(kind, "send"))
            return send_msg(this, to, 9, 1, data, len, nullptr, nullptr, timeout_ms);
        if (!strcmp(kind, "post")) return post_msg(to, 9, 1, data, len);
        if (!strcmp(kind, "bcast")) return broadcast_msg(9, 1, data, len);
        return send_msg_async(to, 9, 1, data, len, nullptr, nullptr, timeout_ms);
    }

  public:
    testmod() : zq_module(51, 0, 16, 16, 0) {}
    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t from, rpc_addr_t, rpc_msg_t *msg,
               void *data, int len) override {
        if (sink_left) {
            sink_message(from, (const char *)data, len);
            return 0;
        }
        if (slow_ms >= 0) {
            __wrap_printf("slow got %u\n", msg->id);
            fflush(stdout);
            usleep((useconds_t)slow_ms * 1000);
            return 0;
        }
        if (argc_ > 2 && !strcmp(argv_[2], "delete-on-message")) {
            __wrap_printf("deleting on message %u\n", msg->id);
            fflush(stdout);
            delete this; // the loop then has nothing left and ends the process
        }
        return 0;
    }
    // A sink hears of the end of its connection here, after its last message.
    void on_release() override {
        if (sink_left) __wrap_printf("released after %ld messages\n", sink_seen);
    }
    void on_run(void *ctx) override {
        for (int i = 2; i < argc_;) {
            const char *op = argv_[i];
            auto num = [&](int k) { return strtoul(argv_[i + k], nullptr, 0); };
            int r;
            if (!strcmp(op, "send")) {
                auto d = bytes(argv_[i + 4]);
                r = send_msg(ctx, (int)num(1), (unsigned)num(2), (unsigned)num(3), d.data(),
                             (int)d.size(), nullptr, nullptr, (int)num(5));
                i += 6;
            } else if (!strcmp(op, "post")) {
                auto d = bytes(argv_[i + 4]);
                r = post_msg((int)num(1), (unsigned)num(2), (unsigned)num(3), d.data(),
                             (int)d.size());
                i += 5;
            } else if (!strcmp(op, "bcast")) {
                auto d = bytes(argv_[i + 3]);
                r = broadcast_msg((unsigned)num(1), (unsigned)num(2), d.data(), (int)d.size());
                i += 4;
            } else if (!strcmp(op, "delete-on-message")) {
                __wrap_printf("waiting\n");
                fflush(stdout);
                return;
            } else if (!strcmp(op, "chatter")) {
                for (unsigned k = 0; k < num(1); k++) {
                    broadcast_msg(5, 1, nullptr, 0);
                    usleep((useconds_t)num(2) * 1000);
                }
                r = 0;
                i += 3;
            } else if (!strcmp(op, "flood")) {
                unsigned long count = num(3), sent = 0;
                r = 0;
                while (sent < count && r == 0) {
                    auto d = numbered((uint32_t)(sent + 1), num(2));
                    r = post_msg((int)num(1), 7, 1, d.data(), (int)d.size());
                    if (r == 0) sent++;
                }
                __wrap_printf("flood posted %lu\n", sent);
                i += 4;
                continue;
            } else if (!strcmp(op, "sink")) {
                sink_left = (long)num(1);
                if (i + 3 < argc_) sink_every = (long)num(2), sink_pause_ms = (long)num(3);
                if (zq_bus_joined(ctx) < 0) terminate();
                __wrap_printf("sink ready\n");
                fflush(stdout);
                return;
            } else if (!strcmp(op, "many")) {
                if (zq_bus_joined(ctx) == 0) many_joined++;
                if (--many_left == 0) {
                    __wrap_printf("joined %ld\n", many_joined);
                    terminate();
                }
                return;
            } else if (!strcmp(op, "slow")) {
                slow_ms = (long)num(1);
                if (zq_bus_joined(ctx) < 0) terminate();
                __wrap_printf("slow ready\n");
                fflush(stdout);
                return;
            } else if (!strcmp(op, "big")) {
                r = big(argv_[i + 1], (int)num(2), num(3), (int)num(4));
                __wrap_printf("big %u %d\n", (unsigned)big_sent, r);
                fflush(stdout);
                i += 5;
                continue;
            } else if (!strcmp(op, "pause")) {
                usleep((useconds_t)num(1) * 1000);
                i += 2;
                continue;
            } else if (!strcmp(op, "timed-send")) {
                if (zq_bus_joined(ctx) < 0) terminate();
                __wrap_printf("timed-send ready\n");
                fflush(stdout);
                char one = 1;
                long long start = ms_now();
                r = send_msg(ctx, (int)num(1), 9, 1, &one, 1, nullptr, nullptr, (int)num(2));
                __wrap_printf("timed-send %d after %lld ms\n", r, ms_now() - start);
                i += 3;
                continue;
            } else if (!strcmp(op, "outcome")) {
                std::vector<char> room(num(3) + 1);
                int len = (int)num(3);
                char one = 1;
                long long start = ms_now();
                r = send_msg(ctx, (int)num(1), 9, 1, &one, 1, room.data(), &len, (int)num(2));
                int err = errno;
                __wrap_printf("outcome %d %s %d after %lld ms\n", r, errno_name(r, err), len,
                              ms_now() - start);
                i += 4;
                continue;
            } else if (!strcmp(op, "async-outcome")) {
                char one = 1;
                outcome_start = ms_now();
                r = send_msg_async((int)num(1), 9, 1, &one, 1, on_outcome, nullptr, (int)num(2));
                if (r < 0) __wrap_printf("async-outcome call %d\n", r);
                fflush(stdout);
                return; // the callback ends the run
            } else if (!strcmp(op, "say-and-wait")) {
                __wrap_printf("ready\n");
                return;
            } else if (!strcmp(op, "async")) {
                r = send_msg_async((int)num(1), (unsigned)num(2), 0, nullptr, 0, on_ack, nullptr,
                                   (int)num(3));
                __wrap_printf("async queued %d\n", r);
                return; // the callback ends the run
            } else {
                fprintf(stderr, "testmod: unknown request %s\n", op);
                exit(1);
            }
            __wrap_printf("%s %d\n", op, r);
        }
        destroy();
        terminate();
    }
};

// Opens n descriptors, with room for spare more (raising the soft limit as
// far as the hard one allows); 0, or -1 when the system does not allow that many.
static int open_many(long n, long spare) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < (rlim_t)(n + spare + 64)) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)(n + spare + 64)) return -1;
        rl.rlim_cur = (rlim_t)(n + spare + 64);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    }
    for (long i = 0; i < n; i++)
        if (open("/dev/null", O_RDONLY) < 0) return -1;
    return 0;
}

int main(int argc, char **argv) {
    argc_ = argc;
    argv_ = argv;
    if (argc < 2) {
        fprintf(stderr, "usage: testmod ID REQUEST...\n");
        return 1;
    }
    if (const char *fds = getenv("TESTMOD_FDS")) {
        if (open_many(strtol(fds, nullptr, 10), 0) < 0) {
            fprintf(stderr, "testmod: cannot open %s descriptors\n", fds);
            return 77;
        }
    }
    unsigned id = (unsigned)strtoul(argv[1], nullptr, 0);
    if (argc > 3 && !strcmp(argv[2], "many")) {
        long n = strtol(argv[3], nullptr, 10);
        if (open_many(0, n) < 0) return 77;
        many_left = n;
        for (long k = 0; k < n; k++)
            (new testmod)->create(id + (unsigned)k, nullptr);
    } else {
        (new testmod)->create(id, nullptr);
    }
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}
