// Routing: the router's clients, their queues, and the flow control that
// keeps a producer at its consumer's pace.
//
// Every receiver's queue has a bound. A message for a receiver whose queue is
// full stays in its sender's buffer: the router reads no more from that
// sender and holds back the message's verdict until the receiver makes room,
// so the sender waits as long as its receiver is behind. A message that cannot
// be handed over before its sender stops waiting is given up, and the sender
// is told which module did not make room. A client that leaves its queue
// unread while the router cannot add to it is disconnected after the stall
// limit (a monitor sooner).
//
// Memory. Every byte the router holds is charged to one client: what waits
// to be written to it (messages for it, a monitor's copies, the answers to
// its own requests) and what it sent that is not handled yet (a frame in
// part, or one held for room and what came after it). Each client may hold
// FLOOR bytes whatever the others hold; beyond that it draws on one POOL
// that all share, up to its own bounds. A client is read only while it may
// hold more, so its input is charged as it arrives, never as a header
// announces it. Reading takes at most READ_CHUNK at a time, so the router
// holds at most POOL + clients × (FLOOR + READ_CHUNK) bytes, and no client,
// nor a crowd of them, can take the floor of the others: a module that reads
// its messages keeps its traffic going whatever the rest do. A monitor never
// holds what a module needs: one the pool cannot take a copy for, or that
// holds pool bytes a module waits for, is cut off.
//
// Deadlines. A message carries its sender's deadline on the host's monotonic
// clock. The router never hands a message over after it: a message it comes
// to late is answered "expired", and a send still waiting in its receiver's
// queue at its deadline is taken out. A post's verdict says the router took
// it into its receiver's queue; what a queue holds goes only with its
// receiver (it ended, or was disconnected for stalling: then the router says
// how many messages went with it).
//
// Status. A connection may ask who is on the bus instead of joining: it is
// answered at once from the router's own counts, in at most STATUS_MAX
// bytes, within the floor every client may hold, and closed once the answer
// is written; what it sends after the question is never taken.
#include "router.h"

#include "bus_frame.h"
#include "event_loop.h"
#include "log.h"
#include "module_index.h"
#include "tick.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const size_t FLOOR = 64 * 1024;               // every client may hold this much
static const size_t QUEUE_LIMIT = 1 << 20;           // bytes waiting for one receiver
static const size_t MONITOR_LIMIT = 4 * QUEUE_LIMIT; // a monitor further behind is cut off
static const size_t READ_CHUNK = 64 * 1024;          // read from a client at a time
static const uint32_t HELLO_MAX = 256;    // payload a client may send before it has joined
static const size_t KEEP_OUT = 64 * 1024; // an empty queue gives back a buffer larger than this
static const int HELLO_MS = 5000;         // a new connection has this long to say who it is
static const int DEFAULT_WAIT_MS = 3000;  // how long a sender waits when its message does not say

// The most a status answer takes: well within the floor of the one who asked.
static const size_t STATUS_MAX = 32 * 1024;

enum client_kind { PENDING, MODULE, MONITOR, STATUS };

struct client {
    evl_fd w;
    client_kind kind;
    int id;
    int dead;    // closed; freed once the event at hand is handled
    int closing; // refused or cut off: closed once its queue is written
    bus_reader rd;
    char *out; // out[off, len) waits to be written
    size_t off, len, cap;
    // The first frame start at or after off: frames before it are being
    // written, those from it on may still be taken out.
    size_t next_start;
    uint16_t part_type; // the type of the frame being written, when one is part written
    // Sends in the queue not yet begun (at most), and the earliest of their
    // deadlines (at the latest): when it passes, the queue is looked through.
    uint32_t n_sends, first_due;
    size_t used;            // bytes charged to it: its queue and its unhandled input
    int pool_wait;          // not read until the pool has room again
    uint64_t full_since;    // tick since which it holds what the router cannot add to; 0: not so
    uint64_t partial_since; // tick since which a frame of its has been arriving; 0: none
    uint32_t drained;       // how many times it has made room in its queue
    // For the status: since when its socket has taken nothing of its queue
    // (0: not so), the messages taken from it and handed into its queue, its
    // process and user from the socket's peer credentials.
    uint64_t blocked_since;
    uint64_t sent, received;
    int32_t pid;
    uint32_t uid;
    // The receiver this sender last gave up waiting for, and its drained
    // count then: while that receiver makes no room, the sender's next
    // messages for it fail at once instead of each waiting its full time.
    int gave_up_id;
    uint32_t gave_up_drained;
    // A message held back in rd for want of room at wait_for (null: room in
    // the pool), and the modules a held broadcast still owes.
    int held;
    client *wait_for;
    int *owed;
    int n_owed, owed_cap;
    index_entry by_id; // in the index while it is a module on the bus
    evl_timer deadline, hello;
    client *next;                    // every client
    client *next_dirty, *next_retry; // on the lists settle() works through
    int dirty, retry;
    // The module takes one verdict for a run of delivered posts and
    // broadcasts (BUS_F_RUN in its hello): the seq of the latest, not yet said.
    int runs, run_pending;
    uint32_t run_seq;
    // Its socket took less than its queue held at the last write: the
    // rest goes when it can be written (EPOLLOUT). A queue that grows is
    // written at the end of the turn anyway, so asking for EPOLLOUT then,
    // and giving it up after, would cost two system calls a turn.
    int short_write;
};

