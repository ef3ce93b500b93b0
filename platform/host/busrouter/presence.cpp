// The router's own service: telling watching modules who joins and leaves,
// and answering who is on the bus (docs/bus.md, V1-V4).
//
// A notice is never held: the watcher's queue takes it beyond its bound
// (F1) by at most WATCH_SLACK, and a watcher that has fallen that far
// behind, or that the pool cannot take the notice for, stops watching and
// is told so by one last notice, whose room it reserved when it began. So
// a slow watcher holds nobody, and a join or a leave costs one notice per
// watcher, at most WATCHERS_MAX of them, whatever the connections.
#include "router_state.h"

#include <string.h>

static void notice(client *w, int id, int event) {
    bus_frame f = {};
    f.type = BUS_POST;
    f.from = w->r->own_id;
    f.to = w->id;
    f.msg = BUS_MSG_PRESENCE;
    bus_presence p = {id, event};
    f.len = sizeof p;
    queue(w, &f, (const char *)&p);
}

// Whether w's queue takes size bytes of notices beside the room for the one
// that would end its watch.
static int notices_fit(client *w, size_t size) {
    return pending(w) + size + NOTICE <= QUEUE_LIMIT + WATCH_SLACK &&
           may_hold(w, queue_growth(w, size));
}

// w stops watching; the room it reserved for its last notice is given back.
static void unwatch(client *w) {
    router *r = w->r;
    if (!w->watch_link.on) return;
    list_remove(&r->watchers, w, &client::watch_link);
    w->reserved -= NOTICE;
    account(w);
}

static void tell(client *w, int id, int event) {
    if (notices_fit(w, NOTICE)) {
        notice(w, id, event);
        return;
    }
    zq_log_limited(&w->r->rate_monitor, ZQ_LOG_WARN,
                   "module %d fell behind the notices of who joins and leaves; it no longer "
                   "watches",
                   w->id);
    unwatch(w);
    notice(w, w->id, BUS_PRESENCE_CUT); // within the room its watch reserved
}

static void tell_watchers(client *c, int event) {
    router *r = c->r;
    client *next;
    for (client *w = r->watchers.first; w; w = next) {
        next = w->watch_link.next;
        r->visits++;
        if (w != c && !w->dead) tell(w, c->id, event);
    }
}

void presence_joined(client *c) {
    tell_watchers(c, BUS_PRESENCE_JOINED);
}

void presence_left(client *c) {
    unwatch(c);
    tell_watchers(c, BUS_PRESENCE_LEFT);
}

// Every module on the bus but c, told to c as present. The snapshot and the
// answer go into c's queue together, before any later notice.
static int begin_watch(client *c) {
    router *r = c->r;
    if (c->watch_link.on) return BUS_WATCH_OK;
    if (r->watchers.n >= WATCHERS_MAX) return BUS_WATCH_FULL;
    int others = (int)r->modules.n_entries - 1;
    size_t size = (size_t)(others > 0 ? others : 0) * NOTICE;
    if (!notices_fit(c, size + sizeof(bus_frame) + sizeof(int32_t))) return BUS_WATCH_NO_ROOM;
    for (client *m = r->clients; m; m = m->next) {
        r->visits++;
        if (m != c && m->kind == MODULE && !m->dead) notice(c, m->id, BUS_PRESENCE_PRESENT);
    }
    c->reserved += NOTICE;
    account(c);
    list_add(&r->watchers, c, &client::watch_link);
    return BUS_WATCH_OK;
}

static void watch_request(client *c, const bus_frame *f) {
    int32_t result = BUS_WATCH_OK;
    if (f->mask & 1)
        result = begin_watch(c);
    else
        unwatch(c);
    reply_bytes(c, BUS_ACK, f, 0, (const char *)&result, sizeof result);
}

// The count of the modules on the bus, then as many of their ids as a
// reply holds.
static void members_request(client *c, const bus_frame *f) {
    router *r = c->r;
    int32_t ids[BUS_MAX_REPLY / sizeof(int32_t)];
    int32_t n = 0;
    const int32_t most = (int32_t)(sizeof ids / sizeof ids[0]) - 1;
    for (client *m = r->clients; m && n < most; m = m->next) {
        r->visits++;
        if (m->kind == MODULE && !m->dead) ids[1 + n++] = m->id;
    }
    ids[0] = (int32_t)r->modules.n_entries;
    reply_bytes(c, BUS_ACK, f, 0, (const char *)ids, (uint32_t)(1 + n) * sizeof(int32_t));
}

frame_result ask_router(client *c, bus_frame *f, const char *payload) {
    router *r = c->r;
    if (f->type != BUS_SEND || (f->msg != BUS_MSG_WATCH && f->msg != BUS_MSG_MEMBERS))
        return unicast(c, f, payload); // no module has the router's id
    if ((f->flags & BUS_F_DEADLINE) && ms_until(r, (uint32_t)f->status) <= 0) {
        reply(c, BUS_VERDICT, f, BUS_EXPIRED, "the bus router came to it after its deadline");
        return frame_done;
    }
    // The answer is never held: with no room for it, the request is not
    // carried out, and its sender may ask again.
    if (!may_hold(c, queue_growth(c, sizeof *f + BUS_MAX_REPLY))) {
        reply(c, BUS_VERDICT, f, BUS_OVERLOADED, "the bus router has no room for its answer");
        return frame_done;
    }
    if (f->msg == BUS_MSG_WATCH)
        watch_request(c, f);
    else
        members_request(c, f);
    return frame_done;
}
