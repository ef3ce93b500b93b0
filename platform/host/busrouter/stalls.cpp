// Noticing clients that hold what others need and make no progress
// (docs/bus.md, F4): a queue left unread while the router cannot add to it,
// a frame sent in part and not the rest, pool bytes held while others wait.
#include "router_state.h"

static void check_stalls(evl_timer *t);

// Looked at every eighth of the stall limit, and at least every quarter of
// POOL_PARTIAL_MS while others wait for the pool.
void arm_stall_check(router *r) {
    if (r->stall_timer.pending) return;
    int period = r->stall_ms / 8;
    if (r->n_pool_wait && period > POOL_PARTIAL_MS / 4) period = POOL_PARTIAL_MS / 4;
    r->stall_timer.cb = check_stalls;
    r->stall_timer.arg = r;
    r->io.timer_set(r->io.ctx, &r->stall_timer,
                    (unsigned)(period < 10     ? 10
                               : period > 1000 ? 1000
                                               : period));
}

// c is looked at by the stall checks until it has neither clock running.
void watch_for_stall(client *c) {
    list_add(&c->r->stalling, c, &client::stall_link);
    arm_stall_check(c->r);
}

void start_stall_clock(client *c) {
    if (c->full_since) return;
    c->full_since = now_ms(c->r, 1);
    watch_for_stall(c);
}

// Whether c has sent part of a frame and the router, reading it, waits for
// the rest: watched, so that a client cannot hold what it has sent of a
// frame for longer than the stall limit, however slowly it sends. And when
// more of a frame in part last came, read or not: one that holds pool bytes
// others wait for must make progress within POOL_PARTIAL_MS.
void note_partial(client *c) {
    bus_frame f;
    const char *payload;
    int incomplete = c->kind == MODULE && !c->dead && c->rd.start < c->rd.end &&
                     bus_reader_peek(&c->rd, &f, &payload) == 0;
    size_t have = c->rd.end - c->rd.start;
    if (!incomplete || !reading(c)) {
        c->partial_since = 0;
    } else if (!c->partial_since) {
        c->partial_since = now_ms(c->r, 1);
        watch_for_stall(c);
    }
    if (!incomplete) {
        c->partial_moved = 0;
        c->room_since = 0;
    } else if (!c->partial_moved || have != c->partial_have) {
        c->partial_moved = now_ms(c->r, 1);
        c->partial_have = have;
        watch_for_stall(c);
    }
}

// A monitor must not slow the bus: it may fall behind for a quarter of the
// time a module may; so may one that does not read its status answer.
static int stall_limit(const client *c) {
    int ms = c->r->stall_ms;
    return c->kind == MONITOR || c->kind == STATUS ? (ms / 4 > 0 ? ms / 4 : 1) : ms;
}

static void disconnect_stalled(client *c) {
    router *r = c->r;
    if (c->closing) {
        // Refused or cut off already, and said so: it never read why.
    } else if (c->kind == MONITOR) {
        monitor_stalled(c, stall_limit(c)); // told why, closed once its socket takes that
        return;
    } else if (!pending(c)) {
        zq_log_limited(&r->rate_partial, ZQ_LOG_WARN,
                       "module %d sent part of a frame and, the router's memory short, could "
                       "not send the rest for %d ms; disconnected",
                       c->id, r->stall_ms);
    } else {
        int lost = queued_messages(c);
        zq_log_limited(&r->rate_stall, ZQ_LOG_WARN,
                       "%s left its queue unread for %d ms; disconnected, with %d "
                       "message%s queued for it",
                       who(c), stall_limit(c), lost, lost == 1 ? "" : "s");
    }
    kill(c);
}

// Whether c holds pool bytes in part of a frame, others wait for the pool,
// and none of the rest has come for POOL_PARTIAL_MS: what it holds would
// otherwise keep every large message waiting for the stall limit. A client
// the router stopped reading for want of pool while more of its frame
// waited in its socket has sent the rest: the router has not taken it, and
// cutting it would end a module that did all it should (its frame goes
// when the pool has room, or its wait ends at the stall limit).
// And one given room for the whole of a large frame must have sent it
// within POOL_PARTIAL_MS of that while others wait, however it trickles
// (F5); one whose frame waits in line holds no such room: it is waiting,
// not holding.
static int holds_pool_idle(const client *c, uint64_t now) {
    int others = c->r->n_pool_wait - c->pool_wait + c->r->pool_waiters.n;
    if (!others || !c->partial_moved || !excess(c->used) || c->in_line) return 0;
    if (c->room_since && now - c->room_since >= (uint64_t)POOL_PARTIAL_MS) return 1;
    return (c->input_dry || !c->pool_wait) && now - c->partial_moved >= (uint64_t)POOL_PARTIAL_MS;
}

static void cut_idle_holder(client *c) {
    zq_log_limited(&c->r->rate_partial, ZQ_LOG_WARN,
                   "module %d sent part of a frame, holding %zu bytes of the memory "
                   "others waited for, and not the rest within %d ms; disconnected",
                   c->id, excess(c->used), POOL_PARTIAL_MS);
    kill(c);
}

static void check_stalls(evl_timer *t) {
    auto *r = (router *)t->arg;
    uint64_t now = now_ms(r, 1);
    // While others wait for the pool, those that hold part of it and cannot
    // go on are watched as if their queues were full: what they hold comes
    // back when they make progress or go.
    if (r->n_pool_wait) {
        for (client *c = r->holders.first; c; c = c->holder_link.next) {
            r->visits++;
            if (c->full_since || may_hold(c, 1)) continue;
            c->full_since = now;
            list_add(&r->stalling, c, &client::stall_link);
        }
    }
    for (client *c = r->stalling.first, *next; c; c = next) {
        next = c->stall_link.next; // kill() takes c off the list
        r->visits++;
        if (!c->full_since && !c->partial_since && !c->partial_moved) {
            list_remove(&r->stalling, c, &client::stall_link);
        } else if (c->full_since && now - c->full_since >= (uint64_t)stall_limit(c)) {
            disconnect_stalled(c);
        } else if (c->partial_since && now - c->partial_since >= (uint64_t)r->stall_ms) {
            zq_log_limited(&r->rate_partial, ZQ_LOG_WARN,
                           "module %d sent part of a frame and not the rest for %d ms; "
                           "disconnected",
                           c->id, r->stall_ms);
            kill(c);
        } else if (holds_pool_idle(c, now)) {
            // Every idle holder at once: a crowd of them must not take a
            // look each (F5's bound).
            cut_idle_holder(c);
        }
    }
    if (r->stalling.n || r->starved.n) arm_stall_check(r);
    settle(r);
}
