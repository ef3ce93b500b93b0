// A module's traffic: frames out, one thread at a time, and frames in,
// handed to whatever waits for them.
#include "arena.h"
#include "bus_host.h"
#include "bus_socket.h"
#include "labels.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// What a read takes at most when the inbox has room for it (bus_frame.cpp
// reads up to this much of a stream at a time).
enum { FILL_CHUNK = 64 * 1024 };

const char *self_label(const zq_mod_priv *p) {
    return p->monitor ? "a monitor" : mod_label(p->id);
}

int fail_with(int err) {
    errno = err;
    return -1;
}

int status_errno(int status) {
    switch (status) {
    case BUS_NO_MODULE:
        return EHOSTUNREACH;
    case BUS_TOO_LARGE:
        return EMSGSIZE;
    case BUS_LATE: // handed over: it may have been carried out
        return ETIME;
    case BUS_LEFT:
        return ECONNRESET;
    default:
        return ETIMEDOUT; // no room, or expired: not in time
    }
}

static bool join_settled(const zq_mod_priv *p) {
    return p->join != JOIN_WAITING;
}

// Says why f could not be written, as its kind fails: the join, a request,
// or an acknowledgement. A router that refused the module has closed the
// connection already: its reason is waiting to be read, and it is the one
// worth saying.
void say_send_failure(zq_mod_priv *p, const bus_frame *f, int err) {
    if (p->rejoin.trying) return;           // a try of rejoining fails quietly
    struct timeval none = bus_time_left(0); // what has arrived already
    if (p->join == JOIN_WAITING && wait_until(p, &none, join_settled) == WAIT_REFUSED) return;
    bool lost = err == EPIPE || err == ECONNRESET;
    const char *why = lost ? loss_text(p) : strerror(err);
    if (f->type == BUS_HELLO || (lost && p->join == JOIN_WAITING))
        join_failed(p, lost ? join_cut_text(p) : strerror(err)); // the join it went with failed
    else if (f->type == BUS_ACK)
        zq_fail("cannot acknowledge %s to %s: %s", msg_label(f->msg), mod_label(f->to), why);
    else
        zq_fail("%s: %s", request_label(f->type, f->to, f->msg), why);
}

static int may_write(const zq_mod_priv *p) {
    return !p->writing || p->fd < 0;
}

int begin_write(zq_mod_priv *p, struct timeval *left) {
    if (p->writing) {
        // Another thread writes a frame: this one waits its turn.
        uint64_t end =
            get_tick_count(1) + (uint64_t)left->tv_sec * 1000 + (uint64_t)left->tv_usec / 1000;
        while (!may_write(p) && get_tick_count(1) < end)
            lib_wait(end);
        uint64_t now = get_tick_count(1);
        *left = bus_time_left(now < end ? (int)(end - now) : 0);
        if (!may_write(p)) return fail_with(ETIMEDOUT);
    }
    if (p->fd < 0) return fail_with(ENOTCONN);
    p->writing = true;
    if (p->gather_len && write_gathered(p, left) < 0) { // they go first
        p->writing = false;
        lib_wake_all();
        return -1;
    }
    return 0;
}

int write_frame(zq_mod_priv *p, bus_frame *f, const char *data, int len, struct timeval *left) {
    f->len = (uint32_t)len;
    int fd = p->fd;
    fd_use();
    lib_unlock(); // a frame that waits for room must not hold up the readers
    int r = bus_write_frame(fd, f, sizeof *f, data, (size_t)len, left);
    int err = errno;
    lib_lock();
    fd_unuse();
    p->writing = false;
    lib_wake_all();
    if (r == 0) {
        note_written(p); // the module's next frames of the turn may be gathered
        return 0;
    }
    if (p->fd >= 0) { // else the connection ended meanwhile, and that was said
        say_send_failure(p, f, err);
        lose_bus(p, true); // part of the frame may have gone out: the stream is no good
    }
    return fail_with(err == EPIPE ? ECONNRESET : err);
}

int send_frame(zq_mod_priv *p, bus_frame *f, const char *data, int len, struct timeval *left) {
    if (begin_write(p, left) < 0) return -1;
    return write_frame(p, f, data, len, left);
}

// ---- frames in ----

static sync_wait *waiter_of(zq_mod_priv *p, uint32_t seq) {
    for (sync_wait *w = p->waits; w; w = w->next)
        if (w->seq == seq) return w;
    return nullptr;
}

