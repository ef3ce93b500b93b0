// send_msg_async() calls waiting for their answers. At most
// ZQBUS_ASYNC_MAX of a module's wait at once, found by seq in a table of
// twice as many slots (open addressing, linear probing, deletion by moving
// back the entries behind), so that an answer finds its call at once
// however many wait. Each has a timer for its wait; once answered (or timed
// out) it waits in a list for the loop, which runs its callback.
#include "arena.h"
#include "bus_host.h"
#include "labels.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <errno.h>
#include <string.h>

enum { SLOTS = 2 * ZQBUS_ASYNC_MAX };

static unsigned home(uint32_t seq) {
    return (seq * 2654435761u) & (SLOTS - 1); // Knuth's multiplicative hash
}

static int find_slot(const zq_mod_priv *p, uint32_t seq) {
    if (!p->async_slots) return -1;
    for (unsigned i = home(seq);; i = (i + 1) & (SLOTS - 1)) {
        pending_ack *a = p->async_slots[i];
        if (!a) return -1;
        if (a->seq == seq) return (int)i;
    }
}

// Empties slot i, moving back each entry behind it that may not be found
// past the hole otherwise.
static void clear_slot(zq_mod_priv *p, unsigned i) {
    pending_ack **s = p->async_slots;
    s[i] = nullptr;
    for (unsigned j = (i + 1) & (SLOTS - 1); s[j]; j = (j + 1) & (SLOTS - 1)) {
        unsigned h = home(s[j]->seq);
        // s[j] stays when its home lies cyclically in (i, j].
        if (i <= j ? (h > i && h <= j) : (h > i || h <= j)) continue;
        s[i] = s[j];
        s[j] = nullptr;
        i = j;
    }
}

bool async_room(const zq_mod_priv *p) {
    return p->n_async < ZQBUS_ASYNC_MAX;
}

static const char *describe(const pending_ack *a) {
    return request_label(BUS_SEND, a->to, a->msg);
}

// Its deadline and the grace after it passed with no word: it may have
// been carried out.
static void unanswered(pending_ack *a) {
    int err = send_unanswered(describe(a), a->timeout_ms);
    async_answer(a->owner, a->seq, 0, -1, err, nullptr, 0);
}

static void expired(evl_timer *t) {
    unanswered((pending_ack *)t->arg);
}

static pending_ack *waiting(const zq_mod_priv *p, uint32_t seq) {
    int i = find_slot(p, seq);
    return i < 0 ? nullptr : p->async_slots[i];
}

void async_acked(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    pending_ack *a = waiting(p, f->seq);
    if (!a || f->from != a->to) return; // only the destination answers
    if (f->len > ZQBUS_REPLY_MAX) {     // which no router passes on (S6)
        async_answer(p, f->seq, f->from, -1, reply_too_large(describe(a)), nullptr, 0);
        return;
    }
    async_answer(p, f->seq, f->from, f->status, f->status < 0 ? EREMOTEIO : 0, payload,
                 (int)f->len);
}

void async_verdict(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    pending_ack *a = waiting(p, f->seq);
    if (!a) return;
    int err = send_verdict_failed(describe(a), a->to, f->status, payload, f->len, a->timeout_ms);
    if (async_answer(p, f->seq, 0, -1, err, nullptr, 0)) p->done_tail->said_status = f->status;
}

int async_add(zq_mod_priv *p, uint32_t seq, rpc_addr_t to, uint32_t msg,
              int (*cb)(rpc_ack_param_set_t), void *user, int timeout_ms) {
    if (!p->async_slots) {
        p->async_slots = (pending_ack **)arena_alloc(SLOTS * sizeof *p->async_slots);
        if (!p->async_slots) return fail_with(ENOMEM);
        memset(p->async_slots, 0, SLOTS * sizeof *p->async_slots);
    }
    auto *a = (pending_ack *)arena_alloc(sizeof(pending_ack));
    if (!a) return fail_with(ENOMEM);
    *a = {};
    a->owner = p;
    a->seq = seq;
    a->cb = cb;
    a->user = user;
    a->to = to;
    a->msg = msg;
    a->timer.cb = expired;
    a->timer.arg = a;
    a->timeout_ms = timeout_ms;
    unsigned i = home(seq);
    while (p->async_slots[i])
        i = (i + 1) & (SLOTS - 1);
    p->async_slots[i] = a;
    p->n_async++;
    // The router says at the deadline whether it was handed over (S1, S3);
    // a grace covers the time its word takes.
    evl_timer_set(&a->timer, (unsigned)timeout_ms + BUS_VERDICT_GRACE_MS);
    timers_changed();
    return 0;
}

