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
// it (the router's answer is what ends the wait, and this is only the limit
// for a router that says nothing). A failed verdict is said as a failed
// request always is, at the latest when the module leaves or the program
// ends, and counted for zq_bus_settle(). A post that has to wait for room
// and sees an earlier one to the same destination fail meanwhile is not
// sent: the producer learns that its destination does not keep up, and
// messages to other destinations go on.
#include "bus_socket.h"
#include "labels.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

enum { FLIGHT_BYTES = 1048576 };

static in_flight *oldest(zq_mod_priv *p) {
    return &p->flight[p->flight_head];
}

// Debug builds check, at every change, that flight_bytes is what the ones
// still waiting for a verdict hold (seq 0: its verdict came out of turn,
// and its bytes went then): a count gone wrong would only slow the module,
// or let it write more than the socket's buffer takes, and show nowhere.
static void check_flight(const zq_mod_priv *p) {
#ifndef NDEBUG
    assert(p->n_flight >= 0 && p->n_flight <= p->flight_depth);
    size_t bytes = 0;
    for (int i = 0; i < p->n_flight; i++) {
        const in_flight *r = &p->flight[(p->flight_head + i) % p->flight_depth];
        if (r->seq) bytes += r->size;
    }
    assert(bytes == p->flight_bytes);
#else
    (void)p;
#endif
}

static void note_failure(zq_mod_priv *p, const in_flight *r, int err) {
    unsigned serial = ++p->fail_serial;
    auto *f = &p->failed[serial % RECENT_FAILURES];
    f->to = r->to;
    f->type = r->type;
    f->err = err;
    f->serial = serial;
    p->settle_failures++;
}

static void fail(zq_mod_priv *p, const in_flight *r, const char *why, int len, int err) {
    zq_fail("%s: %.*s", request_label(r->type, r->to, r->msg), len, why);
    note_failure(p, r, err);
}

// Takes the oldest off, and every one behind it whose verdict came early.
static void pop_settled(zq_mod_priv *p) {
    do {
        in_flight *r = oldest(p);
        if (r->seq) p->flight_bytes -= r->size;
        p->flight_head = (p->flight_head + 1) % p->flight_depth;
        p->n_flight--;
    } while (p->n_flight && oldest(p)->seq == 0);
    check_flight(p);
}

void flight_add(zq_mod_priv *p, const bus_frame *f, int timeout_ms) {
    assert(p->n_flight < p->flight_depth);
    in_flight *r = &p->flight[(p->flight_head + p->n_flight) % p->flight_depth];
    uint32_t size = (uint32_t)sizeof *f + f->len;
    *r = {f->seq, f->type, f->to, f->msg, size, timeout_ms};
    p->flight_bytes += size;
    p->n_flight++;
    check_flight(p);
}

// Room among those on their way: for the threads waiting for it, and for
// latest posts kept for want of it, which the loop writes.
static void room_made(zq_mod_priv *p) {
    lib_wake_all();
    if (p->n_parked) mark_ready(p);
}

int flight_verdict(zq_mod_priv *p, uint32_t seq, int status, const char *text, size_t len) {
    for (int i = 0; i < p->n_flight; i++) {
        in_flight *r = &p->flight[(p->flight_head + i) % p->flight_depth];
        if (r->seq != seq) continue;
        const char *why = len ? text : bus_status_text(status);
        size_t n = len ? len : strlen(why);
        // A latest post replaced by a later one did not fail (P4).
        if (status != BUS_DELIVERED && status != BUS_REPLACED)
            fail(p, r, why, n < 128 ? (int)n : 127, status_errno(status));
        if (i == 0) {
            pop_settled(p);
        } else {
            p->flight_bytes -= r->size;
            r->seq = 0;
            check_flight(p);
        }
        room_made(p);
        return 1;
    }
    return 0;
}

void flight_run(zq_mod_priv *p, uint32_t seq) {
    int any = 0;
    while (p->n_flight && (int32_t)(oldest(p)->seq - seq) <= 0) {
        pop_settled(p); // the oldest, and those behind it answered already
        any = 1;
    }
    if (any) room_made(p);
}

// The bytes of the frame this thread would send next (its waits test
// has_room on this thread).
static thread_local int need_here;

bool flight_fits(const zq_mod_priv *p, int need) {
    if (!p->n_flight) return true;
    return need >= 0 && p->n_flight < p->flight_depth &&
           p->flight_bytes + (size_t)need <= FLIGHT_BYTES;
}

static bool has_room(const zq_mod_priv *p) {
    return p->fd < 0 || flight_fits(p, need_here);
}

