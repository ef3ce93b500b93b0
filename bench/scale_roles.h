// The parts each bus plays in the scaling benchmark. Every role runs in a
// process of its own, forked by the orchestrator; it reports through the
// shared board and, its work done, stays connected until it is ended
// (SIGTERM). A role that cannot connect says why and exits with status 3.
#pragma once

#include "scale_board.h"

#include <vector>

struct role_args {
    board *b;
    const char *address; // the daemon's Unix socket, or its URL (nats-server)
    int slot;            // a consumer's place on the board (and its module id's offset)
    long count;          // messages to send or round trips to make
    int size;            // payload bytes
    int fanout;          // 0: one consumer, addressed; else a broadcast to every consumer
    int idle;            // connections an idle holder opens
    int first_idle;      // this holder's first idle connection, counting from 0
};

struct bus_roles {
    const char *name;
    // Counts every whole message (count_message) of the flow it joined.
    void (*consume)(const role_args &a);
    // Waits for go, then sends a.count messages of a.size bytes: to the one
    // consumer, or to all of them (a.fanout).
    void (*produce)(const role_args &a);
    // Answers each request with an empty reply.
    void (*respond)(const role_args &a);
    // Waits for go, then makes a.count requests of a.size bytes one after
    // another, writing each one's time to latencies().
    void (*request)(const role_args &a);
    // Opens a.idle connections that say who they are and then do nothing.
    void (*hold)(const role_args &a);
    // Carries between one pair of connections at a time (the floor): no
    // fan-out, no idle connections beside a flow.
    bool pairs_only;
};

extern const bus_roles zq_roles, nats_roles, mqtt_roles, dbus_roles, floor_roles;

// What producers send: size bytes of a pattern, not all zeros.
std::vector<char> bench_payload(int size);
// A consumer got a message of len bytes: it counts when it is whole.
void count_message(const role_args &a, long len);
// The producer's end of the run: what it tried, what failed, when it ended.
void producer_done(const role_args &a, long failed);
// A role could not play its role: says why and ends the process.
[[noreturn]] void role_failed(const char *bus, const char *what);

// The producer's and the requester's run: waits for go, makes a.count
// attempts one after another (one() returns 0 when its bus took the
// message), says how it went on the board, then lingers. With timed, each
// attempt's time goes to latencies().
template <class F> [[noreturn]] void run_attempts(const role_args &a, bool timed, F one) {
    long long *lat = latencies(a.b);
    wait_go(a.b);
    a.b->start_ns = now_ns();
    long failed = 0;
    for (long i = 0; i < a.count; i++) {
        long long t0 = timed ? now_ns() : 0;
        failed += one() != 0;
        if (timed) lat[i] = now_ns() - t0;
    }
    producer_done(a, failed);
    linger();
}

// An idle holder whose connections are made one after another (open()
// returns once one is established), each counted on the board.
template <class F> [[noreturn]] void hold_connections(const role_args &a, F open) {
    for (int i = 0; i < a.idle; i++) {
        open();
        a.b->idle_ready.fetch_add(1);
    }
    linger();
}
