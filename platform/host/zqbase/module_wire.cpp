// A module's traffic: frames out, frames in, and the inbox that hands
// received messages to filter() from the event loop.
#include "arena.h"
#include "bus_host.h"
#include "bus_socket.h"
#include "labels.h"
#include "log.h"
#include "module_priv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char *self_label(const zq_mod_priv *p) {
    return p->monitor ? "a monitor" : mod_label(p->id);
}

static int join_settled(const zq_mod_priv *p) {
    return p->join != JOIN_WAITING;
}

// Says why f could not be written, as its kind fails: the join, a request,
// or an acknowledgement. A router that refused the module has closed the
// connection already: its reason is waiting to be read, and it is the one
// worth saying.
static void say_send_failure(zq_mod_priv *p, const bus_frame *f, int err) {
    struct timeval none = bus_time_left(0); // what has arrived already
    if (p->join == JOIN_WAITING && wait_until(p, &none, join_settled) == -2) return;
    int lost = err == EPIPE || err == ECONNRESET;
    const char *why = lost ? loss_text(p) : strerror(err);
    if (f->type == BUS_HELLO || (lost && p->join == JOIN_WAITING))
        join_failed(p, lost ? join_cut_text(p) : strerror(err)); // the join it went with failed
    else if (f->type == BUS_ACK)
        zq_fail("cannot acknowledge %s to %s: %s", msg_label(f->msg), mod_label(f->to), why);
    else
        zq_fail("%s: %s", request_label(f->type, f->to, f->msg), why);
}

int send_frame(zq_mod_priv *p, bus_frame *f, const char *data, int len, struct timeval *left) {
    f->len = (uint32_t)len;
    if (bus_write_frame(p->fd, f, sizeof *f, data, (size_t)len, left) == 0) return 0;
    say_send_failure(p, f, errno);
    lose_bus(p, 1); // part of the frame may have gone out: the stream is no good
    return -1;
}

static void send_ack(zq_mod_priv *p, const bus_frame *msg, int status) {
    bus_frame f = {};
    f.type = BUS_ACK;
    f.to = msg->from;
    f.msg = msg->msg;
    f.seq = msg->seq;
    f.status = status;
    struct timeval left = bus_time_left(default_timeout_ms());
    send_frame(p, &f, nullptr, 0, &left); // a failure is said and ends the connection
}

// ---- the inbox ----

// How filter() is told what a frame is; only a monitor is given acknowledgements.
static ZQ_RPC_FLAG_E frame_flag(uint16_t type) {
    switch (type) {
    case BUS_POST:
        return ZQ_RPC_FLAG_POST;
    case BUS_BROADCAST:
        return ZQ_RPC_FLAG_BROADCAST;
    case BUS_ACK:
        return (ZQ_RPC_FLAG_E)ZQBUS_FLAG_ACK;
    default:
        return ZQ_RPC_FLAG_SEND;
    }
}

static void drain_inbox(void *arg) {
    auto *p = (zq_mod_priv *)arg;
    p->drain_pending = 0;
    p->draining = 1;
    while (p->in_head && p->self) {
        inbox_item *item = p->in_head;
        p->in_head = item->next;
        if (!p->in_head) p->in_tail = nullptr;
        p->in_bytes -= sizeof *item + item->f.len;
        bus_frame *f = &item->f;
        rpc_msg_t msg = {f->msg, f->mask, f->seq, (int32_t)f->len};
        int r = p->self->filter(p, p, (int)f->seq, frame_flag(f->type), f->from, f->to, &msg,
                                item->data, (int)f->len);
        if (f->type == BUS_SEND && !p->monitor && p->fd >= 0 && r != ZQ_FILTER_NO_ACK)
            send_ack(p, f, r);
        arena_free(item);
    }
    p->draining = 0;
    release_if_orphan(p);
}

static zq_mod_priv *modules;

zq_mod_priv *new_priv(void) {
    auto *p = (zq_mod_priv *)arena_alloc(sizeof(zq_mod_priv));
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->next_priv = modules;
    modules = p;
    return p;
}