static bool all_settled(const zq_mod_priv *p) {
    return !p->n_flight || p->fd < 0;
}

// Waits for the oldest verdict; says the oldest failed when none comes in
// its time. 0, or -1 when the connection was lost.
static int wait_oldest(zq_mod_priv *p, int need) {
    in_flight *r = oldest(p);
    uint32_t seq = r->seq;
    int timeout = r->timeout_ms;
    uint32_t newest = p->seq; // the last written before this wait
    struct timeval left = bus_time_left(timeout);
    wait_result got = wait_until(p, &left, need < 0 ? all_settled : has_room);
    if (got == WAIT_BROKEN || got == WAIT_REFUSED) {
        lose_bus(p, got == WAIT_REFUSED); // a refusal has been said
        return -1;
    }
    if (got == WAIT_DONE || p->fd < 0) return p->fd < 0 ? -1 : 0;
    if (!p->n_flight || oldest(p)->seq != seq) return 0; // another thread's wait moved it on
    if (p->join == JOIN_WAITING) {
        // The join went with the first of them: it is what failed, said
        // once, and the module is off the bus as zq_bus_joined() says.
        join_unanswered(p, timeout);
        p->settle_failures += p->n_flight;
        p->n_flight = 0;
        p->flight_bytes = 0;
        p->join = JOIN_REFUSED;
        p->join_err = ETIMEDOUT;
        lose_bus(p, true);
        return -1;
    }
    char why[64];
    int n = snprintf(why, sizeof why, "no answer from the bus router within %d ms", timeout);
    fail(p, r, why, n, ETIMEDOUT);
    pop_settled(p);
    // The router said nothing for a whole wait. Those behind it written
    // before the wait began, with no longer a wait of their own, are past
    // their deadlines too: they fail now, not after a wait each, so that a
    // module waiting for all of them (terminate(), its destructor) waits
    // once. Told from the sequence numbers: no clock is read for it.
    while (p->n_flight && (int32_t)(oldest(p)->seq - newest) <= 0 &&
           oldest(p)->timeout_ms <= timeout) {
        fail(p, oldest(p), why, n, ETIMEDOUT);
        pop_settled(p);
    }
    return 0;
}

// The errno of a failure to `to` of kind type noted after serial, or 0.
static int failed_since(const zq_mod_priv *p, unsigned serial, int type, rpc_addr_t to) {
    for (unsigned s = p->fail_serial; s != serial && p->fail_serial - s < RECENT_FAILURES; s--) {
        auto *f = &p->failed[s % RECENT_FAILURES];
        if (f->serial == s && f->to == to && (f->type == BUS_BROADCAST) == (type == BUS_BROADCAST))
            return f->err;
    }
    return 0;
}

// Waits until has_room holds for need; a wait of this thread's that this
// one runs within (through another module's filter()) finds its own need
// again after it.
static int wait_room(zq_mod_priv *p, int need) {
    int outer = need_here;
    int r = 0;
    for (;;) {
        need_here = need;
        if (has_room(p)) break;
        if ((r = wait_oldest(p, need)) < 0) break;
    }
    need_here = outer;
    return r;
}

int flight_wait(zq_mod_priv *p, int need, int type, rpc_addr_t to) {
    // Waiting for everything: the latest posts kept for room go first.
    if (need < 0 && p->n_parked && write_parked(p, true) < 0) return -1;
    unsigned serial = p->fail_serial;
    if (wait_room(p, need) < 0)
        return fail_with(p->join == JOIN_REFUSED ? p->join_err : ECONNRESET);
    if (p->fd < 0)
        return need >= 0 ? fail_with(p->join == JOIN_REFUSED ? p->join_err : ENOTCONN) : -1;
    int err = need >= 0 ? failed_since(p, serial, type, to) : 0;
    return err ? fail_with(err) : 0;
}

bool flight_lost(zq_mod_priv *p, bool said) {
    p->settle_failures += drop_parked(p); // never written: lost with the connection
    int n = p->n_flight;
    p->n_flight = 0;
    p->flight_bytes = 0;
    if (!n) return said;
    p->settle_failures += n;
    lib_wake_all();
    if (said) return said;
    if (p->join == JOIN_WAITING) {
        // The join went with the first of them: it is what failed. Said
        // now, not from the loop: a program that leaves or ends next would
        // not get there.
        join_failed(p, join_cut_text(p));
        return true;
    }
    in_flight *r = oldest(p);
    if (n > 1)
        zq_fail("%s and %d more: %s", request_label(r->type, r->to, r->msg), n - 1, loss_text(p));
    else
        zq_fail("%s: %s", request_label(r->type, r->to, r->msg), loss_text(p));
    return true;
}
