/*
 * Runs one flow or round-trip measurement by forking role processes into a crew and polling the
 * shared board until each phase is done. The daemon's CPU time and memory are read around the run.
 * A flow starts the idle holders, then the consumers, then the producer; a round trip starts the
 * responder, then the requester. Every wait goes through wait_for, where an early exit or a
 * deadline aborts the phase, and each measure call ends all forked roles afterwards.
 */
#include "scale_measure.h"

#include "proc_stats.h"
#include "scale_process.h"

#include <algorithm>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <vector>

namespace {

const int IDLE_PER_PROCESS = 250; // idle connections one holder process opens
const int START_MS = 60000;       // for every role to connect, idle ones included
const int QUIET_MS = 3000;        // nothing more for this long after the last send: lost
const int POLL_US = 2000;

// The role processes of one run.
struct crew {
    std::vector<pid_t> pids;
    const char *bus;
};

int spawn(crew *c, void (*role)(const role_args &), const role_args &a) {
    pid_t pid = fork_child();
    if (pid < 0) {
        perror("bus_scale: fork");
        return -1;
    }
    if (pid == 0) {
        role(a);
        _exit(0);
    }
    c->pids.push_back(pid);
    return 0;
}

bool any_ended(crew *c) {
    for (pid_t &p : c->pids)
        if (child_ended(&p)) return true;
    return false;
}

// All at once first: sixty-four consumers must not take a second each.
void end_all(crew *c) {
    for (pid_t p : c->pids)
        if (p > 0) kill(p, SIGTERM);
    for (pid_t &p : c->pids)
        end_child(&p);
}

// Roles never end by themselves: one that has is a failure.
template <class F> int wait_for(crew *c, long long ms, const char *what, F done) {
    long long deadline = now_ns() + ms * 1000000LL;
    while (!done()) {
        bool ended = any_ended(c);
        // An early exit is checked first, so a crash near the deadline is reported as a crash and
        // not as a timeout.
        if (ended || now_ns() > deadline) {
            fprintf(stderr, "bus_scale: %s: %s\n", c->bus, ended ? "a role ended early" : what);
            return -1;
        }
        usleep(POLL_US);
    }
    return 0;
}

long total_received(board *b, int consumers) {
    long n = 0;
    for (int i = 0; i < consumers; i++)
        n += b->slot[i].received.load(std::memory_order_acquire);
    return n;
}

// After the last send: until every delivery is counted, or none has come
// for QUIET_MS (the rest is lost).
void wait_deliveries(board *b, int consumers, long expected) {
    // A count is never -1, so the first poll always starts the quiet clock.
    long seen = -1;
    long long since = now_ns();
    for (;;) {
        long got = total_received(b, consumers);
        if (got >= expected) return;
        if (got != seen) {
            seen = got;
            since = now_ns();
        } else if (now_ns() - since > QUIET_MS * 1000000LL) {
            return;
        }
        usleep(POLL_US);
    }
}

int start_idle(crew *c, board *b, const bench_bus &bus, role_args a, int idle) {
    for (int k = 0; k < idle; k += IDLE_PER_PROCESS) {
        // Idle connections are split across holder processes: 600 idle gives three holders of 250,
        // 250 and 100.
        a.idle = std::min(IDLE_PER_PROCESS, idle - k);
        a.first_idle = k;
        if (spawn(c, bus.roles->hold, a) < 0) return -1;
    }
    return wait_for(c, START_MS, "the idle connections did not all connect",
                    [&] { return b->idle_ready >= idle; });
}

// Starts the producer and lets it go once it is connected; 0 once it has
// sent everything.
int run_producer(crew *c, board *b, void (*role)(const role_args &), const role_args &a,
                 double *cpu0, pid_t daemon) {
    if (spawn(c, role, a) < 0 || wait_for(c, START_MS, "the producer did not connect",
                                          [&] { return b->producer_ready != 0; }))
        return -1;
    *cpu0 = cpu_seconds(daemon);
    b->go = 1;
    // A count of 200000 gives 200000 ms; any count below 60000 gets the 60 s floor.
    long long budget_ms = std::max(60000L, a.count); // a millisecond a message at the slowest
    return wait_for(c, budget_ms, "the producer did not finish in time",
                    [&] { return b->producer_done != 0; });
}

int run_flow(crew *c, board *b, const bench_bus &bus, const flow_plan &s, flow_result *out) {
    // fanout is set only for more than one consumer: one consumer gets posts, several get
    // broadcasts.
    role_args a = {b, bus.daemon->address, 0, s.count, s.size, s.consumers > 1, 0, 0};
    out->idle_kib = NAN;
    if (s.idle) {
        long kib0 = status_kib(bus.daemon->pid, "VmRSS");
        if (start_idle(c, b, bus, a, s.idle) < 0) return -1;
        long kib1 = status_kib(bus.daemon->pid, "VmRSS");
        // Resident growth is shared over the idle connections: 8000 KiB for 1000 of them is 8 KiB
        // each; it stays NaN when either read fails.
        if (kib0 >= 0 && kib1 >= 0) out->idle_kib = (double)(kib1 - kib0) / s.idle;
    }
    for (int i = 0; i < s.consumers; i++) {
        a.slot = i;
        if (spawn(c, bus.roles->consume, a) < 0) return -1;
    }
    auto ready = [&] {
        for (int i = 0; i < s.consumers; i++)
            if (!b->slot[i].ready) return false;
        return true;
    };
    if (wait_for(c, START_MS, "the consumers did not all connect", ready) < 0) return -1;
    a.slot = 0;
    double cpu0;
    if (run_producer(c, b, bus.roles->produce, a, &cpu0, bus.daemon->pid) < 0) return -1;
    // Built from what was actually sent, not from the plan: 1000 sent to 4 consumers expects 4000
    // deliveries.
    out->expected = b->sent * s.consumers;
    wait_deliveries(b, s.consumers, out->expected);
    out->cpu_s = cpu_seconds(bus.daemon->pid) - cpu0;
    out->received = total_received(b, s.consumers);
    out->send_errors = b->failed;
    long long last = b->end_ns;
    // The run ends at the later of the producer's end and the last receipt: 4000 received over 0.5
    // s is a rate of 8000 a second.
    for (int i = 0; i < s.consumers; i++)
        last = std::max(last, b->slot[i].last_ns.load());
    out->rate = out->received / ((double)(last - b->start_ns) / 1e9);
    return 0;
}

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<long long> &v, double p) {
    // For 1000 values and p 0.50, the rank is 500 and index 499 is picked; a rank of 0 is clamped
    // to the first value.
    size_t rank = (size_t)ceil(p * (double)v.size());
    return (double)v[rank ? rank - 1 : 0];
}

