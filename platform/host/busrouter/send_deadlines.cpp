// The deadlines of the sends in flight, in a binary heap, earliest first,
// with one timer for the earliest (docs/bus.md, S1, S3): a step costs
// O(log n) of the sends in flight, never a walk over every connection.
// Deadlines compare modulo 2^32, as on the wire.
#include "router_state.h"

#include <stdlib.h>

static int earlier(const send_record *a, const send_record *b) {
    return (int32_t)(a->deadline - b->deadline) < 0;
}

static void put(router *r, int i, send_record *s) {
    r->due[i] = s;
    s->slot = i;
}

static void sift_up(router *r, int i) {
    send_record *s = r->due[i];
    while (i > 0 && earlier(s, r->due[(i - 1) / 2])) {
        put(r, i, r->due[(i - 1) / 2]);
        i = (i - 1) / 2;
    }
    put(r, i, s);
}

static void sift_down(router *r, int i) {
    send_record *s = r->due[i];
    for (;;) {
        int child = 2 * i + 1;
        if (child >= r->n_due) break;
        if (child + 1 < r->n_due && earlier(r->due[child + 1], r->due[child])) child++;
        if (!earlier(r->due[child], s)) break;
        put(r, i, r->due[child]);
        i = child;
    }
    put(r, i, s);
}

static void send_deadline_passed(evl_timer *t);

// The timer is due at the earliest deadline.
static void arm(router *r) {
    if (!r->n_due) {
        r->io.timer_cancel(r->io.ctx, &r->send_timer);
        return;
    }
    int32_t left = ms_until(r, r->due[0]->deadline);
    r->send_timer.cb = send_deadline_passed;
    r->send_timer.arg = r;
    r->io.timer_set(r->io.ctx, &r->send_timer, (unsigned)(left > 0 ? left : 0));
}

int deadline_add(router *r, send_record *s) {
    if (r->n_due == r->due_cap) {
        int cap = r->due_cap ? 2 * r->due_cap : 64;
        auto **d = (send_record **)realloc(r->due, (size_t)cap * sizeof(send_record *));
        if (!d) return -1;
        r->due = d;
        r->due_cap = cap;
    }
    put(r, r->n_due++, s);
    sift_up(r, s->slot);
    if (r->due[0] == s) arm(r);
    return 0;
}

void deadline_remove(router *r, send_record *s) {
    int i = s->slot, first = i == 0;
    send_record *last = r->due[--r->n_due];
    if (last != s) {
        put(r, i, last);
        sift_up(r, i);
        sift_down(r, last->slot);
    }
    // The timer stays set for a later deadline than the earliest: it
    // finds nothing due then, and sets itself again.
    if (first && !r->n_due) r->io.timer_cancel(r->io.ctx, &r->send_timer);
}

// Every send whose deadline has come: handed over, its sender hears it is
// late; still in its receiver's queue, it is taken out (queues.cpp says so).
static void send_deadline_passed(evl_timer *t) {
    auto *r = (router *)t->arg;
    r->now32 = (uint32_t)now_ms(r, 1);
    while (r->n_due && ms_until(r, r->due[0]->deadline) <= 0) {
        send_record *s = r->due[0];
        boundary(s->receiver); // whether it was handed over
        if (s->handed_over) {
            send_late(s);
            continue;
        }
        drop_expired(s->receiver);
        if (r->n_due && r->due[0] == s) end_send(s, BUS_EXPIRED, nullptr); // not found there
    }
    arm(r);
    settle(r);
}

void free_deadlines(router *r) {
    free(r->due);
    r->due = nullptr;
    r->n_due = r->due_cap = 0;
}
