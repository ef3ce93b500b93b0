// Room for a large frame, reserved whole before the rest of it is read, and
// the line of frames that wait for such room (docs/bus.md, F5).
//
// A frame over LARGE_FRAME is read on only once room for all of it is
// charged to its sender. A crowd whose frames never come whole then holds
// the pool in whole frames, each cut once it makes no progress for
// POOL_PARTIAL_MS while others wait (stalls.cpp), rather than in slices
// that all grow together and are never done. A frame that cannot have its
// room waits in line, its sender not read meanwhile, so it holds one read
// at most. Room goes to the line in order, so that a large frame waits
// behind those that came before it and no others.
#include "router_state.h"

// The size of the large frame that starts c's input, when it is there and
// not yet whole; else 0.
static size_t large_in_part(const client *c) {
    const bus_reader *rd = &c->rd;
    size_t whole = bus_reader_first_size(rd);
    if (whole <= LARGE_FRAME || rd->end - rd->start >= whole) return 0;
    return whole;
}

// How much c's input buffer must grow by to hold a frame of whole bytes
// (what it holds of the frame moves to the buffer's front first).
static size_t growth(const client *c, size_t whole) {
    return whole > c->rd.cap ? whole - c->rd.cap : 0;
}

// Whether c could be given that room with the pool empty of everyone
// else's bytes; one that could not lets those behind it go first.
static int could_ever(const client *c, size_t grow) {
    return excess(c->used + grow) <= c->r->pool;
}

static void join_line(client *c) {
    router *r = c->r;
    if (c->in_line) return;
    c->in_line = 1;
    c->line_next = nullptr;
    c->line_prev = r->line_last;
    if (r->line_last)
        r->line_last->line_next = c;
    else
        r->line_first = c;
    r->line_last = c;
}

void leave_line(client *c) {
    router *r = c->r;
    if (!c->in_line) return;
    if (c->line_prev)
        c->line_prev->line_next = c->line_next;
    else
        r->line_first = c->line_next;
    if (c->line_next)
        c->line_next->line_prev = c->line_prev;
    else
        r->line_last = c->line_prev;
    c->in_line = 0;
    c->line_prev = c->line_next = nullptr;
    r->line_due = 1; // who is first may have changed
}

// Gives c the room for its frame of whole bytes; it is read again.
static void grant(client *c, size_t whole) {
    leave_line(c);
    if (bus_reader_reserve(&c->rd, whole) < 0) {
        zq_log(ZQ_LOG_ERR, "out of memory reading from %s; disconnected", who(c));
        kill(c);
        return;
    }
    account(c);
    c->room_since = now_ms(c->r, 0);
    watch(c);
}

// Gives room to the frames in line, in order, as far as the pool lets.
void serve_line(router *r) {
    for (client *c = r->line_first, *next; c; c = next) {
        next = c->line_next;
        r->visits++;
        size_t whole = large_in_part(c);
        size_t grow = whole ? growth(c, whole) : 0;
        if (!grow) { // nothing to wait for (any more)
            leave_line(c);
            watch(c);
        } else if (!could_ever(c, grow)) {
            continue;
        } else if (may_hold(c, grow)) {
            grant(c, whole);
        } else {
            break; // those behind wait their turn
        }
    }
    r->line_due = 0;
}

int large_frame_ready(client *c) {
    if (c->in_line) return 0;
    size_t whole = large_in_part(c);
    if (!whole) return 1;
    if (!growth(c, whole)) { // its buffer had the room already
        if (!c->room_since) c->room_since = now_ms(c->r, 0);
        return 1;
    }
    join_line(c);
    serve_line(c->r);
    return !c->in_line && !c->dead;
}