static client *clients;
static client *dirty_list; // queues to write
static client *retry_list; // senders to take frames from again
static int own_id;         // router_start() sets it
static int stall_ms = ROUTER_STALL_MS;
static size_t pool = (size_t)ROUTER_POOL_MB << 20; // shared beyond the floors
static size_t pool_used;                           // what clients hold beyond their floors
static int n_clients, n_held, n_dead, n_monitors;
static int n_pool_wait, n_pool_held; // read no more, or holding a message, for want of pool
static int settle_pending, pool_freed;
static uint32_t now32; // the tick of the events at hand
static evl_timer stall_timer;
static zq_log_rate rate_protocol, rate_stall, rate_partial, rate_monitor, rate_give_up,
    rate_expired;

static void kill(client *c);
static void arm_stall_check(void);

void router_set_id(int id) {
    own_id = id;
}

void router_set_stall_ms(int ms) {
    stall_ms = ms;
}

void router_set_pool_mb(int mb) {
    pool = (size_t)mb << 20;
}

int router_clients(void) {
    return n_clients;
}

size_t router_input_capacity(void) {
    size_t n = 0;
    for (const client *c = clients; c; c = c->next)
        if (!c->dead) n += c->rd.cap;
    return n;
}

static size_t pending(const client *c) {
    return c->len - c->off;
}

static int32_t ms_until(uint32_t due) {
    return (int32_t)(due - now32);
}

// ---- what each client holds ----

static size_t excess(size_t used) {
    return used > FLOOR ? used - FLOOR : 0;
}

// Charges c for what it holds now. Bytes given back to the pool let the
// clients that wait for it go on (settle() wakes them).
static void account(client *c) {
    size_t used = c->dead ? 0 : pending(c) + (c->rd.end - c->rd.start);
    size_t before = excess(c->used), after = excess(used);
    pool_used = pool_used - before + after;
    c->used = used;
    if (after < before && (n_pool_wait || n_pool_held) && pool_used <= pool / 4 * 3) pool_freed = 1;
}

// Whether c may hold add bytes more: within its floor, or from the pool.
static int may_hold(const client *c, size_t add) {
    size_t used = c->used + add;
    return used <= FLOOR || pool_used - excess(c->used) + excess(used) <= pool;
}

// How many more bytes of input c may hold.
static size_t input_room(const client *c) {
    size_t own = c->used < FLOOR ? FLOOR - c->used : 0;
    size_t shared = pool_used < pool ? pool - pool_used : 0;
    size_t room = own + shared;
    return room < READ_CHUNK ? room : READ_CHUNK;
}

// Whether frames are taken from c: not while one of them waits for room, nor
// while c leaves its own queue unread beyond what it may hold.
static int reading(const client *c) {
    return !c->dead && !c->closing && !c->held && pending(c) <= QUEUE_LIMIT && may_hold(c, 1);
}

static void start_stall_clock(client *c) {
    if (c->full_since) return;
    c->full_since = get_tick_count(1);
    arm_stall_check();
}

static void watch(client *c) {
    if (c->dead) return;
    int r = reading(c);
    // Not read for want of pool: woken when the pool has room again.
    int starved = !r && !c->closing && !c->held && pending(c) <= QUEUE_LIMIT;
    if (starved != c->pool_wait) n_pool_wait += starved ? 1 : -1;
    c->pool_wait = starved;
    if (starved) arm_stall_check(); // who holds the pool is watched meanwhile
    // Not read because it does not read its own queue: that is a stall.
    if (!r && !c->closing && !c->held && pending(c)) start_stall_clock(c);
    if (r && !pending(c)) c->full_since = 0; // read, with nothing left unread: not stalled
    int out = pending(c) && c->short_write;
    evl_modify(&c->w, (r ? (unsigned)EPOLLIN : 0u) | (out ? (unsigned)EPOLLOUT : 0u));
}

static void mark_dirty(client *c) {
    if (c->dirty || c->dead) return;
    c->dirty = 1;
    c->next_dirty = dirty_list;
    dirty_list = c;
}

static void mark_retry(client *c) {
    if (c->retry || c->dead) return;
    c->retry = 1;
    c->next_retry = retry_list;
    retry_list = c;
}

static int is_message(uint16_t type) {
    return type == BUS_SEND || type == BUS_POST || type == BUS_BROADCAST;
}

// The largest a queue of c's grows: its bound and one frame.
static size_t queue_cap(const client *c) {
    size_t bound = c->kind == MONITOR ? MONITOR_LIMIT : QUEUE_LIMIT;
    return bound + sizeof(bus_frame) + BUS_MAX_PAYLOAD;
}

