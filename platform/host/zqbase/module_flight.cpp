// Posts and broadcasts do not wait for each other: a module writes several
// before it waits for the oldest verdict, so a producer makes no round trip
// per message. How many: the module's depth, and no more bytes than the
// connection's socket buffer surely holds, so that writing one never waits
// behind the others; a larger frame goes alone.
//
// The router answers a module's frames in order, and holds a frame for a
// full receiver up to the wait the frame carries before it reads the next,
// answering before that wait is over: so the module waits for the oldest
// verdict as long as the oldest's own wait, from when it starts waiting for
// it (no clock is read: the router's answer is what ends the wait, and this
// is only the limit for a router that says nothing). A failed verdict
// is said as a failed request always is, at the latest when the module
// leaves or the program ends; a post that has to wait for room and sees an
// earlier one fail meanwhile is not sent (the producer learns that its
// destination does not keep up).
#include "bus_socket.h"
#include "labels.h"
#include "log.h"
#include "module_priv.h"

#include <string.h>

enum { FLIGHT_BYTES = 64 * 1024 };

static in_flight *oldest(zq_mod_priv *p) {
    return &p->flight[p->flight_head];
}

static void fail(zq_mod_priv *p, const in_flight *r, const char *why, int len) {
    zq_fail("%s: %.*s", request_label(r->type, r->to, r->msg), len, why);
    p->flight_failures++;
}

// Takes the oldest off, and every one behind it whose verdict came early.
static void pop_settled(zq_mod_priv *p) {
    do {
        in_flight *r = oldest(p);
        if (r->seq) p->flight_bytes -= r->size;
        p->flight_head = (p->flight_head + 1) % MAX_IN_FLIGHT;
        p->n_flight--;
    } while (p->n_flight && oldest(p)->seq == 0);
}

void flight_add(zq_mod_priv *p, const bus_frame *f, int timeout_ms) {
    in_flight *r = &p->flight[(p->flight_head + p->n_flight) % MAX_IN_FLIGHT];
    uint32_t size = (uint32_t)sizeof *f + f->len;
    *r = {f->seq, f->type, f->to, f->msg, size, timeout_ms};
    p->flight_bytes += size;
    p->n_flight++;
}

int flight_verdict(zq_mod_priv *p, uint32_t seq, int status, const char *text, size_t len) {
    for (int i = 0; i < p->n_flight; i++) {
        in_flight *r = &p->flight[(p->flight_head + i) % MAX_IN_FLIGHT];
        if (r->seq != seq) continue;
        if (status != BUS_DELIVERED && len)
            fail(p, r, text, len < 128 ? (int)len : 127);
        else if (status != BUS_DELIVERED)
            fail(p, r, bus_status_text(status), (int)strlen(bus_status_text(status)));
        if (i == 0) {
            pop_settled(p);
        } else {
            p->flight_bytes -= r->size;
            r->seq = 0;
        }
        return 1;
    }
    return 0;
}

// flight_need: the bytes of the frame to go next, or -1 to wait for all.
static int has_room(const zq_mod_priv *p) {
    if (!p->n_flight) return 1;
    return p->flight_need >= 0 && p->n_flight < p->flight_depth &&
           p->flight_bytes + (size_t)p->flight_need <= FLIGHT_BYTES;
}

// Waits for the oldest verdict; says the oldest failed when none comes in
// its time. 0, or -1 when the connection was lost.
static int wait_oldest(zq_mod_priv *p) {
    in_flight *r = oldest(p);
    struct timeval left = bus_time_left(r->timeout_ms);
    int got = wait_until(p, &left, has_room);
    if (got < 0) {
        lose_bus(p, got == -2); // a refusal has been said
        return -1;
    }
    if (got == 1) return 0;
    if (p->join == JOIN_WAITING) {
        // The join went with the first of them: it is what failed.
        join_unanswered(p, r->timeout_ms);
        p->flight_failures++;
        p->n_flight = 0;
        p->flight_bytes = 0;
    } else {
        zq_fail("%s: no answer from the bus router within %d ms",
                request_label(r->type, r->to, r->msg), r->timeout_ms);
        p->flight_failures++;
        pop_settled(p);
    }
    return 0;
}

int flight_wait(zq_mod_priv *p, int need) {
    p->flight_need = need;
    int failures = p->flight_failures;
    while (!has_room(p))
        if (p->fd < 0 || wait_oldest(p) < 0) return -1;
    return need >= 0 && p->flight_failures != failures ? -1 : 0;
}

int flight_lost(zq_mod_priv *p, int said) {
    int n = p->n_flight;
    p->n_flight = 0;
    p->flight_bytes = 0;
    if (!n || said) return said;
    if (p->join == JOIN_WAITING) {
        // The join went with the first of them: it is what failed. Said
        // now, not from the event loop: a program that leaves or ends next
        // would not get there.
        join_failed(p, join_cut_text(p));
        p->flight_failures++;
        return 1;
    }
    in_flight *r = oldest(p);
    if (n > 1)
        zq_fail("%s and %d more: %s", request_label(r->type, r->to, r->msg), n - 1, loss_text(p));
    else
        zq_fail("%s: %s", request_label(r->type, r->to, r->msg), loss_text(p));
    p->flight_failures++;
    return 1;
}

void flight_settle_all(void) {
    for (zq_mod_priv *p = all_modules(); p; p = p->next_priv)
        if (p->n_flight) flight_wait(p, -1);
}
