// Outgoing queues: appending frames, writing them out, and taking out the
// sends whose senders stopped waiting before they went (docs/bus.md, S1).
#include "router_state.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void mark_dirty(client *c) {
    router *r = c->r;
    if (c->dirty || c->dead) return;
    c->dirty = 1;
    c->next_dirty = r->dirty_list;
    r->dirty_list = c;
}

// The largest a queue of c's grows: its bound and one frame.
static size_t queue_cap(const client *c) {
    size_t bound = c->kind == MONITOR ? MONITOR_LIMIT : QUEUE_LIMIT;
    return bound + sizeof(bus_frame) + BUS_MAX_PAYLOAD;
}

// The start of the first frame in c's queue not yet begun: frames before it
// have gone out, or are going out, and stay as they are.
size_t boundary(client *c) {
    while (c->next_start < c->off) {
        bus_frame f;
        memcpy(&f, c->out + c->next_start, sizeof f);
        c->part_type = f.type;
        c->next_start += sizeof f + f.len;
        if (f.type == BUS_SEND && c->sends_in) {
            send_record *s = find_send(c->r, f.seq);
            if (s && s->receiver == c) s->handed_over = 1;
        }
        if (is_message(f.type)) c->n_messages--; // handed over
    }
    return c->next_start;
}

// How many bytes c's queue buffer must grow by to take size more.
size_t queue_growth(const client *c, size_t size) {
    size_t need = pending(c) + size;
    return need > c->cap ? need - c->cap : 0;
}

// Moves what waits in c's queue to the front of its buffer.
static void compact(client *c) {
    size_t start = boundary(c);
    memmove(c->out, c->out + c->off, pending(c));
    c->len -= c->off;
    c->next_start = start - c->off;
    c->off = 0;
}

// Makes c's queue buffer cap bytes (at least what it holds), charged as it
// is made. 0, or -1 when out of memory (the buffer is as it was).
static int resize(client *c, size_t cap) {
    if (c->off) compact(c);
    char *b = (char *)realloc(c->out, cap);
    if (!b) return -1;
    c->out = b;
    c->cap = cap;
    account(c);
    return 0;
}

// The size c's buffer grows to for need bytes: doubling, so that a queue
// that grows costs few copies, but past what c may be charged, or its
// bound, only to need.
static size_t grown(const client *c, size_t need) {
    size_t cap = c->cap ? c->cap : MIN_QUEUE;
    while (cap < need)
        cap *= 2;
    size_t allowed = c->cap + charge_room(c), most = queue_cap(c);
    if (cap > allowed) cap = allowed;
    if (cap > most) cap = most;
    return cap > need ? cap : need;
}

// Gives back what c's queue buffer does not need (docs/bus.md, R2): all of
// it once the queue is empty, and, when it holds under a quarter of it, all
// but what it holds.
static void shrink(client *c) {
    if (!pending(c)) {
        c->off = c->len = c->next_start = 0;
        c->n_sends = c->n_messages = 0;
        if (c->cap) {
            free(c->out);
            c->out = nullptr;
            c->cap = 0;
            account(c);
        }
    } else if (pending(c) < c->cap / 4 && c->cap > MIN_QUEUE) {
        size_t p = pending(c);
        resize(c, p > MIN_QUEUE ? p : MIN_QUEUE); // kept as it is when it cannot be
    }
}

// Appends a frame to c's queue; settle() writes the queues out.
void queue(client *c, const bus_frame *f, const char *payload) {
    size_t size = sizeof *f + f->len;
    if (c->off && c->len + size > c->cap) compact(c); // what is written makes room first
    if (c->len + size > c->cap && resize(c, grown(c, c->len + size)) < 0) {
        zq_log(ZQ_LOG_ERR, "out of memory for the queue of %s; disconnected", who(c));
        kill(c);
        return;
    }
    memcpy(c->out + c->len, f, sizeof *f);
    if (f->len) memcpy(c->out + c->len + sizeof *f, payload, f->len);
    c->len += size;
    if (is_message(f->type)) {
        c->received++;
        c->n_messages++;
    }
    // A monitor's copies are never taken out (docs/bus.md, W1).
    if (f->type == BUS_SEND && c->kind == MODULE) {
        uint32_t due = (uint32_t)f->status;
        if (!c->n_sends++ || (int32_t)(due - c->first_due) < 0) c->first_due = due;
    }
    mark_dirty(c);
}

// How c is named in the log: a monitor has no module id.
const char *who(const client *c) {
    static char name[32];
    if (c->kind == MONITOR) return "a monitor";
    if (c->kind != MODULE) return "a connection not on the bus";
    snprintf(name, sizeof name, "module %d", c->id);
    return name;
}

void reply(client *c, uint16_t type, const bus_frame *about, int status, const char *text) {
    reply_bytes(c, type, about, status, text, text ? (uint32_t)strlen(text) : 0);
}

