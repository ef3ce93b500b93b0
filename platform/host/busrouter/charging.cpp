// What each client is charged, and what it may hold (docs/bus.md, R1).
//
// Every byte the router allocates for a client is charged to it when it is
// allocated: its queue's buffer, its input buffer and the list of modules a
// held broadcast still owes, each by its capacity, not by what fills it. A
// buffer grows only as far as its client may be charged; only a frame of
// the client's own input, and the answers and verdicts owed to it, may take
// it past that, by at most one read. Each client may hold FLOOR bytes
// whatever the others hold; beyond that it draws on one pool all share.
#include "router_state.h"

#include <assert.h>

size_t excess(size_t used) {
    return used > FLOOR ? used - FLOOR : 0;
}

// What the router has allocated for c now, and the room it keeps for the
// answers to c's sends in flight (docs/bus.md, S6).
size_t allocated(const client *c) {
    return c->cap + c->rd.cap + (size_t)c->owed_cap * sizeof *c->owed + c->reserved;
}

// Every client is charged what is allocated for it, and the pool's count is
// the sum of their excess over the floor. A walk per change would make a
// crowd's every message cost the whole crowd: past a thousand clients it is
// left to the tests (router_check_charges).
#ifndef NDEBUG
static void check_charges(const router *r) {
    if (r->n_clients > 1000) return;
    assert(router_check_charges(r));
}
#endif

int router_check_charges(const router *r) {
    size_t sum = 0;
    for (const client *c = r->clients; c; c = c->next) {
        if (c->used != (c->dead ? 0 : allocated(c))) return 0;
        sum += excess(c->used);
    }
    return sum == r->pool_used;
}

// Charges c for what is allocated for it now (nothing once it has gone: its
// buffers are freed with it). Bytes given back to the pool let the clients
// that wait for it go on (settle() wakes them).
void account(client *c) {
    router *r = c->r;
    size_t used = c->dead ? 0 : allocated(c);
    size_t before = excess(c->used), after = excess(used);
    r->pool_used = r->pool_used - before + after;
    c->used = used;
    if (after)
        list_add(&r->holders, c, &client::holder_link);
    else
        list_remove(&r->holders, c, &client::holder_link);
    if (after < before && (r->n_pool_wait || r->pool_waiters.n) && r->pool_used <= r->pool / 4 * 3)
        r->pool_freed = 1;
    if (after < before && r->line_first) r->line_due = 1; // room for the first in line?
#ifndef NDEBUG
    check_charges(r);
#endif
}

// How many bytes more may be allocated for c: what is left of its floor,
// and what is left of the pool.
size_t charge_room(const client *c) {
    const router *r = c->r;
    size_t own = c->used < FLOOR ? FLOOR - c->used : 0;
    size_t shared = r->pool_used < r->pool ? r->pool - r->pool_used : 0;
    return own + shared;
}

// Whether add bytes more may be allocated for c.
int may_hold(const client *c, size_t add) {
    return add <= charge_room(c);
}

// Whether c's input starts with a large frame it has room for whole
// (reservations.cpp): the rest of it is read within that room.
static int reserved_whole(const client *c) {
    size_t whole = bus_reader_first_size(&c->rd);
    return whole > LARGE_FRAME && c->rd.cap >= whole;
}

// How many more bytes of input c may take in one read: what a large frame
// it has room for still lacks, or what it may be charged for, up to a
// chunk.
size_t input_room(const client *c) {
    if (reserved_whole(c)) return bus_reader_first_size(&c->rd) - (c->rd.end - c->rd.start);
    size_t room = charge_room(c);
    return room < READ_CHUNK ? room : READ_CHUNK;
}

// Whether frames are taken from c: not while one of them waits for room, nor
// while c leaves its own queue unread beyond what it may hold, nor while
// its large frame waits in line.
int reading(const client *c) {
    return !c->dead && !c->closing && !c->held && !c->in_line && pending(c) <= QUEUE_LIMIT &&
           (reserved_whole(c) || charge_room(c) > 0);
}

size_t router_pool_used(const router *r) {
    return r->pool_used;
}

size_t router_input_bytes(const router *r) {
    size_t n = 0;
    for (const client *c = r->clients; c; c = c->next)
        if (!c->dead) n += c->rd.cap;
    return n;
}