zq_mod_priv *all_modules(void) {
    return modules;
}

void release_if_orphan(zq_mod_priv *p) {
    if (p->self || p->run_pending || p->drain_pending || p->draining || p->loss_pending) return;
    for (zq_mod_priv **pp = &modules; *pp; pp = &(*pp)->next_priv)
        if (*pp == p) {
            *pp = p->next_priv;
            break;
        }
    arena_free(p);
}

static void queue_message(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    auto *item = (inbox_item *)arena_alloc(sizeof(inbox_item) + f->len);
    if (!item) {
        zq_log(ZQ_LOG_ERR, "out of memory: %s from %s dropped", msg_label(f->msg),
               mod_label(f->from));
        return;
    }
    item->f = *f;
    item->next = nullptr;
    item->data = (char *)(item + 1);
    if (f->len) memcpy(item->data, payload, f->len);
    p->in_bytes += sizeof *item + f->len;
    if (p->in_tail)
        p->in_tail->next = item;
    else
        p->in_head = item;
    p->in_tail = item;
    if (!p->drain_pending && evl_defer(drain_inbox, p) == 0) p->drain_pending = 1;
}

// ---- frames in ----

void finish_async(zq_mod_priv *p, uint32_t seq, rpc_addr_t from, int status) {
    for (pending_ack **pp = &p->acks; *pp; pp = &(*pp)->next) {
        pending_ack *a = *pp;
        if (a->seq != seq || (status == 0 && from != a->to)) continue;
        *pp = a->next;
        evl_timer_cancel(&a->timer);
        rpc_ack_param_set_t r = {a->user, status == 0 ? from : a->to, a->msg, status};
        int (*cb)(rpc_ack_param_set_t) = a->cb;
        arena_free(a);
        if (cb) cb(r);
        return;
    }
}

static void handle_frame(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    zq_log(ZQ_LOG_DEBUG, "frame %u from %d to %d msg %u seq %u status %d len %u", f->type, f->from,
           f->to, f->msg, f->seq, f->status, f->len);
    switch (f->type) {
    case BUS_WELCOME:
        p->join = JOIN_DONE;
        break;
    case BUS_REFUSE:
        // After the welcome: the router ends the connection and says why.
        if (p->join == JOIN_DONE)
            zq_fail("disconnected from the bus at %s: %.*s", p->path, (int)f->len, payload);
        else
            join_failed(p, payload, (int)f->len);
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
        if (p->wait_seq && f->seq == p->wait_seq && f->from == p->wait_to) {
            p->wait_done = 1;
            p->wait_status = BUS_DELIVERED;
        } else {
            finish_async(p, f->seq, f->from, 0);
        }
        break;
    case BUS_VERDICT:
        // A send hears from the router only when it could not be delivered;
        // its success is the receiver's acknowledgement.
        if (p->wait_seq && f->seq == p->wait_seq) {
            p->wait_done = 1;
            p->wait_status = f->status;
            size_t n = f->len < sizeof p->wait_text ? f->len : sizeof p->wait_text - 1;
            memcpy(p->wait_text, payload, n);
            p->wait_text[n] = 0;
        } else if (!flight_verdict(p, f->seq, f->status, payload, f->len) &&
                   f->status != BUS_DELIVERED) {
            finish_async(p, f->seq, f->to, -1);
        }
        break;
    default:
        zq_log(ZQ_LOG_WARN, "unexpected frame type %u from the bus router", f->type);
    }
}

// Handles every complete frame in the buffer, up to a refusal. -1 when the
// stream is corrupt (p->corrupt is set).
static int handle_buffered(zq_mod_priv *p) {
    bus_frame f;
    const char *payload;
    int r;
    while (p->join != JOIN_REFUSED && (r = bus_reader_next(&p->rd, &f, &payload)) > 0)
        handle_frame(p, &f, payload);
    if (p->join == JOIN_REFUSED) return 0;
    if (r < 0) p->corrupt = 1;
    return r;
}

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

