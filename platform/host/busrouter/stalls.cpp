// Noticing clients that hold what others need and make no progress
// (docs/bus.md, F4): a queue left unread while the router cannot add to it,
// a frame sent in part and not the rest, pool bytes held while others wait.
#include "router_state.h"

static void check_stalls(evl_timer *t);

void arm_stall_check(router *r) {
    if (r->stall_timer.pending) return;
    int period = r->stall_ms / 8;
    r->stall_timer.cb = check_stalls;
    r->stall_timer.arg = r;
    r->io.timer_set(r->io.ctx, &r->stall_timer,
                    (unsigned)(period < 10     ? 10
                               : period > 1000 ? 1000
                                               : period));
}

void start_stall_clock(client *c) {
    if (c->full_since) return;
    c->full_since = now_ms(c->r, 1);
    arm_stall_check(c->r);
}

// Whether c has sent part of a frame and the router, reading it, waits for
// the rest: watched, so that a client cannot hold what it has sent of a
// frame for longer than the stall limit, however slowly it sends.
void note_partial(client *c) {
    bus_frame f;
    const char *payload;
    int partial = c->kind == MODULE && !c->dead && reading(c) && c->rd.start < c->rd.end &&
                  bus_reader_peek(&c->rd, &f, &payload) == 0;
    if (!partial) {
        c->partial_since = 0;
    } else if (!c->partial_since) {
        c->partial_since = now_ms(c->r, 1);
        arm_stall_check(c->r);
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
        zq_log_limited(&r->rate_stall, ZQ_LOG_WARN,
                       "a monitor left its queue unread for %d ms; cut off", stall_limit(c));
    } else if (!pending(c)) {
        zq_log_limited(&r->rate_partial, ZQ_LOG_WARN,
                       "module %d sent part of a frame and, the router's memory short, could "
                       "not send the rest for %d ms; disconnected",
                       c->id, r->stall_ms);
    } else {
        int lost = queued_messages(c);
        zq_log_limited(&r->rate_stall, ZQ_LOG_WARN,
                       "module %d left its queue unread for %d ms; disconnected, with %d "
                       "message%s queued for it",
                       c->id, r->stall_ms, lost, lost == 1 ? "" : "s");
    }
    kill(c);
}

static void check_stalls(evl_timer *t) {
    auto *r = (router *)t->arg;
    uint64_t now = now_ms(r, 1);
    int watching = 0;
    for (client *c = r->clients; c; c = c->next) {
        if (c->dead) continue;
        // While others wait for the pool, those that hold part of it and
        // cannot go on are watched as if their queues were full: what they
        // hold comes back when they make progress or go.
        if (r->n_pool_wait && !c->full_since && excess(c->used) && !may_hold(c, 1))
            c->full_since = now;
        if (c->full_since && now - c->full_since >= (uint64_t)stall_limit(c)) {
            disconnect_stalled(c);
        } else if (c->partial_since && now - c->partial_since >= (uint64_t)r->stall_ms) {
            zq_log_limited(&r->rate_partial, ZQ_LOG_WARN,
                           "module %d sent part of a frame and not the rest for %d ms; "
                           "disconnected",
                           c->id, r->stall_ms);
            kill(c);
        } else {
            watching |= c->full_since || c->partial_since || c->pool_wait;
        }
    }
    if (watching) arm_stall_check(r);
    settle(r);
}
