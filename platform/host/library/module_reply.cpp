// Answers to the sends a module receives. Each send gets a token, filter()'s
// seq, one more than the last; the answers owed are kept in a ring indexed
// by token, so that finding one is a mask, and the ring holds the tokens
// from the oldest still owed to the newest. filter() answers by its return
// value; one that returns ZQ_FILTER_NO_ACK answers with zq_bus_reply(),
// then or later, once. An answer owed past its sender's deadline, or pushed
// out of a full ring, can no longer be given (docs/bus.md, S2): the sender
// has been told the send may have been carried out, and an answer after
// that would say more than anyone can know.
#include "arena.h"
#include "bus_clock.h"
#include "bus_host.h"
#include "bus_socket.h"
#include "labels.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <errno.h>
#include <string.h>

enum { OWED_FIRST = 64, OWED_MOST = 65536 };

static owed_reply *slot(const zq_mod_priv *p, uint32_t token) {
    return &p->owed[token & (p->owed_cap - 1)];
}

// Whether the sender of r still waits, on the bus's clock.
static bool still_waited_for(const owed_reply *r) {
    return bus_clock_before(bus_clock_ms(), r->deadline);
}

bool send_expired(const bus_frame *f) {
    // Without a deadline (a router of before) the wait counts from its reading.
    return (f->flags & BUS_F_DEADLINE) && !bus_clock_before(bus_clock_ms(), (uint32_t)f->status);
}

// Moves the oldest end past the answers given.
static void advance(zq_mod_priv *p) {
    while (p->owed_low != p->owed_next && !slot(p, p->owed_low)->owed)
        p->owed_low++;
}

// Room for one more token: the ring doubles up to OWED_MOST; full, it gives
// up the oldest answer owed.
static int make_room(zq_mod_priv *p) {
    if (p->owed_next - p->owed_low < p->owed_cap) return 0;
    if (p->owed_cap < OWED_MOST) {
        uint32_t cap = p->owed_cap ? 2 * p->owed_cap : (uint32_t)OWED_FIRST;
        auto *ring = (owed_reply *)arena_alloc(cap * sizeof(owed_reply));
        if (!ring) return -1;
        memset(ring, 0, cap * sizeof *ring);
        for (uint32_t t = p->owed_low; t != p->owed_next; t++)
            ring[t & (cap - 1)] = *slot(p, t);
        arena_free(p->owed);
        p->owed = ring;
        p->owed_cap = cap;
        return 0;
    }
    owed_reply *r = slot(p, p->owed_low);
    zq_log(ZQ_LOG_WARN, "%s gives up answering %s from %s: %d answers are owed", self_label(p),
           msg_label(r->msg), mod_label(r->from), OWED_MOST);
    r->owed = false;
    advance(p);
    return 0;
}

int owe_reply(zq_mod_priv *p, const bus_frame *f) {
    if (make_room(p) < 0) return 0;
    if (p->owed_next == 0 || p->owed_next > 0x7FFFFFFF) p->owed_low = p->owed_next = 1;
    uint32_t token = p->owed_next++;
    // Without a deadline (a router of before) the default wait counts from now.
    uint32_t deadline = (f->flags & BUS_F_DEADLINE)
                            ? (uint32_t)f->status
                            : bus_clock_ms() + (uint32_t)default_timeout_ms();
    *slot(p, token) = {f->from, f->msg, f->seq, deadline, true};
    return (int)token;
}

static owed_reply *find(zq_mod_priv *p, int token) {
    uint32_t t = (uint32_t)token;
    if (!p->owed_cap || t - p->owed_low >= p->owed_next - p->owed_low) return nullptr;
    owed_reply *r = slot(p, t);
    return r->owed ? r : nullptr;
}

// Writes the acknowledgement of r. A failure is said and ends the connection.
static int answer(zq_mod_priv *p, owed_reply *r, int status, const void *data, int len) {
    bus_frame f = {};
    f.type = BUS_ACK;
    f.to = r->from;
    f.msg = r->msg;
    f.seq = r->seq;
    f.status = status;
    r->owed = false;
    advance(p);
    if (may_gather(p, sizeof f + (size_t)len)) {
        gather(p, &f, (const char *)data, len);
        return 0;
    }
    struct timeval left = bus_time_left(default_timeout_ms());
    return send_frame(p, &f, (const char *)data, len, &left);
}

// An answer its sender no longer waits for is not written.
static void say_too_late(const zq_mod_priv *p, const bus_frame *f) {
    zq_log(ZQ_LOG_INFO, "%s: the answer to %s from %s came after its sender's deadline: not sent",
           self_label(p), msg_label(f->msg), mod_label(f->from));
}

void answer_after_filter(zq_mod_priv *p, const bus_frame *f, int token, int r) {
    if (p->fd < 0) return;
    if (!token) { // none could be kept: answered now, whatever filter() said
        if (send_expired(f)) return say_too_late(p, f);
        owed_reply once = {f->from, f->msg, f->seq, 0, true};
        (void)answer(p, &once, r == ZQ_FILTER_NO_ACK ? 0 : r, nullptr, 0);
        return;
    }
    owed_reply *o = find(p, token);
    if (!o || r == ZQ_FILTER_NO_ACK) return;
    if (!still_waited_for(o)) {
        o->owed = false;
        advance(p);
        return say_too_late(p, f);
    }
    (void)answer(p, o, r, nullptr, 0); // a failure is said, and ends the connection
}

void drop_owed(zq_mod_priv *p) {
    arena_free(p->owed);
    p->owed = nullptr;
    p->owed_cap = p->owed_low = p->owed_next = 0;
}

int zq_bus_reply(void *conn, int seq, int status, const void *data, int len) {
    auto *p = (zq_mod_priv *)conn;
    lib_locked hold;
    note_thread();
    if (!p || len < 0 || len > ZQBUS_REPLY_MAX || (len > 0 && !data)) return fail_with(EINVAL);
    if (p->fd < 0) return fail_with(ENOTCONN);
    owed_reply *r = find(p, seq);
    if (!r) return fail_with(ENOENT);
    if (!still_waited_for(r)) { // S2: never after the deadline
        r->owed = false;
        advance(p);
        return fail_with(ETIME);
    }
    return answer(p, r, status, data, len);
}
