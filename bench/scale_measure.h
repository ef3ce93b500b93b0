// One measurement on one bus: its roles forked, the run timed through the
// board, the daemon's CPU read around it, every role ended after it.
#pragma once

#include "scale_board.h"
#include "scale_daemons.h"
#include "scale_roles.h"

struct bench_bus {
    const bus_roles *roles;
    const daemon_proc *daemon;
};

// consumers 1: posts to that one consumer; more: broadcasts to all of them.
// idle: connections held open, doing nothing, beside the flow.
struct flow_plan {
    int consumers;
    long count; // messages the producer sends
    int size;   // payload bytes
    int idle;
};

struct flow_result {
    long expected;    // deliveries: count for each consumer
    long received;    // whole messages the consumers counted
    double rate;      // deliveries a second, from the first send to the last receipt
    double cpu_s;     // the daemon's user and system CPU over the run
    long send_errors; // sends the producer's bus refused
    double idle_kib;  // the daemon's resident memory grown while the idle connections joined,
                      // per connection (KiB); NaN without them
};

struct trip_result {
    double p50_us, p99_us;
    long count, failed;
};

// 0, or -1 when the run could not be made (a role did not start, or the
// producer did not finish in time; said on stderr).
int measure_flow(board *b, const bench_bus &bus, const flow_plan &plan, flow_result *out);
// count requests of size bytes, one after another.
int measure_round_trip(board *b, const bench_bus &bus, long count, int size, trip_result *out);
