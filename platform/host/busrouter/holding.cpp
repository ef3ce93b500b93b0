// Holding a sender for room, waking it, and giving up (docs/bus.md, F1, F3).
//
// A message for a receiver whose queue is full stays in its sender's input:
// the router reads no more from that sender and holds back the message's
// verdict until the receiver makes room, so the sender waits as long as its
// receiver is behind. A message that cannot be handed over before its
// sender stops waiting is given up, and the sender is told which module did
// not make room.
#include "router_state.h"

#include <stdio.h>

static int queue_fits(const client *to, size_t size) {
    size_t p = pending(to);
    return p == 0 || p + size <= QUEUE_LIMIT;
}

// Whether to can take size more bytes now. A receiver that cannot, because
// its own queue is full or because it holds pool bytes the message needs,
// is watched for a stall; monitors give up their pool bytes first.
int room(client *to, size_t size) {
    int fits = queue_fits(to, size);
    if (fits && (may_hold(to, size) || (evict_monitors(to->r) && may_hold(to, size)))) return 1;
    if (!fits || excess(to->used)) start_stall_clock(to);
    return 0;
}

// The receiver whose room a message waits for; null when the receiver has
// room and the pool is what is full.
client *blocker(client *to, size_t size) {
    return queue_fits(to, size) && !excess(to->used) ? nullptr : to;
}

// What held message c waits for: room at w, or in the pool (w null).
void set_wait(client *c, client *w) {
    c->r->n_pool_held += (c->held && !w) - (c->held && !c->wait_for);
    c->wait_for = w;
}

void hold(client *c, client *w, const bus_frame *f) {
    router *r = c->r;
    if (!c->held) {
        c->held = 1;
        c->wait_for = c; // not the pool, until said
        r->n_held++;
    }
    set_wait(c, w);
    if (!c->deadline.pending) {
        // Given up in time for the verdict to reach the sender before it
        // stops waiting.
        int left = ms_until(r, (uint32_t)f->status);
        int margin = left / 4 < 500 ? left / 4 : 500;
        r->io.timer_set(r->io.ctx, &c->deadline, (unsigned)(left - margin > 0 ? left - margin : 0));
    }
    watch(c);
}

void unhold(client *c) {
    router *r = c->r;
    set_wait(c, c);
    if (c->held) r->n_held--;
    c->held = 0;
    c->wait_for = nullptr;
    c->n_owed = 0;
    c->sends_wait = 0;
    r->io.timer_cancel(r->io.ctx, &c->deadline);
}

void mark_retry(client *c) {
    router *r = c->r;
    if (c->retry || c->dead) return;
    c->retry = 1;
    c->next_retry = r->retry_list;
    r->retry_list = c;
}

// rc made room (or left): the senders waiting for it try again.
void wake(const client *rc) {
    for (client *h = rc->r->clients; h; h = h->next) {
        if (!h->held || h->dead || h->wait_for != rc) continue;
        if (rc->dead) set_wait(h, nullptr); // nothing may point at it once it is freed
        mark_retry(h);
    }
}

// The pool has room again: those that waited for it go on.
void wake_pool_waiters(router *r) {
    r->pool_freed = 0;
    for (client *c = r->clients; c; c = c->next) {
        if (c->dead) continue;
        if (c->held && !c->wait_for) mark_retry(c);
        if (c->pool_wait) {
            watch(c);
            if (reading(c) && c->rd.start < c->rd.end) mark_retry(c);
        }
    }
}

// Tries c's held message again, then goes on with what follows it.
void resume(client *c) {
    if (c->dead) return;
    if (c->held) {
        bus_frame f;
        const char *payload;
        if (bus_reader_peek(&c->rd, &f, &payload) > 0) {
            frame_result fr = handle(c, &f, payload);
            if (fr == frame_bad) {
                protocol_error(c);
                return;
            }
            if (fr == frame_held) return; // still no room
            done_with(c, &c->rd, &f);
        }
        unhold(c);
    }
    take_frames(c, &c->rd);
    bus_reader_trim(&c->rd);
    account(c);
    note_partial(c);
    watch(c);
}

// Why a message was not handed over to module id.
const char *not_reading(router *r, int id) {
    snprintf(r->why, sizeof r->why, "module %d is not reading its messages", id);
    return r->why;
}

// The sender stops waiting soon: tell it which module did not make room.
static void give_up(client *c) {
    router *r = c->r;
    bus_frame f;
    const char *payload;
    if (c->dead || !c->held || bus_reader_peek(&c->rd, &f, &payload) <= 0) return;
    int slow = c->n_owed ? c->owed[0] : c->wait_for ? c->wait_for->id : 0;
    const char *why = slow ? not_reading(r, slow) : "the bus router's queues are full";
    if (c->sends_wait) why = "1024 sends of this module are in flight";
    if (c->wait_for && !c->sends_wait && !c->n_owed) {
        c->gave_up_id = c->wait_for->id;
        c->gave_up_drained = c->wait_for->drained;
    }
    zq_log_limited(&r->rate_give_up, ZQ_LOG_WARN, "message %u from module %d not handed over: %s",
                   f.msg, c->id, why);
    f.from = c->id;
    reply(c, BUS_VERDICT, &f, BUS_OVERLOADED, why);
    done_with(c, &c->rd, &f);
    unhold(c);
    account(c);
    mark_retry(c);
}

void give_up_timer(evl_timer *t) {
    auto *c = (client *)t->arg;
    router *r = c->r;
    r->now32 = (uint32_t)now_ms(r, 1);
    give_up(c);
    settle(r);
}