// The receiver's answer to a send: the reply's bytes go where the caller
// said, cut to the room there. One over ZQBUS_REPLY_MAX, which no router
// passes on, is not taken (S6).
static void take_answer(sync_wait *w, const bus_frame *f, const char *payload) {
    if (f->len > ZQBUS_REPLY_MAX) {
        w->end = SEND_REPLY_BIG;
        return;
    }
    w->end = SEND_ANSWERED;
    w->status = f->status;
    w->reply_len = (int)f->len;
    int n = w->reply_len < w->room ? w->reply_len : w->room;
    if (n > 0 && w->ack) memcpy(w->ack, payload, (size_t)n);
}

static void take_verdict(sync_wait *w, const bus_frame *f, const char *payload) {
    w->end = SEND_VERDICT;
    w->status = f->status;
    size_t n = f->len < sizeof w->text ? f->len : sizeof w->text - 1;
    memcpy(w->text, payload, n);
    w->text[n] = 0;
}

// What a refusal of the router means for errno.
static int refusal_errno(int status) {
    return status == BUS_ID_TAKEN ? EADDRINUSE : status == BUS_ID_INVALID ? EINVAL : ECONNREFUSED;
}

static void handle_frame(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    zq_log(ZQ_LOG_DEBUG, "frame %u from %d to %d msg %u seq %u status %d len %u", f->type, f->from,
           f->to, f->msg, f->seq, f->status, f->len);
    sync_wait *w;
    switch (f->type) {
    case BUS_WELCOME:
        p->join = JOIN_DONE;
        rejoin_welcomed(p);
        break;
    case BUS_REFUSE:
        // After the welcome: the router ends the connection and says why.
        if (p->join == JOIN_DONE)
            zq_fail("disconnected from the bus at %s: %.*s", p->path, (int)f->len, payload);
        else if (!p->rejoin.trying)
            join_failed(p, payload, (int)f->len);
        p->join_err = p->join == JOIN_DONE ? ECONNRESET : refusal_errno(f->status);
        p->join = JOIN_REFUSED;
        break;
    case BUS_SEND:
    case BUS_POST:
    case BUS_BROADCAST:
        queue_message(p, f, payload);
        break;
    case BUS_ACK:
        // A monitor sends nothing: an acknowledgement is one it watches.
        if (p->monitor) {
            queue_message(p, f, payload);
            break;
        }
        // The router stamps who acknowledges: only the destination counts.
        if ((w = waiter_of(p, f->seq)) && f->from == w->to)
            take_answer(w, f, payload);
        else if (!w)
            async_acked(p, f, payload);
        break;
    case BUS_VERDICT:
        // A send hears from the router only when it could not be delivered;
        // its success is the receiver's answer.
        if (f->flags & BUS_F_RUN)
            flight_run(p, f->seq);
        else if ((w = waiter_of(p, f->seq)))
            take_verdict(w, f, payload);
        else if (!flight_verdict(p, f->seq, f->status, payload, f->len) &&
                 f->status != BUS_DELIVERED)
            async_verdict(p, f, payload);
        break;
    default:
        zq_log(ZQ_LOG_WARN, "unexpected frame type %u from the bus router", f->type);
    }
    if (p->waits || lib_threaded()) lib_wake_all();
}

int handle_buffered(zq_mod_priv *p) {
    bus_frame f;
    const char *payload;
    int r;
    while (p->join != JOIN_REFUSED && (r = bus_reader_next(&p->rd, &f, &payload)) > 0)
        handle_frame(p, &f, payload);
    if (p->join == JOIN_REFUSED) return 0;
    if (r < 0) p->corrupt = true;
    return r;
}

bool inbox_full(const zq_mod_priv *p) {
    if (p->in_bytes >= INBOX_BYTES) return true;
    return !p->waiting && p->in_count >= 2 * p->rx_depth;
}

// As fill_inbox; *drained: the read found the socket empty (bus_frame.h).
static int fill_inbox_drained(zq_mod_priv *p, bool *drained) {
    size_t held = p->in_bytes + (p->rd.end - p->rd.start);
    size_t room = held < INBOX_BYTES ? INBOX_BYTES - held : 0;
    if (room >= FILL_CHUNK) return bus_reader_fill_drained(&p->rd, p->fd, drained);
    // Near the bound: no more than fits, and always the rest of a frame
    // begun, so that the first message comes in whatever its size.
    return bus_reader_fill_some_drained(&p->rd, p->fd, room ? room : sizeof(bus_frame), drained);
}

