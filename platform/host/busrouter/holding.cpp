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

// Whether to's queue is within its bounds with size bytes more: 1 MiB, and
// 1024 messages when what comes is one (answers and verdicts are not
// counted). An empty queue takes any frame.
static int queue_fits(client *to, size_t size, int message) {
    size_t p = pending(to);
    if (p == 0) return 1;
    if (p + size > QUEUE_LIMIT) return 0;
    if (!message) return 1;
    boundary(to); // the messages begun are handed over: not counted
    return to->n_messages < QUEUE_MESSAGES;
}

// Whether to can take size more bytes now: its queue within its bounds,
// and the buffer's growth within what it may be charged. A receiver that
// cannot, because its own queue is full or because it holds pool bytes the
// message needs, is watched for a stall; monitors give up their pool bytes
// first.
static int room_in(client *to, size_t size, int message) {
    int fits = queue_fits(to, size, message);
    size_t grow = queue_growth(to, size);
    if (fits && (may_hold(to, grow) || (evict_monitors(to->r) && may_hold(to, grow)))) return 1;
    if (!fits || excess(to->used)) start_stall_clock(to);
    return 0;
}

int room(client *to, size_t size) {
    return room_in(to, size, 0);
}

int room_for_message(client *to, size_t size) {
    return room_in(to, size, 1);
}

// The receiver whose room a message waits for; null when the receiver has
// room and the pool is what is full.
client *blocker(client *to, size_t size) {
    return queue_fits(to, size, 1) && !excess(to->used) ? nullptr : to;
}

// The list c is on while its held message waits: its receiver's waiters,
// or those of the pool. None while it is not held (wait_for c: not yet said).
static client_list *wait_list(client *c) {
    if (!c->held || c->wait_for == c) return nullptr;
    return c->wait_for ? &c->wait_for->waiters : &c->r->pool_waiters;
}

// What held message c waits for: room at w, or in the pool (w null).
void set_wait(client *c, client *w) {
    if (client_list *l = wait_list(c)) list_remove(l, c, &client::wait_link);
    c->wait_for = w;
    if (client_list *l = wait_list(c)) list_add(l, c, &client::wait_link);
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
void wake(client *rc) {
    router *r = rc->r;
    for (client *h = rc->waiters.first, *next; h; h = next) {
        next = h->wait_link.next;
        r->visits++;
        if (rc->dead) set_wait(h, nullptr); // nothing may point at it once it is freed
        mark_retry(h);
    }
}

// The pool has room again: those that waited for it go on.
void wake_pool_waiters(router *r) {
    r->pool_freed = 0;
    for (client *c = r->pool_waiters.first; c; c = c->wait_link.next) {
        r->visits++;
        mark_retry(c);
    }
    for (client *c = r->starved.first, *next; c; c = next) {
        next = c->starved_link.next; // watch() takes c off the list when it may read
        r->visits++;
        watch(c);
        if (reading(c) && c->rd.start < c->rd.end) mark_retry(c);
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