void reply_bytes(client *c, uint16_t type, const bus_frame *about, int status, const char *data,
                 uint32_t len) {
    bus_frame f = {};
    f.type = type;
    f.from = c->r->own_id;
    f.to = about->from;
    f.msg = about->msg;
    f.seq = about->seq;
    f.status = status;
    f.len = len;
    queue(c, &f, data);
}

// Says that f, a post or broadcast, was delivered: for a module that takes
// runs, with those before it, in one verdict when its queue is written
// next (flush); failures are said one by one, at once, so each comes before
// the run that would otherwise cover it.
void delivered(client *c, const bus_frame *f) {
    if (!c->runs) {
        reply(c, BUS_VERDICT, f, BUS_DELIVERED, nullptr);
        return;
    }
    c->run_seq = f->seq;
    c->run_pending = 1;
    mark_dirty(c);
}

static void say_run(client *c) {
    c->run_pending = 0;
    bus_frame f = {};
    f.type = BUS_VERDICT;
    f.flags = BUS_F_RUN;
    f.from = c->r->own_id;
    f.to = c->id;
    f.seq = c->run_seq;
    f.status = BUS_DELIVERED;
    queue(c, &f, nullptr);
}

// How many messages c's queue holds that have not gone out whole.
int queued_messages(client *c) {
    size_t at = boundary(c);
    int n = at > c->off && is_message(c->part_type);
    while (at < c->len) {
        bus_frame f;
        memcpy(&f, c->out + at, sizeof f);
        n += is_message(f.type);
        at += sizeof f + f.len;
    }
    return n;
}

// Takes out of c's queue the sends whose senders have stopped waiting for
// them, before they go out; each sender is told (S1).
void drop_expired(client *c) {
    router *r = c->r;
    size_t to = boundary(c);
    uint32_t kept = 0, first = 0;
    int dropped = 0, messages = 0;
    send_record *expired = nullptr; // said once the queue is whole again
    for (size_t at = to; at < c->len;) {
        bus_frame f;
        memcpy(&f, c->out + at, sizeof f);
        size_t size = sizeof f + f.len;
        int send = f.type == BUS_SEND;
        if (send && ms_until(r, (uint32_t)f.status) <= 0) {
            dropped++;
            send_record *s = find_send(r, f.seq);
            if (s && s->receiver == c) {
                s->next_expired = expired;
                expired = s;
            }
        } else {
            if (send && (!kept++ || (int32_t)((uint32_t)f.status - first) < 0))
                first = (uint32_t)f.status;
            messages += is_message(f.type);
            if (to != at) memmove(c->out + to, c->out + at, size);
            to += size;
        }
        at += size;
    }
    c->len = to;
    c->n_sends = kept;
    c->n_messages = messages;
    c->first_due = first;
    c->received -= (uint64_t)dropped;
    if (dropped)
        zq_log_limited(&r->rate_expired, ZQ_LOG_WARN,
                       "%d sends to %s expired in its queue; taken out", dropped, who(c));
    while (send_record *s = expired) {
        expired = s->next_expired;
        end_send(s, BUS_EXPIRED, nullptr);
    }
}

// Writes what c's socket takes of its queue.
void flush(client *c) {
    router *r = c->r;
    if (c->run_pending) say_run(c);
    size_t before = pending(c);
    if (c->n_sends && ms_until(r, c->first_due) <= 0) drop_expired(c);
    int wrote = 0;
    while (pending(c)) {
        ssize_t n = r->io.send(r->io.ctx, c->w.fd, c->out + c->off, pending(c));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            kill(c);
            return;
        }
        c->off += (size_t)n;
        wrote = 1;
    }
    c->short_write = pending(c) != 0;
    if (!pending(c) && c->closing) {
        kill(c);
        return;
    }
    boundary(c); // what began to go out is handed over
    shrink(c);
    if (!pending(c))
        c->blocked_since = 0;
    else if (wrote || !c->blocked_since)
        c->blocked_since = now_ms(r, 0); // it read up to now, or stopped now
    if (pending(c) < before) {
        c->full_since = 0;
        c->drained++;
        if (pending(c) <= QUEUE_LIMIT / 2 && c->n_messages <= QUEUE_MESSAGES / 2) wake(c);
        // Frames left in its buffer while it did not read its answers.
        if (!c->held && c->rd.start < c->rd.end && reading(c)) mark_retry(c);
        // A send of its own that waited for room for its answer.
        if (c->held && !c->wait_for) mark_retry(c);
    }
    // A monitor, or one asking for the status, is behind from the first
    // write the socket does not take.
    if (pending(c) && (c->kind == MONITOR || c->kind == STATUS)) start_stall_clock(c);
    watch(c);
}
