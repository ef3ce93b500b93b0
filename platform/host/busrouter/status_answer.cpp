// Answering a status question (docs/bus.md, Q1): at once, from the router's
// own counts, in at most STATUS_MAX bytes, within the floor every client may
// hold; the asker is closed once the answer is written, and what it sends
// after the question is never taken.
#include "router_state.h"

// How long c has not read what waits for it, when it is behind: the stall
// clock runs for it, or its socket takes nothing of its queue. -1: it reads.
static int32_t behind_ms(const client *c, uint64_t now) {
    uint64_t since = c->full_since;
    if (c->blocked_since && (!since || c->blocked_since < since)) since = c->blocked_since;
    if (!since) return -1;
    uint64_t ms = now > since ? now - since : 0;
    return ms < INT32_MAX ? (int32_t)ms : INT32_MAX;
}

// Whether the status question q asks about c.
static int asked_about(const client *c, const bus_frame *q) {
    if (c->dead || (c->kind != MODULE && c->kind != MONITOR)) return 0;
    return q->to ? c->kind == MODULE && c->id == q->to : 1;
}

static void queue_status(client *to, const client *c, uint64_t now) {
    bus_client_status st = {};
    st.sent = c->sent;
    st.received = c->received;
    st.queued = pending(c);
    st.pid = c->pid;
    st.uid = c->uid;
    st.behind_ms = behind_ms(c, now);
    bus_frame f = {};
    f.type = BUS_STATUS;
    f.flags = c->kind == MONITOR ? BUS_F_MONITOR : 0;
    f.from = c->kind == MONITOR ? -1 : c->id;
    f.to = -1;
    f.status = -1;
    f.len = sizeof st;
    queue(to, &f, (const char *)&st);
}

// An entry for each module, then each monitor, as many as STATUS_MAX holds,
// and one frame that says how many were left out.
void answer_status(client *c, const bus_frame *q) {
    router *r = c->r;
    const size_t entry = sizeof(bus_frame) + sizeof(bus_client_status);
    size_t room = (STATUS_MAX - sizeof(bus_frame)) / entry;
    int left_out = 0;
    uint64_t now = now_ms(r, 1);
    r->io.timer_cancel(r->io.ctx, &c->hello);
    c->kind = STATUS;
    for (int monitors = 0; monitors < 2; monitors++) {
        for (const client *o = r->clients; o; o = o->next) {
            if (!asked_about(o, q) || (o->kind == MONITOR) != monitors) continue;
            if (room) {
                queue_status(c, o, now);
                room--;
            } else {
                left_out++;
            }
        }
    }
    bus_frame end = {};
    end.type = BUS_STATUS;
    end.from = r->own_id;
    end.to = -1;
    end.status = left_out;
    queue(c, &end, nullptr);
    c->closing = 1;
    zq_log(ZQ_LOG_DEBUG, "answered a status question");
}