int fill_inbox(zq_mod_priv *p) {
    bool drained;
    return fill_inbox_drained(p, &drained);
}

// The loop watches the connection while the inbox has room: a full one
// would make every wait return at once.
void match_reading(zq_mod_priv *p) {
    bool want = p->fd >= 0 && !inbox_full(p);
    if (p->fd < 0 || want == p->reading) return;
    p->reading = want;
    evl_modify(&p->watch, want ? (unsigned)EPOLLIN : 0u);
}

// Reads what has come, up to the inbox's bound: the rest waits in the
// socket, and is read once filter() has taken what was read. A read that
// took less than it had room for found the socket empty: what comes after
// it wakes the loop again (it polls level-triggered), so asking once more
// now would only be told "nothing" (a system call per message received
// one at a time, as a send's answer or a request is).
void on_readable(evl_fd *w, unsigned events) {
    (void)events;
    auto *p = (zq_mod_priv *)w->arg;
    if (p->fd < 0) return;
    int r = 0;
    bool drained = false;
    while (!drained && !inbox_full(p) && (r = fill_inbox_drained(p, &drained)) > 0)
        if (handle_buffered(p) < 0 || p->join == JOIN_REFUSED) break;
    if (r < 0 || handle_buffered(p) < 0 || p->join == JOIN_REFUSED)
        lose_bus(p, p->join == JOIN_REFUSED); // a refusal has been said
    else
        match_reading(p);
}

// ---- the connection's end ----

const char *loss_text(const zq_mod_priv *p) {
    static char text[160];
    snprintf(text, sizeof text,
             p->corrupt   ? "the bus router at %s sent a malformed frame; disconnected"
             : p->monitor ? "lost the connection to the bus router at %s (it cuts off a monitor "
                            "that falls behind)"
                          : "lost the connection to the bus router at %s",
             p->path);
    return text;
}

void join_failed(const zq_mod_priv *p, const char *why, int len) {
    if (len < 0) len = (int)strlen(why);
    zq_fail("cannot join the bus at %s as %s: %.*s", p->path, self_label(p), len, why);
}

void join_unanswered(const zq_mod_priv *p, int ms) {
    char why[64];
    snprintf(why, sizeof why, "the router did not answer within %d ms", ms);
    join_failed(p, why);
}

const char *join_cut_text(const zq_mod_priv *p) {
    return p->corrupt ? "the router sent a malformed frame" : "the router closed the connection";
}

static void close_connection(zq_mod_priv *p) {
    evl_remove(&p->watch);
    fd_close(p->fd);
    p->fd = -1;
    p->reading = false;
    if (p->join != JOIN_REFUSED) p->join = JOIN_NONE;
    bus_reader_free(&p->rd);
    evl_timer_cancel(&p->tick);
    lib_wake_all(); // what waited on it ends
}

void after_loss(zq_mod_priv *p) {
    p->loss_pending = false;
    // With rejoining on, the loss is said as one the module comes back from.
    bool again = rejoin_after_loss(p);
    bool said = p->loss_said || again;
    if (!said && p->lost_join == JOIN_WAITING)
        join_failed(p, join_cut_text(p));
    else if (!said && p->lost_join == JOIN_DONE)
        zq_fail("%s", loss_text(p));
    if (p->self && p->fd < 0) {
        zq_mod_base *self = p->self;
        p->draining++; // kept while its code runs
        lib_unlock();
        self->on_release();
        lib_lock();
        p->draining--;
    }
}

void lose_bus(zq_mod_priv *p, bool said) {
    if (p->fd < 0) return;
    if (p->rejoin.trying) { // nothing was on its way yet: the try failed
        close_connection(p);
        rejoin_try_failed(p);
        return;
    }
    said = flight_lost(p, said);
    p->lost_join = p->join;
    p->loss_said = said;
    close_connection(p);
    async_fail_all(p, ECONNRESET);
    drop_owed(p);
    p->loss_pending = true; // said from the loop, after the messages read before the end
    mark_ready(p);
}

void leave_bus(zq_mod_priv *p) {
    forget_gathered(p);
    rejoin_stop(p);
    if (p->fd < 0) return;
    close_connection(p);
    drop_inbox(p);
    drop_parked(p);
    p->n_flight = 0; // their verdicts were waited for, or the module is being deleted
    p->flight_bytes = 0;
    async_fail_all(p, ENOTCONN);
    drop_owed(p);
}
