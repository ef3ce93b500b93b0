/*
 * Shared by every bus's roles: consumers count whole messages, and the producer reports its run on
 * the board; a failing role exits with status 3.
 */
#include "scale_roles.h"

#include <stdio.h>
#include <unistd.h>

std::vector<char> bench_payload(int size) {
    std::vector<char> v((size_t)size);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (char)(i * 31 + 1);
    return v;
}

void count_message(const role_args &a, long len) {
    if (len != a.size) return; // cut short or grown: not the message that was sent
    consumer_slot &s = a.b->slot[a.slot];
    // Stored before the release increment, so whoever reads received with acquire sees this time
    // too.
    s.last_ns.store(now_ns(), std::memory_order_relaxed);
    s.received.fetch_add(1, std::memory_order_release);
}

void producer_done(const role_args &a, long failed) {
    a.b->end_ns = now_ns();
    a.b->failed = failed;
    a.b->sent = a.count;
    a.b->producer_done = 1;
}

void role_failed(const char *bus, const char *what) {
    fprintf(stderr, "bus_scale: %s: %s\n", bus, what);
    _exit(3);
}