int async_answer(zq_mod_priv *p, uint32_t seq, rpc_addr_t from, int status, int err,
                 const char *reply, int reply_len) {
    int i = find_slot(p, seq);
    if (i < 0) return 0;
    pending_ack *a = p->async_slots[i];
    if (from && from != a->to) return 0; // only the destination answers
    clear_slot(p, (unsigned)i);
    p->n_async--;
    evl_timer_cancel(&a->timer);
    a->status = status;
    a->err = err;
    // The receiver's status, even when its reply was too large to take; the
    // router's verdict is noted by async_verdict.
    a->said_status = !from             ? (int)ZQBUS_STATUS_NONE
                     : err == EMSGSIZE ? (int)ZQBUS_TOO_LARGE
                                       : status;
    if (reply_len > 0 && (a->reply = (char *)arena_alloc((size_t)reply_len))) {
        memcpy(a->reply, reply, (size_t)reply_len);
        a->reply_len = reply_len;
    }
    a->next = nullptr;
    if (p->done_tail)
        p->done_tail->next = a;
    else
        p->done_head = a;
    p->done_tail = a;
    mark_ready(p);
    lib_wake_all();
    return 1;
}

void async_fail_all(zq_mod_priv *p, int err) {
    if (!p->async_slots) return;
    for (unsigned i = 0; i < SLOTS && p->n_async; i++)
        while (p->async_slots[i]) // clearing may move another one here
            async_answer(p, p->async_slots[i]->seq, 0, -1, err, nullptr, 0);
}

void async_expire(zq_mod_priv *p, uint64_t now) {
    if (!p->async_slots) return;
    for (unsigned i = 0; i < SLOTS && p->n_async; i++)
        while (p->async_slots[i] && p->async_slots[i]->timer.due <= now)
            unanswered(p->async_slots[i]);
}

uint64_t async_last_due(const zq_mod_priv *p) {
    uint64_t last = 0;
    for (unsigned i = 0; p->async_slots && i < SLOTS; i++)
        if (p->async_slots[i] && p->async_slots[i]->timer.due > last)
            last = p->async_slots[i]->timer.due;
    return last;
}

void async_forget(zq_mod_priv *p, uint32_t seq) {
    int i = find_slot(p, seq);
    if (i >= 0) {
        pending_ack *a = p->async_slots[i];
        clear_slot(p, (unsigned)i);
        p->n_async--;
        evl_timer_cancel(&a->timer);
        arena_free(a);
        return;
    }
    for (pending_ack **pp = &p->done_head, *prev = nullptr; *pp; prev = *pp, pp = &(*pp)->next) {
        pending_ack *a = *pp;
        if (a->seq != seq) continue;
        *pp = a->next;
        if (p->done_tail == a) p->done_tail = prev;
        arena_free(a->reply);
        arena_free(a);
        return;
    }
}

// The reply of the callback that runs now, for zq_bus_ack_data().
static thread_local const char *cb_reply;
static thread_local int cb_reply_len;

const void *zq_bus_ack_data(int *len) {
    if (len) *len = cb_reply ? cb_reply_len : 0;
    return cb_reply;
}

int run_callbacks(zq_mod_priv *p) {
    int ran = 0;
    while (pending_ack *a = p->done_head) {
        p->done_head = a->next;
        if (!p->done_head) p->done_tail = nullptr;
        rpc_ack_param_set_t r = {a->user, a->to, a->msg, a->status};
        if (a->cb) {
            p->draining++;
            lib_unlock();
            cb_reply = a->reply;
            cb_reply_len = a->reply_len;
            note_send_status(a->said_status);
            errno = a->err;
            a->cb(r);
            cb_reply = nullptr;
            cb_reply_len = 0;
            lib_lock();
            p->draining--;
        }
        arena_free(a->reply);
        arena_free(a);
        ran = 1;
    }
    return ran;
}

void drop_async(zq_mod_priv *p) {
    async_fail_all(p, ENOTCONN);
    while (pending_ack *a = p->done_head) {
        p->done_head = a->next;
        arena_free(a->reply);
        arena_free(a);
    }
    p->done_tail = nullptr;
    arena_free(p->async_slots);
    p->async_slots = nullptr;
}