int run_trips(crew *c, board *b, const bench_bus &bus, role_args a, trip_result *out) {
    if (spawn(c, bus.roles->respond, a) < 0 ||
        wait_for(c, START_MS, "the responder did not connect",
                 [&] { return b->slot[0].ready != 0; }))
        return -1;
    double cpu0;
    if (run_producer(c, b, bus.roles->request, a, &cpu0, bus.daemon->pid) < 0) return -1;
    // The requester fills exactly count slots, because count was capped at latency_cap.
    std::vector<long long> v(latencies(b), latencies(b) + a.count);
    std::sort(v.begin(), v.end());
    out->count = a.count;
    out->failed = b->failed;
    out->p50_us = percentile(v, 0.50) / 1e3;
    out->p99_us = percentile(v, 0.99) / 1e3;
    return 0;
}

} // namespace

int measure_flow(board *b, const bench_bus &bus, const flow_plan &plan, flow_result *out) {
    // Cleared first, so the flags and counts left by the previous run cannot satisfy this run's
    // waits.
    board_reset(b);
    crew c = {{}, bus.roles->name};
    int r = run_flow(&c, b, bus, plan, out);
    // Every forked role is ended, whether the run succeeded or not.
    end_all(&c);
    return r;
}

int measure_round_trip(board *b, const bench_bus &bus, long count, int size, trip_result *out) {
    board_reset(b);
    crew c = {{}, bus.roles->name};
    role_args a = {b, bus.daemon->address, 0, std::min(count, b->latency_cap), size, 0, 0, 0};
    int r = run_trips(&c, b, bus, a, out);
    end_all(&c);
    return r;
}