// After the messages read before the end have been through filter().
static void after_loss(void *arg) {
    auto *p = (zq_mod_priv *)arg;
    p->loss_pending = 0;
    if (!p->loss_said && p->lost_join == JOIN_WAITING)
        join_failed(p, join_cut_text(p));
    else if (!p->loss_said && p->lost_join == JOIN_DONE)
        zq_fail("%s", loss_text(p));
    while (p->acks)
        finish_async(p, p->acks->seq, p->acks->to, -1);
    if (p->self && p->fd < 0) p->self->on_release();
    release_if_orphan(p);
}

void lose_bus(zq_mod_priv *p, int said) {
    if (p->fd < 0) return;
    said = flight_lost(p, said);
    evl_remove(&p->watch);
    close(p->fd);
    p->fd = -1;
    p->lost_join = p->join;
    p->loss_said = said;
    if (p->join != JOIN_REFUSED) p->join = JOIN_NONE;
    bus_reader_free(&p->rd);
    if (!p->loss_pending && evl_defer(after_loss, p) == 0) p->loss_pending = 1;
}

static int inbox_full(const zq_mod_priv *p) {
    return p->in_bytes >= INBOX_BYTES;
}

// Reads what has come, up to the inbox's bound: the rest waits in the
// socket, and the loop calls again once filter() has taken what was read.
void on_readable(evl_fd *w, unsigned events) {
    (void)events;
    auto *p = (zq_mod_priv *)w->arg;
    int r = 0;
    while (!inbox_full(p) && (r = bus_reader_fill(&p->rd, p->fd)) > 0)
        if (handle_buffered(p) < 0 || p->join == JOIN_REFUSED) break;
    if (r < 0 || handle_buffered(p) < 0 || p->join == JOIN_REFUSED)
        lose_bus(p, p->join == JOIN_REFUSED); // a refusal has been said
}

// No more than what is left until the clock reaches end.
static void clamp_to(struct timeval *left, uint64_t end) {
    uint64_t now = get_tick_count(1);
    uint64_t ms = now < end ? end - now : 0;
    if ((uint64_t)left->tv_sec * 1000 + (uint64_t)left->tv_usec / 1000 > ms)
        *left = bus_time_left((int)ms);
}

// Handles what has been read. select() counts down the time spent waiting;
// once messages arrive (not only answers), the clock bounds the time spent
// handing them over too, so that a wait under a flood still ends on time.
// *end: when the wait ends by the clock; 0 until messages have come.
static int take_buffered(zq_mod_priv *p, struct timeval *left, uint64_t *end) {
    size_t had = p->in_bytes;
    int r = handle_buffered(p);
    if (p->in_bytes == had && !*end) return r;
    if (!*end)
        *end = get_tick_count(1) + (uint64_t)left->tv_sec * 1000 + (uint64_t)left->tv_usec / 1000;
    else
        clamp_to(left, *end);
    return r;
}

int wait_until(zq_mod_priv *p, struct timeval *left, int (*done)(const zq_mod_priv *p)) {
    uint64_t end = 0;
    for (;;) {
        if (take_buffered(p, left, &end) < 0) return -1;
        if (p->join == JOIN_REFUSED) return -2;
        if (done(p)) return 1;
        if (inbox_full(p)) { // nothing more is read until filter() has taken some
            bus_sleep(left);
            return 0;
        }
        int ready = bus_wait_fd(p->fd, 0, left);
        if (ready <= 0) return ready;
        if (bus_reader_fill(&p->rd, p->fd) < 0) return -1;
    }
}

void leave_bus(zq_mod_priv *p) {
    if (p->fd < 0) return;
    evl_remove(&p->watch);
    close(p->fd);
    p->fd = -1;
    if (p->join != JOIN_REFUSED) p->join = JOIN_NONE;
    bus_reader_free(&p->rd);
    while (p->in_head) {
        inbox_item *item = p->in_head;
        p->in_head = item->next;
        arena_free(item);
    }
    p->in_tail = nullptr;
    p->in_bytes = 0;
    p->n_flight = 0; // their verdicts were waited for, or the module is being deleted
    while (p->acks)
        finish_async(p, p->acks->seq, p->acks->to, -1);
}
