// Reading what clients send and cutting it into frames, and handing each
// frame to the part that handles its kind.
#include "router_state.h"

#include <errno.h>
#include <string.h>

void protocol_error(client *c) {
    zq_log_limited(&c->r->rate_protocol, ZQ_LOG_WARN,
                   "protocol error on the connection of %s; closed", who(c));
    kill(c);
}

frame_result handle(client *c, bus_frame *f, const char *payload) {
    router *r = c->r;
    zq_log(ZQ_LOG_DEBUG, "frame %u from connection of %d: to %d msg %u seq %u len %u", f->type,
           c->id, f->to, f->msg, f->seq, f->len);
    if (c->kind == PENDING) {
        if (f->type == BUS_STATUS)
            answer_status(c, f);
        else if (f->type == BUS_HELLO)
            join(c, f);
        else
            return frame_bad;
        return frame_done;
    }
    if (c->kind != MODULE) return frame_bad; // monitors only listen
    f->from = c->id; // the sender is who joined on this connection, whatever the frame says
    switch (f->type) {
    case BUS_SEND:
        r->io.poll_soon(r->io.ctx); // its receiver may answer within microseconds
        if (f->to == r->own_id) return ask_router(c, f, payload);
        return unicast(c, f, payload);
    case BUS_POST:
        return unicast(c, f, payload);
    case BUS_BROADCAST:
        return broadcast(c, f, payload);
    case BUS_ACK:
        r->io.poll_soon(r->io.ctx); // its sender may ask again within microseconds
        return acknowledge(c, f, payload);
    }
    return frame_bad;
}

// A message that says how long its sender waits, rather than until when, is
// given its deadline when it is first read, in the buffer itself, so that
// it keeps that deadline while it waits for room.
static void stamp_deadline(const router *r, bus_reader *rd, bus_frame *f) {
    if (!is_message(f->type) || (f->flags & BUS_F_DEADLINE)) return;
    int wait = f->status > 0 ? f->status : DEFAULT_WAIT_MS;
    f->status = (int32_t)(r->now32 + (uint32_t)wait);
    f->flags |= BUS_F_DEADLINE;
    memcpy(rd->buf + rd->start, f, sizeof *f);
}

// Whether the frame that begins rd is one c may not send: before it has
// joined, a client sends a hello and nothing larger.
static int too_large_now(const client *c, const bus_reader *rd) {
    if (c->kind != PENDING || rd->end - rd->start < sizeof(bus_frame)) return 0;
    bus_frame f;
    memcpy(&f, rd->buf + rd->start, sizeof f);
    return f.len > HELLO_MAX;
}

// A frame of c's is done with: it goes from the buffer, and a message
// counts as sent.
void done_with(client *c, bus_reader *rd, const bus_frame *f) {
    if (is_message(f->type)) c->sent++;
    bus_reader_skip(rd, f);
}

// Takes the complete frames in rd, up to one that must wait for room.
void take_frames(client *c, bus_reader *rd) {
    bus_frame f;
    const char *payload;
    int got;
    while (reading(c) && (got = bus_reader_peek(rd, &f, &payload)) != 0) {
        if (got > 0) stamp_deadline(c->r, rd, &f);
        frame_result fr = got < 0 ? frame_bad : handle(c, &f, payload);
        if (fr == frame_bad) {
            protocol_error(c);
            return;
        }
        if (fr == frame_held && !superseded(c, rd, &f)) return;
        done_with(c, rd, &f);
    }
    if (!c->dead && c->closing) rd->start = rd->end; // refused or answered: nothing more is taken
    if (!c->dead && too_large_now(c, rd)) protocol_error(c);
}

// How many bytes the first frame in rd still lacks (0: it is whole).
static size_t frame_rest(const bus_reader *rd) {
    size_t unread = rd->end - rd->start;
    if (unread < sizeof(bus_frame)) return sizeof(bus_frame) - unread;
    bus_frame f;
    memcpy(&f, rd->buf + rd->start, sizeof f);
    size_t whole = sizeof f + (f.len > BUS_MAX_PAYLOAD ? 0 : f.len);
    return whole > unread ? whole - unread : 0;
}

// Reads at most `most` bytes of c's into its own buffer: 1 when some came,
// 0 when none waited, -1 at the end of the stream or on an error.
static int fill_own(client *c, size_t most) {
    router *r = c->r;
    size_t room = bus_reader_room_within(&c->rd, most, c->rd.cap + charge_room(c));
    if (room == 0) return 0;
    if (room == (size_t)-1) return -1;
    account(c); // its buffer may have grown
    ssize_t n = r->io.recv(r->io.ctx, c->w.fd, c->rd.buf + c->rd.end, room);
    c->input_dry = n < (ssize_t)room;
    if (n > 0) {
        c->rd.end += (size_t)n;
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

// Reads more of what c has sent into its own buffer, which holds what was
// left over before, and takes the frames. -1 at the end of the stream or on
// an error.
int read_own(client *c, size_t most) {
    // A large frame is read on only within room for all of it (F5), so
    // its header comes first, alone.
    size_t unread = c->rd.end - c->rd.start;
    if (unread && unread < sizeof(bus_frame) && most > sizeof(bus_frame) - unread)
        most = sizeof(bus_frame) - unread;
    int got = 0;
    if (large_frame_ready(c)) {
        size_t room = input_room(c);
        got = fill_own(c, room < most ? room : most);
    }
    take_frames(c, &c->rd);
    bus_reader_trim(&c->rd);
    account(c);
    note_partial(c);
    return got < 0 ? -1 : 0;
}

// Reads what c has sent and takes its frames. A client with nothing left
// over reads into one buffer shared by all, as much as has come (tens of
// frames at a time); only what is left over (a frame in part, or one held
// for room, and what follows it) is kept in the client's own buffer, so
// that a thousand idle clients hold no buffers. -1 at the end of the
// stream or on an error.
int read_frames(client *c) {
    router *r = c->r;
    // Its own buffer holds the start of a frame: the rest of that frame is
    // read into it, and no more; once it is taken, what follows is read as
    // anyone's, a chunk at a time. (Reading on into its own buffer would
    // take a frame's worth at a time for as long as chunks end mid-frame.)
    for (int i = 0; i < 2 && c->rd.start < c->rd.end; i++) {
        size_t rest = frame_rest(&c->rd);
        if (!rest) return 0; // whole, and held: nothing more is read
        if (read_own(c, rest) < 0) return -1;
        if (c->dead || !reading(c)) return 0;
    }
    if (c->rd.start < c->rd.end) return 0;
    size_t most = input_room(c);
    size_t ask = most < sizeof r->shared ? most : sizeof r->shared;
    ssize_t n = r->io.recv(r->io.ctx, c->w.fd, r->shared, ask);
    c->input_dry = n < (ssize_t)ask;
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0) return -1;
    bus_reader view = {r->shared, 0, (size_t)n, sizeof r->shared};
    take_frames(c, &view);
    // What is left over is kept in a buffer no larger than c may be charged
    // for (what it read was within that).
    if (!c->dead && view.start < view.end &&
        bus_reader_append_within(&c->rd, r->shared + view.start, view.end - view.start,
                                 c->rd.cap + charge_room(c)) < 0) {
        zq_log(ZQ_LOG_ERR, "out of memory reading from %s; disconnected", who(c));
        kill(c);
    }
    account(c);
    note_partial(c);
    return 0;
}