// The start of the first frame in c's queue not yet begun: frames before it
// have gone out, or are going out, and stay as they are.
static size_t boundary(client *c) {
    while (c->next_start < c->off) {
        bus_frame f;
        memcpy(&f, c->out + c->next_start, sizeof f);
        c->part_type = f.type;
        c->next_start += sizeof f + f.len;
    }
    return c->next_start;
}

// Appends a frame to c's queue; settle() writes the queues out.
static void queue(client *c, const bus_frame *f, const char *payload) {
    size_t size = sizeof *f + f->len;
    if (c->off && c->len + size > c->cap) { // what is written makes room first
        size_t start = boundary(c);
        memmove(c->out, c->out + c->off, pending(c));
        c->len -= c->off;
        c->next_start = start - c->off;
        c->off = 0;
    }
    if (c->len + size > c->cap) {
        size_t cap = c->cap ? c->cap : 1024;
        while (cap < c->len + size)
            cap *= 2;
        size_t most = queue_cap(c);
        if (cap > most && c->len + size <= most) cap = most;
        char *b = (char *)realloc(c->out, cap);
        if (!b) {
            zq_log(ZQ_LOG_ERR, "out of memory for the queue of module %d; disconnected", c->id);
            kill(c);
            return;
        }
        c->out = b;
        c->cap = cap;
    }
    memcpy(c->out + c->len, f, sizeof *f);
    if (f->len) memcpy(c->out + c->len + sizeof *f, payload, f->len);
    c->len += size;
    if (is_message(f->type)) c->received++;
    if (f->type == BUS_SEND && (f->flags & BUS_F_DEADLINE)) {
        uint32_t due = (uint32_t)f->status;
        if (!c->n_sends++ || (int32_t)(due - c->first_due) < 0) c->first_due = due;
    }
    account(c);
    mark_dirty(c);
}

static void reply(client *c, uint16_t type, const bus_frame *about, int status, const char *text) {
    bus_frame f = {};
    f.type = type;
    f.from = own_id;
    f.to = about->from;
    f.msg = about->msg;
    f.seq = about->seq;
    f.status = status;
    f.len = text ? (uint32_t)strlen(text) : 0;
    queue(c, &f, text);
}

// Says that f, a post or broadcast, was delivered: for a module that takes
// runs, with those before it, in one verdict when its queue is written
// next (flush); failures are said one by one, at once, so each comes before
// the run that would otherwise cover it.
static void delivered(client *c, const bus_frame *f) {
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
    f.from = own_id;
    f.to = c->id;
    f.seq = c->run_seq;
    f.status = BUS_DELIVERED;
    queue(c, &f, nullptr);
}

static client *find_module(int id) {
    return (client *)index_find(id);
}

