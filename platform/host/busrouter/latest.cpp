// Latest posts: one takes the place of its sender's earlier one to the same
// destination with the same message id that the receiver has not been handed
// yet (docs/bus.md, P4), so a reader that falls behind gets the newest
// reading and not a backlog, and its producer is not held for room that an
// older reading would take.
//
// The receiver's queue holds at most one such post per sender and message
// id, so looking for it walks the frames not yet begun, as drop_expired()
// does: bounded by the queue's own bound, never by other connections (F3).
#include "router_state.h"

#include <string.h>

static int is_latest(const bus_frame *f) {
    return f->type == BUS_POST && (f->flags & BUS_F_LATEST);
}

// Whether g is a latest post of the same sender, destination and message as f.
static int same_reading(const bus_frame *g, const bus_frame *f) {
    return is_latest(g) && g->from == f->from && g->to == f->to && g->msg == f->msg;
}

// Where the earlier one of f lies in to's queue, among the frames not yet
// begun, and whether the sender has another message behind it there.
struct earlier {
    size_t at, size; // size 0: none
    int followed;
};

static earlier find_earlier(client *to, const bus_frame *f) {
    earlier e = {0, 0, 0};
    for (size_t at = boundary(to); at < to->len;) {
        bus_frame g;
        memcpy(&g, to->out + at, sizeof g);
        if (e.size && is_message(g.type) && g.from == f->from) e.followed = 1;
        if (same_reading(&g, f)) e = {at, sizeof g + g.len, 0};
        at += sizeof g + g.len;
    }
    return e;
}

// Puts f over the earlier one in place, the frames behind moved by the
// difference in size.
static void splice(client *to, const earlier *e, const bus_frame *f, const char *payload) {
    size_t size = sizeof *f + f->len, tail = e->at + e->size;
    memmove(to->out + e->at + size, to->out + tail, to->len - tail);
    memcpy(to->out + e->at, f, sizeof *f);
    if (f->len) memcpy(to->out + e->at + sizeof *f, payload, f->len);
    to->len = to->len - e->size + size;
    to->received++;
    mark_dirty(to);
}

// Takes the earlier one out: the later one then goes in as any message does.
static void take_out(client *to, const earlier *e) {
    size_t tail = e->at + e->size;
    memmove(to->out + e->at, to->out + tail, to->len - tail);
    to->len -= e->size;
    to->n_messages--;
}

// Whether f, grown by delta bytes over the earlier one, fits where it is:
// within the queue's bound and the buffer as it is (a larger buffer is
// queue()'s to make and charge).
static int fits_in_place(const client *to, size_t old_size, size_t size) {
    if (size <= old_size) return 1;
    size_t delta = size - old_size;
    return pending(to) + delta <= QUEUE_LIMIT && to->len + delta <= to->cap;
}

latest_result replace_latest(client *to, const bus_frame *f, const char *payload) {
    if (!is_latest(f) || to->kind != MODULE) return latest_none;
    earlier e = find_earlier(to, f);
    if (!e.size) return latest_none;
    size_t size = sizeof *f + f->len;
    if (!e.followed && fits_in_place(to, e.size, size)) {
        splice(to, &e, f, payload);
        return latest_replaced;
    }
    // Behind the sender's later messages, or larger than the room in place:
    // the earlier one goes only when the later one surely has its room.
    if (size > e.size && !room(to, size - e.size)) return latest_none;
    take_out(to, &e);
    return latest_taken_out;
}

int superseded(client *c, const bus_reader *rd, const bus_frame *f) {
    if (!is_latest(f)) return 0;
    size_t next = rd->start + sizeof *f + f->len;
    if (rd->end < next + sizeof(bus_frame)) return 0;
    bus_frame g;
    memcpy(&g, rd->buf + next, sizeof g);
    g.from = c->id; // as handle() will say it
    if (!same_reading(&g, f) || rd->end - next - sizeof g < g.len) return 0;
    reply(c, BUS_VERDICT, f, BUS_REPLACED, nullptr);
    unhold(c);
    return 1;
}
