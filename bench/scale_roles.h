// The parts each bus plays in the scaling benchmark. Every role runs in a
// process of its own, forked by the orchestrator; it reports through the
// shared board and, its work done, stays connected until it is ended
// (SIGTERM). A role that cannot connect says why and exits with status 3.
#pragma once

#include "scale_board.h"

#include <vector>

struct role_args {
    board *b;
    const char *address; // the daemon's Unix socket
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
};

extern const bus_roles zq_roles, dbus_roles, mqtt_roles;

// Module ids and names on the buses.
enum {
    ZQ_PRODUCER_ID = 90,
    ZQ_RESPONDER_ID = 80,
    ZQ_REQUESTER_ID = 81,
    ZQ_FIRST_CONSUMER_ID = 100,
    ZQ_FIRST_IDLE_ID = 1000,
    BENCH_MSG = 7,
};

// What producers send: size bytes of a pattern, not all zeros.
std::vector<char> bench_payload(int size);
// A consumer got a message of len bytes: it counts when it is whole.
void count_message(const role_args &a, long len);
// The producer's end of the run: what it tried, what failed, when it ended.
void producer_done(const role_args &a, long failed);
// A role could not do its part: says why and ends the process.
[[noreturn]] void role_failed(const char *bus, const char *what);