// How many messages c's queue holds that have not gone out whole.
static int queued_messages(client *c) {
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
// them, before they go out.
static void drop_expired(client *c) {
    size_t to = boundary(c);
    uint32_t kept = 0, first = 0;
    int dropped = 0;
    for (size_t at = to; at < c->len;) {
        bus_frame f;
        memcpy(&f, c->out + at, sizeof f);
        size_t size = sizeof f + f.len;
        int send = f.type == BUS_SEND && (f.flags & BUS_F_DEADLINE);
        if (send && ms_until((uint32_t)f.status) <= 0) {
            dropped++;
        } else {
            if (send && (!kept++ || (int32_t)((uint32_t)f.status - first) < 0))
                first = (uint32_t)f.status;
            if (to != at) memmove(c->out + to, c->out + at, size);
            to += size;
        }
        at += size;
    }
    c->len = to;
    c->n_sends = kept;
    c->first_due = first;
    c->received -= (uint64_t)dropped;
    account(c);
    if (dropped)
        zq_log_limited(&rate_expired, ZQ_LOG_WARN,
                       "%d sends to module %d expired in its queue; taken out", dropped, c->id);
}

// Cuts a monitor off: what waits for it goes, but for a frame part written,
// and it is told why before its connection is closed.
static void cut_off(client *m, const char *why) {
    zq_log_limited(&rate_monitor, ZQ_LOG_WARN, "a monitor %s; cut off", why);
    m->len = boundary(m);
    m->n_sends = 0;
    if (m->cap > KEEP_OUT) { // what went is given back at once
        size_t cap = m->len + 256;
        if (char *b = (char *)realloc(m->out, cap)) m->out = b, m->cap = cap;
    }
    bus_frame f = {};
    f.type = BUS_REFUSE;
    f.from = own_id;
    f.status = -1;
    char text[96];
    snprintf(text, sizeof text, "the bus router cut this monitor off: it %s", why);
    f.len = (uint32_t)strlen(text);
    queue(m, &f, text);
    m->closing = 1;
    watch(m);
}

// Cuts off the monitors that hold pool bytes: watching never slows the bus.
static int evict_monitors(void) {
    int cut = 0;
    if (!n_monitors) return 0;
    for (client *m = clients; m; m = m->next) {
        if (m->kind != MONITOR || m->dead || m->closing || !excess(m->used)) continue;
        cut_off(m, "fell behind while a module waited for room");
        cut = 1;
    }
    return cut;
}

// ---- room and waiting for it ----

static void check_stalls(evl_timer *t);

static void arm_stall_check(void) {
    if (stall_timer.pending) return;
    int period = stall_ms / 8;
    stall_timer.cb = check_stalls;
    evl_timer_set(&stall_timer, (unsigned)(period < 10 ? 10 : period > 1000 ? 1000 : period));
}

static int queue_fits(const client *to, size_t size) {
    size_t p = pending(to);
    return p == 0 || p + size <= QUEUE_LIMIT;
}

// Whether to can take size more bytes now. A receiver that cannot, because
// its own queue is full or because it holds pool bytes the message needs,
// is watched for a stall; monitors give up their pool bytes first.
static int room(client *to, size_t size) {
    int fits = queue_fits(to, size);
    if (fits && (may_hold(to, size) || (evict_monitors() && may_hold(to, size)))) return 1;
    if (!fits || excess(to->used)) start_stall_clock(to);
    return 0;
}

// The receiver whose room a message waits for; null when the receiver has
// room and the pool is what is full.
static client *blocker(client *to, size_t size) {
    return queue_fits(to, size) && !excess(to->used) ? nullptr : to;
}

// What held message c waits for: room at w, or in the pool (w null).
static void set_wait(client *c, client *w) {
    n_pool_held += (c->held && !w) - (c->held && !c->wait_for);
    c->wait_for = w;
}

static void hold(client *c, client *w, const bus_frame *f) {
    if (!c->held) {
        c->held = 1;
        c->wait_for = c; // not the pool, until said
        n_held++;
    }
    set_wait(c, w);
    if (!c->deadline.pending) {
        // Given up in time for the verdict to reach the sender before it
        // stops waiting.
        int left = f->type == BUS_ACK ? DEFAULT_WAIT_MS : ms_until((uint32_t)f->status);
        int margin = left / 4 < 500 ? left / 4 : 500;
        evl_timer_set(&c->deadline, (unsigned)(left - margin > 0 ? left - margin : 0));
    }
    watch(c);
}

static void unhold(client *c) {
    set_wait(c, c);
    if (c->held) n_held--;
    c->held = 0;
    c->wait_for = nullptr;
    c->n_owed = 0;
    evl_timer_cancel(&c->deadline);
}

// r made room (or left): the senders waiting for it try again.
static void wake(const client *r) {
    for (client *h = clients; h; h = h->next) {
        if (!h->held || h->dead || h->wait_for != r) continue;
        if (r && r->dead) set_wait(h, nullptr); // nothing may point at it once it is freed
        mark_retry(h);
    }
}

// The pool has room again: those that waited for it go on.
static void wake_pool_waiters(void) {
    pool_freed = 0;
    for (client *c = clients; c; c = c->next) {
        if (c->dead) continue;
        if (c->held && !c->wait_for) mark_retry(c);
        if (c->pool_wait) {
            watch(c);
            if (reading(c) && c->rd.start < c->rd.end) mark_retry(c);
        }
    }
}

// ---- routing ----

static void copy_to_monitors(const bus_frame *f, const char *payload) {
    if (!n_monitors) return;
    size_t size = sizeof *f + f->len;
    for (client *m = clients; m; m = m->next) {
        if (m->kind != MONITOR || m->dead || m->closing) continue;
        if (pending(m) + size > MONITOR_LIMIT)
            cut_off(m, "fell more than 4 MiB behind the bus");
        else if (!may_hold(m, size))
            cut_off(m, "fell behind while the router's memory was short");
        else
            queue(m, f, payload);
    }
}

// Why a message was not handed over to module id.
static const char *not_reading(int id) {
    static char why[64];
    snprintf(why, sizeof why, "module %d is not reading its messages", id);
    return why;
}

// A message whose sender has stopped waiting is answered so, not handed over.
static int expired(client *c, const bus_frame *f) {
    if (ms_until((uint32_t)f->status) > 0) return 0;
    zq_log(ZQ_LOG_INFO, "message %u from module %d expired before it was handed over", f->msg,
           c->id);
    reply(c, BUS_VERDICT, f, BUS_EXPIRED, nullptr);
    return 1;
}

// These return 1 when the frame is done with, 0 when it is held for room.

static int unicast(client *c, bus_frame *f, const char *payload) {
    client *to = find_module(f->to);
    if (!to) {
        reply(c, BUS_VERDICT, f, BUS_NO_MODULE, nullptr);
        return 1;
    }
    if (expired(c, f)) return 1;
    size_t size = sizeof *f + f->len;
    if (!room(to, size)) {
        client *b = blocker(to, size);
        if (b && b->id == c->gave_up_id && b->drained == c->gave_up_drained) {
            reply(c, BUS_VERDICT, f, BUS_OVERLOADED, not_reading(b->id));
            return 1;
        }
        hold(c, b, f);
        return 0;
    }
    queue(to, f, payload);
    copy_to_monitors(f, payload);
    // A delivered send is answered by its receiver's acknowledgement.
    if (f->type == BUS_POST) delivered(c, f);
    return 1;
}

static int owe(client *c, int id) {
    if (c->n_owed == c->owed_cap) {
        int cap = c->owed_cap ? 2 * c->owed_cap : 16;
        int *o = (int *)realloc(c->owed, (size_t)cap * sizeof *o);
        if (!o) return -1;
        c->owed = o;
        c->owed_cap = cap;
    }
    c->owed[c->n_owed++] = id;
    return 0;
}

// Every other module gets the message as soon as it has room; the verdict
// waits for the last of them.
static int broadcast(client *c, bus_frame *f, const char *payload) {
    f->to = 0;
    if (expired(c, f)) return 1;
    size_t size = sizeof *f + f->len;
    if (!c->held) {
        c->n_owed = 0;
        for (client *r = clients; r; r = r->next) {
            if (r->kind != MODULE || r->dead || r == c) continue;
            if (room(r, size))
                queue(r, f, payload);
            else if (owe(c, r->id) < 0)
                zq_log(ZQ_LOG_ERR, "out of memory: a broadcast skips module %d", r->id);
        }
        copy_to_monitors(f, payload);
    } else {
        int kept = 0;
        for (int i = 0; i < c->n_owed; i++) {
            client *r = find_module(c->owed[i]);
            if (!r) continue; // it left the bus
            if (room(r, size))
                queue(r, f, payload);
            else
                c->owed[kept++] = c->owed[i];
        }
        c->n_owed = kept;
    }
    if (c->n_owed == 0) {
        delivered(c, f);
        return 1;
    }
    hold(c, blocker(find_module(c->owed[0]), size), f);
    return 0;
}

static int acknowledge(client *c, bus_frame *f, const char *payload) {
    client *to = find_module(f->to);
    if (to) { // else its sender has gone
        size_t size = sizeof *f + f->len;
        if (!room(to, size)) {
            hold(c, blocker(to, size), f);
            return 0;
        }
        queue(to, f, payload);
    }
    // A late one too: how long a receiver took is what a monitor looks for.
    copy_to_monitors(f, payload);
    return 1;
}

// Whether c's module has hung up, its end not yet read: all it sent has
// been taken, and what follows is the end of the stream.
static int hung_up(const client *c) {
    char b;
    ssize_t n = recv(c->w.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

static void take_frames(client *c, bus_reader *rd);
static int read_own(client *c, size_t most);

// The module on the bus with this id. One that has hung up is let go now:
// a module that ended a moment ago (a script's last run) must not keep its
// id from the next one because its end was read after the newcomer's hello.
// What it sent before its end is taken first, as its own event would; it is
// read into its own buffer, the shared one holding the newcomer's frames.
static client *module_holding(int id) {
    client *old = find_module(id);
    if (!old) return nullptr;
    if (reading(old) && read_own(old, READ_CHUNK) < 0) kill(old);
    if (!old->dead && hung_up(old)) kill(old);
    return old->dead ? nullptr : old;
}

static void join(client *c, const bus_frame *f) {
    char why[96];
    int refusal = BUS_REFUSED;
    evl_timer_cancel(&c->hello);
    if (f->flags & BUS_F_MONITOR) {
        c->kind = MONITOR;
        n_monitors++;
    } else if (f->from == own_id || f->from == -1 || f->from == 0) {
        snprintf(why, sizeof why, "%d is not a module id that can join", f->from);
        refusal = BUS_ID_INVALID;
    } else if (module_holding(f->from)) {
        snprintf(why, sizeof why, "module %d is already on the bus", f->from);
        refusal = BUS_ID_TAKEN;
    } else {
        c->by_id = {f->from, c, nullptr};
        if (index_add(&c->by_id) == 0) {
            c->kind = MODULE;
            c->id = f->from;
            c->runs = (f->flags & BUS_F_RUN) != 0;
        } else {
            snprintf(why, sizeof why, "the bus router is out of memory");
        }
    }
    if (c->kind == PENDING) {
        zq_log(ZQ_LOG_INFO, "refused a module: %s", why);
        reply(c, BUS_REFUSE, f, refusal, why);
        c->closing = 1;
        return;
    }
    zq_log(ZQ_LOG_INFO, c->kind == MODULE ? "module %d joined" : "a monitor attached", c->id);
    reply(c, BUS_WELCOME, f, 0, nullptr);
}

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

// Answers a status question: an entry for each module, then each monitor,
// as many as STATUS_MAX holds, and one frame that says how many were left
// out. The asker joins nothing; it is closed once it has the answer.
static void answer_status(client *c, const bus_frame *q) {
    const size_t entry = sizeof(bus_frame) + sizeof(bus_client_status);
    size_t room = (STATUS_MAX - sizeof(bus_frame)) / entry;
    int left_out = 0;
    uint64_t now = get_tick_count(1);
    evl_timer_cancel(&c->hello);
    c->kind = STATUS;
    for (int monitors = 0; monitors < 2; monitors++) {
        for (const client *o = clients; o; o = o->next) {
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
    end.from = own_id;
    end.to = -1;
    end.status = left_out;
    queue(c, &end, nullptr);
    c->closing = 1;
    zq_log(ZQ_LOG_DEBUG, "answered a status question");
}

// 1 done with, 0 held for room, -1 the client broke the protocol.
static int handle(client *c, bus_frame *f, const char *payload) {
    zq_log(ZQ_LOG_DEBUG, "frame %u from connection of %d: to %d msg %u seq %u len %u", f->type,
           c->id, f->to, f->msg, f->seq, f->len);
    if (c->kind == PENDING) {
        if (f->type == BUS_STATUS)
            answer_status(c, f);
        else if (f->type == BUS_HELLO)
            join(c, f);
        else
            return -1;
        return 1;
    }
    if (c->kind != MODULE) return -1; // monitors only listen
    f->from = c->id; // the sender is who joined on this connection, whatever the frame says
    switch (f->type) {
    case BUS_SEND:
        evl_poll_soon(); // its receiver may answer within microseconds
        return unicast(c, f, payload);
    case BUS_POST:
        return unicast(c, f, payload);
    case BUS_BROADCAST:
        return broadcast(c, f, payload);
    case BUS_ACK:
        evl_poll_soon(); // its sender may ask again within microseconds
        return acknowledge(c, f, payload);
    }
    return -1;
}

static void protocol_error(client *c) {
    zq_log_limited(&rate_protocol, ZQ_LOG_WARN, "protocol error on the connection of %s %d; closed",
                   c->kind == MODULE ? "module" : "client", c->id);
    kill(c);
}

// A message that says how long its sender waits, rather than until when, is
// given its deadline when it is first read, in the buffer itself, so that
// it keeps that deadline while it waits for room.
static void stamp_deadline(bus_reader *rd, bus_frame *f) {
    if (!is_message(f->type) || (f->flags & BUS_F_DEADLINE)) return;
    int wait = f->status > 0 ? f->status : DEFAULT_WAIT_MS;
    f->status = (int32_t)(now32 + (uint32_t)wait);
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
static void done_with(client *c, bus_reader *rd, const bus_frame *f) {
    if (is_message(f->type)) c->sent++;
    bus_reader_skip(rd, f);
}

// Takes the complete frames in rd, up to one that must wait for room.
static void take_frames(client *c, bus_reader *rd) {
    bus_frame f;
    const char *payload;
    int got;
    while (reading(c) && (got = bus_reader_peek(rd, &f, &payload)) != 0) {
        if (got > 0) stamp_deadline(rd, &f);
        int r = got < 0 ? -1 : handle(c, &f, payload);
        if (r < 0) {
            protocol_error(c);
            return;
        }
        if (r == 0) return;
        done_with(c, rd, &f);
    }
    if (!c->dead && c->closing) rd->start = rd->end; // refused or answered: nothing more is taken
    if (!c->dead && too_large_now(c, rd)) protocol_error(c);
}

// Whether c has sent part of a frame and the router, reading it, waits for
// the rest: watched, so that a client cannot hold what it has sent of a
// frame for longer than the stall limit, however slowly it sends.
static void note_partial(client *c) {
    bus_frame f;
    const char *payload;
    int partial = c->kind == MODULE && !c->dead && reading(c) && c->rd.start < c->rd.end &&
                  bus_reader_peek(&c->rd, &f, &payload) == 0;
    if (!partial) {
        c->partial_since = 0;
    } else if (!c->partial_since) {
        c->partial_since = get_tick_count(1);
        arm_stall_check();
    }
}

// Reads more of what c has sent into its own buffer, which holds what was
// left over before, and takes the frames. -1 at the end of the stream or on
// an error.
// How many bytes the first frame in rd still lacks (0: it is whole).
static size_t frame_rest(const bus_reader *rd) {
    size_t unread = rd->end - rd->start;
    if (unread < sizeof(bus_frame)) return sizeof(bus_frame) - unread;
    bus_frame f;
    memcpy(&f, rd->buf + rd->start, sizeof f);
    size_t whole = sizeof f + (f.len > BUS_MAX_PAYLOAD ? 0 : f.len);
    return whole > unread ? whole - unread : 0;
}

static int read_own(client *c, size_t most) {
    size_t room = input_room(c);
    int r = bus_reader_fill_some(&c->rd, c->w.fd, room < most ? room : most);
    take_frames(c, &c->rd);
    bus_reader_trim(&c->rd);
    account(c);
    note_partial(c);
    return r < 0 ? -1 : 0;
}

// Reads what c has sent and takes its frames. A client with nothing left
// over reads into one buffer shared by all, as much as has come (tens of
// frames at a time); only what is left over (a frame in part, or one held
// for room, and what follows it) is kept in the client's own buffer, so
// that a thousand idle clients hold no buffers. -1 at the end of the
// stream or on an error.
static int read_frames(client *c) {
    static char shared[READ_CHUNK];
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
    ssize_t n = recv(c->w.fd, shared, sizeof shared, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0) return -1;
    bus_reader view = {shared, 0, (size_t)n, sizeof shared};
    take_frames(c, &view);
    if (!c->dead && view.start < view.end &&
        bus_reader_append(&c->rd, shared + view.start, view.end - view.start) < 0) {
        zq_log(ZQ_LOG_ERR, "out of memory reading from module %d; disconnected", c->id);
        kill(c);
    }
    account(c);
    note_partial(c);
    return 0;
}

// Tries c's held message again, then goes on with what follows it.
static void resume(client *c) {
    if (c->dead) return;
    if (c->held) {
        bus_frame f;
        const char *payload;
        if (bus_reader_peek(&c->rd, &f, &payload) > 0) {
            int r = handle(c, &f, payload);
            if (r < 0) {
                protocol_error(c);
                return;
            }
            if (r == 0) return; // still no room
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

// The sender stops waiting soon: tell it which module did not make room.
static void give_up(evl_timer *t) {
    auto *c = (client *)t->arg;
    bus_frame f;
    const char *payload;
    if (!c->dead && c->held && bus_reader_peek(&c->rd, &f, &payload) > 0) {
        if (f.type != BUS_ACK) {
            int slow = c->n_owed ? c->owed[0] : c->wait_for ? c->wait_for->id : 0;
            const char *why = slow ? not_reading(slow) : "the bus router's queues are full";
            if (c->wait_for && !c->n_owed) {
                c->gave_up_id = c->wait_for->id;
                c->gave_up_drained = c->wait_for->drained;
            }
            zq_log_limited(&rate_give_up, ZQ_LOG_WARN,
                           "message %u from module %d not handed over: %s", f.msg, c->id, why);
            f.from = c->id;
            reply(c, BUS_VERDICT, &f, BUS_OVERLOADED, why);
        }
        done_with(c, &c->rd, &f);
        unhold(c);
        account(c);
        mark_retry(c);
    }
}

// ---- writing, and clients going ----

static void flush(client *c) {
    if (c->run_pending) say_run(c);
    size_t before = pending(c);
    if (c->n_sends && ms_until(c->first_due) <= 0) drop_expired(c);
    int wrote = 0;
    while (pending(c)) {
        ssize_t n = send(c->w.fd, c->out + c->off, pending(c), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    if (!pending(c)) {
        c->off = c->len = c->next_start = 0;
        c->n_sends = 0;
        if (c->cap > KEEP_OUT) {
            free(c->out);
            c->out = nullptr;
            c->cap = 0;
        }
        if (c->closing) {
            kill(c);
            return;
        }
    }
    account(c);
    if (!pending(c))
        c->blocked_since = 0;
    else if (wrote || !c->blocked_since)
        c->blocked_since = get_tick_count(0); // it read up to now, or stopped now
    if (pending(c) < before) {
        c->full_since = 0;
        c->drained++;
        if (n_held && pending(c) <= QUEUE_LIMIT / 2) wake(c);
        // Frames left in its buffer while it did not read its answers.
        if (!c->held && c->rd.start < c->rd.end && reading(c)) mark_retry(c);
    }
    // A monitor, or one asking for the status, is behind from the first
    // write the socket does not take.
    if (pending(c) && (c->kind == MONITOR || c->kind == STATUS)) start_stall_clock(c);
    watch(c);
}

// Closes c at once; its memory goes when the event at hand is handled.
static void kill(client *c) {
    if (c->dead) return;
    c->dead = 1;
    n_dead++;
    n_clients--;
    evl_remove(&c->w);
    close(c->w.fd);
    evl_timer_cancel(&c->deadline);
    evl_timer_cancel(&c->hello);
    account(c);
    if (c->pool_wait) n_pool_wait--;
    c->pool_wait = 0;
    unhold(c);
    if (c->kind == MONITOR) n_monitors--;
    if (c->kind == MODULE) index_remove(&c->by_id);
    if (c->kind == MODULE) zq_log(ZQ_LOG_INFO, "module %d left", c->id);
    if (n_held) wake(c); // what waited for it finds it gone
}

static void reap(void) {
    for (client **pp = &clients; n_dead && *pp;) {
        client *c = *pp;
        if (!c->dead) {
            pp = &c->next;
            continue;
        }
        *pp = c->next;
        n_dead--;
        bus_reader_free(&c->rd);
        free(c->out);
        free(c->owed);
        free(c);
    }
}

// Works through what the events at hand left to do: queues to write, held
// messages to try again; then frees the clients that went.
static void settle(void) {
    settle_pending = 0;
    now32 = (uint32_t)get_tick_count(1);
    for (;;) {
        if (client *c = dirty_list) {
            dirty_list = c->next_dirty;
            c->dirty = 0;
            if (!c->dead) flush(c);
        } else if (client *h = retry_list) {
            retry_list = h->next_retry;
            h->retry = 0;
            resume(h);
        } else if (pool_freed) {
            wake_pool_waiters();
        } else {
            break;
        }
    }
    reap();
}

// A monitor must not slow the bus: it may fall behind for a quarter of the
// time a module may; so may one that does not read its status answer.
static int stall_limit(const client *c) {
    return c->kind == MONITOR || c->kind == STATUS ? (stall_ms / 4 > 0 ? stall_ms / 4 : 1)
                                                   : stall_ms;
}

static void disconnect_stalled(client *c) {
    if (c->closing) {
        // Refused or cut off already, and said so: it never read why.
    } else if (c->kind == MONITOR) {
        zq_log_limited(&rate_stall, ZQ_LOG_WARN,
                       "a monitor left its queue unread for %d ms; cut off", stall_limit(c));
    } else if (!pending(c)) {
        zq_log_limited(&rate_partial, ZQ_LOG_WARN,
                       "module %d sent part of a frame and, the router's memory short, could "
                       "not send the rest for %d ms; disconnected",
                       c->id, stall_ms);
    } else {
        int lost = queued_messages(c);
        zq_log_limited(&rate_stall, ZQ_LOG_WARN,
                       "module %d left its queue unread for %d ms; disconnected, with %d "
                       "message%s queued for it",
                       c->id, stall_ms, lost, lost == 1 ? "" : "s");
    }
    kill(c);
}

static void check_stalls(evl_timer *t) {
    (void)t;
    uint64_t now = get_tick_count(1);
    int watching = 0;
    for (client *c = clients; c; c = c->next) {
        if (c->dead) continue;
        // While others wait for the pool, those that hold part of it and
        // cannot go on are watched as if their queues were full: what they
        // hold comes back when they make progress or go.
        if (n_pool_wait && !c->full_since && excess(c->used) && !may_hold(c, 1))
            c->full_since = now;
        if (c->full_since && now - c->full_since >= (uint64_t)stall_limit(c)) {
            disconnect_stalled(c);
        } else if (c->partial_since && now - c->partial_since >= (uint64_t)stall_ms) {
            zq_log_limited(&rate_partial, ZQ_LOG_WARN,
                           "module %d sent part of a frame and not the rest for %d ms; "
                           "disconnected",
                           c->id, stall_ms);
            kill(c);
        } else {
            watching |= c->full_since || c->partial_since || c->pool_wait;
        }
    }
    if (watching) arm_stall_check();
    settle();
}

static void give_up_timer(evl_timer *t) {
    now32 = (uint32_t)get_tick_count(1);
    give_up(t);
    settle();
}

static void hello_expired(evl_timer *t) {
    auto *c = (client *)t->arg;
    zq_log_limited(&rate_protocol, ZQ_LOG_WARN, "a connection said nothing for %d ms; closed",
                   HELLO_MS);
    kill(c);
    settle();
}

static void settle_later(void *) {
    settle();
}

// The events of one wait are handled first, then their writes go out
// together, a queue in one send however many frames it gathered; clients
// are freed only then, so no event of the batch finds its client gone.
static void settle_soon(void) {
    if (settle_pending) return;
    if (evl_defer(settle_later, nullptr) == 0)
        settle_pending = 1;
    else
        settle(); // the loop skips the events of clients freed meanwhile
}

static void on_client(evl_fd *w, unsigned events) {
    auto *c = (client *)w->arg;
    if (c->dead) return;
    now32 = (uint32_t)get_tick_count(1);
    if (events & EPOLLOUT) flush(c);
    if (!c->dead && reading(c) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        if (read_frames(c) < 0)
            kill(c); // what came before the end has been handled
        else
            watch(c);
    } else if (!c->dead && (events & (EPOLLHUP | EPOLLERR))) {
        kill(c); // gone while its message waited: it was told nothing
    }
    settle_soon();
}

int router_adopt(int fd) {
    auto *c = (client *)calloc(1, sizeof(client));
    if (!c) {
        close(fd);
        return -1;
    }
    c->w.fd = fd;
    c->w.cb = on_client;
    c->w.arg = c;
    c->kind = PENDING;
    c->id = -1;
    c->deadline.cb = give_up_timer;
    c->deadline.arg = c;
    c->hello.cb = hello_expired;
    c->hello.arg = c;
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c->pid = cred.pid;
        c->uid = cred.uid;
    }
    if (evl_add(&c->w, EPOLLIN) < 0) {
        close(fd);
        free(c);
        return -1;
    }
    evl_timer_set(&c->hello, HELLO_MS);
    c->next = clients;
    clients = c;
    n_clients++;
    on_client(&c->w, EPOLLIN); // a client's first frames are often there already
    return 0;
}

void router_refuse(int fd, const char *why) {
    bus_frame f = {};
    f.type = BUS_REFUSE;
    f.from = own_id;
    f.status = -1;
    size_t n = strlen(why);
    f.len = (uint32_t)(n < 200 ? n : 200);
    char frame[sizeof f + 200];
    memcpy(frame, &f, sizeof f);
    memcpy(frame + sizeof f, why, f.len);
    (void)!send(fd, frame, sizeof f + f.len, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}
