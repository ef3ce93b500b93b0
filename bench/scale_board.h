// The board that the benchmark's processes share: the orchestrator sets the
// start signal, the producer says what it sent and when, every consumer
// counts what it received. It lives in memory mapped before the roles are
// forked, so each process writes its own fields and nobody sends figures
// over the bus being measured.
#pragma once

#include <atomic>

enum { MAX_CONSUMERS = 64 };

// A cache line each: consumers on different CPUs do not slow one another.
struct alignas(64) consumer_slot {
    std::atomic<int> ready;         // joined, subscribed: messages may come
    std::atomic<long> received;     // whole messages counted
    std::atomic<long long> last_ns; // when the last of them came (now_ns)
};

struct board {
    std::atomic<int> go;             // the producer may start
    std::atomic<int> producer_ready; // the producer is connected and waits for go
    std::atomic<int> producer_done;
    std::atomic<long> sent;   // messages the producer tried to send
    std::atomic<long> failed; // of them, those its bus said were not delivered
    std::atomic<long long> start_ns, end_ns;
    std::atomic<long> idle_ready; // idle connections established
    consumer_slot slot[MAX_CONSUMERS];
    long latency_cap; // room in latencies()
};

// A board shared with every process forked after this, with room for
// latency_cap round trip times. Null when the memory cannot be had.
board *board_open(long latency_cap);
// Back to all zero, keeping its room.
void board_reset(board *b);
// The round trip times in nanoseconds, as the requester writes them.
long long *latencies(board *b);

// CLOCK_MONOTONIC in nanoseconds: one clock for every process.
long long now_ns(void);

// The producer waits here, connected, until the orchestrator says go.
void wait_go(board *b);
// A role whose work is done stays connected until it is ended: its leaving
// must not fall inside another's measurement.
[[noreturn]] void linger(void);
