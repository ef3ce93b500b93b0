// What each client is charged, and what it may hold (docs/bus.md, R1).
//
// Every byte the router holds is charged to one client: what waits to be
// written to it (messages for it, a monitor's copies, the answers to its own
// requests) and what it sent that is not handled yet (a frame in part, or
// one held for room and what came after it). Each client may hold FLOOR
// bytes whatever the others hold; beyond that it draws on one pool that all
// share. A client is read only while it may hold more, so its input is
// charged as it arrives, never as a header announces it.
#include "router_state.h"

#include <assert.h>

size_t excess(size_t used) {
    return used > FLOOR ? used - FLOOR : 0;
}

// The pool's count is the sum of every client's excess over its floor.
void check_charges(const router *r) {
    size_t sum = 0;
    for (const client *c = r->clients; c; c = c->next)
        sum += excess(c->used);
    assert(sum == r->pool_used);
    (void)sum;
}

// Charges c for what it holds now. Bytes given back to the pool let the
// clients that wait for it go on (settle() wakes them).
void account(client *c) {
    router *r = c->r;
    size_t used = c->dead ? 0 : pending(c) + (c->rd.end - c->rd.start) + c->reserved;
    size_t before = excess(c->used), after = excess(used);
    r->pool_used = r->pool_used - before + after;
    c->used = used;
    if (after < before && (r->n_pool_wait || r->n_pool_held) && r->pool_used <= r->pool / 4 * 3)
        r->pool_freed = 1;
#ifndef NDEBUG
    check_charges(r);
#endif
}

// Whether c may hold add bytes more: within its floor, or from the pool.
int may_hold(const client *c, size_t add) {
    size_t used = c->used + add;
    return used <= FLOOR || c->r->pool_used - excess(c->used) + excess(used) <= c->r->pool;
}

// How many more bytes of input c may hold.
size_t input_room(const client *c) {
    const router *r = c->r;
    size_t own = c->used < FLOOR ? FLOOR - c->used : 0;
    size_t shared = r->pool_used < r->pool ? r->pool - r->pool_used : 0;
    size_t room = own + shared;
    return room < READ_CHUNK ? room : READ_CHUNK;
}

// Whether frames are taken from c: not while one of them waits for room, nor
// while c leaves its own queue unread beyond what it may hold.
int reading(const client *c) {
    return !c->dead && !c->closing && !c->held && pending(c) <= QUEUE_LIMIT && may_hold(c, 1);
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
