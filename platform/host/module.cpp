// zq_mod_base and zq_module on the host bus: a module is one connection to
// the router; requests are frames, answers come back as frames.
#include "bus_frame.h"
#include "bus_socket.h"
#include "event_loop.h"
#include "log.h"
#include "monitor.h"
#include "rpc_names.h"
#include "tick.h"
#include "zq_event.h"
#include "zq_module.h"

#include <errno.h>
#include <new>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

// A received message waiting for filter().
struct inbox_item {
    bus_frame f;
    inbox_item *next;
    // Points just past the item, into the same malloc block that holds the payload, so one free()
    // releases both.
    char *data;
};

// A send_msg_async() waiting for its acknowledgement.
struct pending_ack {
    // The module whose acks list holds this entry; async_timeout reaches that list through it.
    zq_mod_priv *owner;
    uint32_t seq;
    int (*cb)(rpc_ack_param_set_t);
    void *user;
    rpc_addr_t to;
    uint32_t msg;
    // Armed with the send's timeout; when it fires, the send ends with status -1.
    evl_timer timer;
    pending_ack *next;
};

// State behind zq_mod_base. The constructor allocates it zeroed, and it outlives the module when a
// run_hook is still queued: self is then null and run_hook frees it.
struct zq_mod_priv {
    zq_mod_base *self;
    unsigned router_id;
    // -1 while off the bus; leave_bus sets it, and most entry points test it first.
    int fd;
    rpc_addr_t id;
    int monitor;
    // Incremented before each request, so the first one is 1 and a wait_seq of 0 can mean no
    // synchronous wait.
    uint32_t seq;
    bus_reader rd;
    evl_fd watch;
    inbox_item *in_head, *in_tail;
    // Each is set while drain_inbox or run_hook is queued with evl_defer, so each is queued at
    // most once; run_pending also stops the destructor from freeing this block.
    int drain_pending, run_pending;
    pending_ack *acks;
    char path[sizeof(((sockaddr_un *)0)->sun_path)];
    // The synchronous request waiting for its answer: its sequence number,
    // whether the answer came, and the bus_status it carried.
    uint32_t wait_seq;
    int wait_done, wait_status;
};

enum { DEFAULT_TIMEOUT_MS = 3000 };

// ZQBUS_TIMEOUT_MS overrides the default wait for answers.
static int default_timeout_ms(void) {
    // 0 means not read yet. A kept value lies from 1 to 3599999, so "0", "-3", "abc" or "3600000"
    // all give 3000, and "5000" gives 5000.
    static int ms;
    if (!ms) {
        const char *env = getenv("ZQBUS_TIMEOUT_MS");
        long v = env ? strtol(env, nullptr, 10) : 0;
        ms = v > 0 && v < 3600000 ? (int)v : DEFAULT_TIMEOUT_MS;
    }
    return ms;
}

// "module 81 (PLYM)", or "module 999" when the id has no name.
static const char *mod_label(int id) {
    // Four rotating buffers let up to four labels stand in one format call; a fifth call reuses
    // the first buffer.
    static char ring[4][64];
    static unsigned next;
    char *s = ring[next++ % 4];
    char num[12];
    snprintf(num, sizeof num, "%d", id);
    const char *name = rpc_mod_name(id);
    // A name that equals the id's own digits is taken as no name.
    if (strcmp(name, num) == 0)
        snprintf(s, sizeof ring[0], "module %d", id);
    else
        snprintf(s, sizeof ring[0], "module %d (%s)", id, name);
    return s;
}

// "MSG_PLAY_STATUS", or "message 999" when the id has no name.
static const char *msg_label(unsigned id) {
    // One shared buffer: a second "message N" label overwrites the first. Names that were found
    // are returned directly.
    static char buf[32];
    char num[12];
    snprintf(num, sizeof num, "%u", id);
    const char *name = rpc_msg_name((int)id);
    if (strcmp(name, num) != 0) return name;
    snprintf(buf, sizeof buf, "message %u", id);
    return buf;
}

static const char *kind_text(int type) {
    // Any type that is neither a send nor a post is called a broadcast.
    return type == BUS_SEND ? "send" : type == BUS_POST ? "post" : "broadcast";
}

// ---- frames out ----

static int send_frame(zq_mod_priv *p, bus_frame *f, const char *data, int len, uint64_t deadline) {
    f->len = (uint32_t)len;
    // The header and then the payload, if any, are each written against the same deadline.
    if (bus_write_all(p->fd, f, sizeof *f, deadline) < 0) return -1;
    return len ? bus_write_all(p->fd, data, (size_t)len, deadline) : 0;
}

static void send_ack(zq_mod_priv *p, const bus_frame *msg, int status) {
    bus_frame f = {};
    f.type = BUS_ACK;
    // The acknowledgement goes back to the sender and repeats its msg and seq, which is how the
    // sender matches it.
    f.to = msg->from;
    f.msg = msg->msg;
    f.seq = msg->seq;
    f.status = status;
    // A failure is only a warning: unlike zq_fail, it leaves the run's outcome as it is.
    if (send_frame(p, &f, nullptr, 0, get_tick_count(1) + default_timeout_ms()) < 0)
        zq_log(ZQ_LOG_WARN, "cannot acknowledge message %u to %s: %s", msg->msg,
               mod_label(msg->from), strerror(errno));
}

// ---- frames in ----

static void drain_inbox(void *arg);

static void queue_message(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    // A single block holds the item and its f->len payload bytes.
    auto *item = (inbox_item *)malloc(sizeof(inbox_item) + f->len);
    if (!item) {
        zq_log(ZQ_LOG_ERR, "out of memory: message %u from %s dropped", f->msg, mod_label(f->from));
        return;
    }
    item->f = *f;
    item->next = nullptr;
    item->data = (char *)(item + 1);
    memcpy(item->data, payload, f->len);
    if (p->in_tail)
        p->in_tail->next = item;
    else
        p->in_head = item;
    p->in_tail = item;
    // If evl_defer fails, drain_pending stays 0 and the next message tries again; the queued
    // messages wait meanwhile.
    if (!p->drain_pending && evl_defer(drain_inbox, p) == 0) p->drain_pending = 1;
}

static void finish_async(zq_mod_priv *p, uint32_t seq, rpc_addr_t from, int status) {
    for (pending_ack **pp = &p->acks; *pp; pp = &(*pp)->next) {
        pending_ack *a = *pp;
        if (a->seq != seq) continue;
        *pp = a->next;
        evl_timer_cancel(&a->timer);
        // On success the reply names the module that acknowledged; on failure it names the
        // original destination.
        rpc_ack_param_set_t r = {a->user, status == 0 ? from : a->to, a->msg, status};
        int (*cb)(rpc_ack_param_set_t) = a->cb;
        // The entry is unlinked and freed before the callback runs, so the callback may start
        // another async send. The loop returns right after, without touching the list again.
        free(a);
        if (cb) cb(r);
        return;
    }
}

static void handle_frame(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    zq_log(ZQ_LOG_DEBUG, "frame %u from %d to %d msg %u seq %u status %d len %u", f->type, f->from,
           f->to, f->msg, f->seq, f->status, f->len);
    switch (f->type) {
    case BUS_SEND:
    case BUS_POST:
    case BUS_BROADCAST:
        queue_message(p, f, payload);
        break;
    case BUS_ACK:
        // A matching acknowledgement counts as delivered, whatever status the receiver put in it.
        if (p->wait_seq && f->seq == p->wait_seq) {
            p->wait_done = 1;
            p->wait_status = BUS_DELIVERED;
        } else {
            // An acknowledgement for no pending seq, such as a late answer to a timed-out request,
            // matches nothing and is dropped.
            finish_async(p, f->seq, f->from, 0);
        }
        break;
    case BUS_VERDICT:
        // A send hears from the router only when it could not be delivered;
        // its success is the receiver's acknowledgement.
        if (p->wait_seq && f->seq == p->wait_seq) {
            p->wait_done = 1;
            p->wait_status = f->status;
        } else if (f->status != BUS_DELIVERED) {
            finish_async(p, f->seq, f->to, -1);
        }
        break;
    default:
        zq_log(ZQ_LOG_WARN, "unexpected frame type %u from the bus router", f->type);
    }
}

// Handles every complete frame in the buffer. -1 when the stream is corrupt.
static int handle_buffered(zq_mod_priv *p) {
    bus_frame f;
    const char *payload;
    int r;
    // bus_reader_next gives >0 for each complete frame, 0 when the rest of a frame is still to
    // come, and <0 for a corrupt stream.
    while ((r = bus_reader_next(&p->rd, &f, &payload)) > 0)
        handle_frame(p, &f, payload);
    return r;
}

static void leave_bus(zq_mod_priv *p);

static void connection_lost(zq_mod_priv *p) {
    zq_fail("lost the connection to the bus router at %s", p->path);
    leave_bus(p);
}

static void on_readable(evl_fd *w, unsigned events) {
    (void)events;
    auto *p = (zq_mod_priv *)w->arg;
    int r;
    // Reads until a fill returns nothing more, and handles the complete frames after each fill.
    while ((r = bus_reader_fill(&p->rd, p->fd)) > 0)
        if (handle_buffered(p) < 0) break;
    if (r < 0 || handle_buffered(p) < 0) connection_lost(p);
}

// Reads and handles frames until p->wait_done or the deadline.
// 1 answered, 0 timed out, -1 connection lost.
static int wait_answer(zq_mod_priv *p, uint64_t deadline) {
    for (;;) {
        // Frames may already be buffered from an earlier fill, so they are handled before polling.
        // Messages that arrive meanwhile are only queued for drain_inbox.
        if (handle_buffered(p) < 0) return -1;
        if (p->wait_done) return 1;
        uint64_t now = get_tick_count(1);
        if (now >= deadline) return 0;
        struct pollfd pfd = {p->fd, POLLIN, 0};
        // The remaining milliseconds are recomputed on each pass, so an EINTR just loops with a
        // shorter wait.
        int n = poll(&pfd, 1, (int)(deadline - now));
        if (n < 0 && errno != EINTR) return -1;
        if (n > 0 && bus_reader_fill(&p->rd, p->fd) < 0) return -1;
    }
}

static void drain_inbox(void *arg) {
    auto *p = (zq_mod_priv *)arg;
    // Cleared before the loop, so messages queued while filter() runs (a send_msg inside it
    // handles frames) schedule another drain.
    p->drain_pending = 0;
    // Stops once the module has been destroyed.
    while (p->in_head && p->self) {
        inbox_item *item = p->in_head;
        p->in_head = item->next;
        if (!p->in_head) p->in_tail = nullptr;
        bus_frame *f = &item->f;
        rpc_msg_t msg = {f->msg, f->mask, f->seq, (int32_t)f->len};
        // The flag is the frame type's offset from BUS_SEND, so the types follow ZQ_RPC_FLAG_E's
        // order.
        auto flag = (ZQ_RPC_FLAG_E)(f->type - BUS_SEND);
        int r =
            p->self->filter(p, p, (int)f->seq, flag, f->from, f->to, &msg, item->data, (int)f->len);
        // Only sends are acknowledged, never by a monitor or after the connection closed.
        // filter()'s return becomes the status unless it is ZQ_FILTER_NO_ACK.
        if (f->type == BUS_SEND && !p->monitor && p->fd >= 0 && r != ZQ_FILTER_NO_ACK)
            send_ack(p, f, r);
        free(item);
    }
}

// ---- joining and leaving ----

static void leave_bus(zq_mod_priv *p) {
    // Repeated calls do nothing once fd is -1.
    if (p->fd < 0) return;
    evl_remove(&p->watch);
    close(p->fd);
    p->fd = -1;
    bus_reader_free(&p->rd);
    // Messages still queued are dropped without reaching filter().
    while (p->in_head) {
        inbox_item *item = p->in_head;
        p->in_head = item->next;
        free(item);
    }
    p->in_tail = nullptr;
    // Each pending async send ends with -1 and its callback. finish_async unlinks the head each
    // time, so the loop ends.
    while (p->acks)
        finish_async(p, p->acks->seq, p->acks->to, -1);
}

static void run_hook(void *arg) {
    auto *p = (zq_mod_priv *)arg;
    // Cleared first so that the destructor, from now on, frees the block itself.
    p->run_pending = 0;
    if (!p->self) {
        free(p); // the module was deleted before its turn came
        return;
    }
    // on_run is skipped if the module left the bus before its turn.
    if (p->fd >= 0) p->self->on_run(p);
}

static void async_timeout(evl_timer *t) {
    // finish_async frees a, timer included; nothing touches t afterwards.
    auto *a = (pending_ack *)t->arg;
    finish_async(a->owner, a->seq, a->to, -1);
}

// ---- zq_mod_base ----

zq_mod_base::zq_mod_base(unsigned int router_id, int flags, int rx_depth, int tx_depth,
                         int reserved) {
    (void)flags, (void)rx_depth, (void)tx_depth, (void)reserved;
    // Zeroed, so every pending flag, list and wait starts empty; the constructor's flags and
    // depths are ignored.
    priv_ = (zq_mod_priv *)calloc(1, sizeof(zq_mod_priv));
    if (!priv_) {
        zq_log(ZQ_LOG_ERR, "out of memory creating a module");
        // A constructor cannot return failure, so the process ends.
        abort();
    }
    priv_->self = this;
    priv_->router_id = router_id;
    priv_->fd = -1;
    priv_->id = -1;
    // The watch's callback is set once here; its fd is filled in by create().
    priv_->watch.cb = on_readable;
    priv_->watch.arg = priv_;
}

zq_mod_base::~zq_mod_base() {
    // Leaving first ends every async send with its callback while self is still set.
    leave_bus(priv_);
    priv_->self = nullptr;
    // A queued run_hook still holds priv_, so that hook frees it instead.
    if (!priv_->run_pending) free(priv_); // else run_hook frees it
}

int zq_mod_base::filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *,
                        void *, int) {
    return 0;
}

int zq_mod_base::create(unsigned int id, zq_mod_base *parent) {
    (void)parent;
    zq_mod_priv *p = priv_;
    if (p->fd >= 0) {
        zq_log(ZQ_LOG_ERR, "%s is already on the bus", mod_label(p->id));
        return -1;
    }
    char err[256];
    if (bus_socket_path(p->path, sizeof p->path, 0, err, sizeof err) < 0) {
        zq_fail("%s", err);
        return -1;
    }
    // A monitor joins with id -1 and flag BUS_F_MONITOR; requests from it are refused.
    p->monitor = id == ZQBUS_MONITOR;
    p->id = p->monitor ? -1 : (rpc_addr_t)id;
    p->fd = bus_connect(p->path);
    if (p->fd < 0) {
        if (errno == EACCES)
            zq_fail("the bus at %s belongs to another user", p->path);
        else
            zq_fail("no bus router at %s: %s", p->path, strerror(errno));
        return -1;
    }
    // register2router has already said why and left the bus when this fails.
    if (register2router() < 0) return -1;
    p->watch.fd = p->fd;
    if (evl_add(&p->watch, EPOLLIN) < 0) {
        zq_fail("cannot watch the bus connection: %s", strerror(errno));
        leave_bus(p);
        return -1;
    }
    // on_init runs only after the welcome and once the connection is watched; a failure leaves the
    // bus.
    if (on_init() != 0) {
        zq_fail("%s did not start", mod_label(p->id));
        leave_bus(p);
        return -1;
    }
    // on_run is deferred to the loop, after create() returns.
    if (evl_defer(run_hook, p) == 0) p->run_pending = 1;
    return 0;
}

int zq_mod_base::register2router() {
    zq_mod_priv *p = priv_;
    bus_frame hello = {};
    hello.type = BUS_HELLO;
    hello.flags = p->monitor ? BUS_F_MONITOR : 0;
    hello.from = p->id;
    hello.to = (int32_t)p->router_id;
    int timeout = default_timeout_ms();
    uint64_t deadline = get_tick_count(1) + timeout;
    const char *who = p->monitor ? "a monitor" : mod_label(p->id);

    if (send_frame(p, &hello, nullptr, 0, deadline) < 0) {
        zq_fail("cannot join the bus at %s as %s: %s", p->path, who, strerror(errno));
        leave_bus(p);
        return -1;
    }
    for (;;) {
        bus_frame f;
        const char *payload;
        // Frames before the welcome other than a refusal are skipped.
        int r = bus_reader_next(&p->rd, &f, &payload);
        if (r > 0 && f.type == BUS_WELCOME) return 0;
        if (r > 0 && f.type == BUS_REFUSE) {
            zq_fail("cannot join the bus at %s as %s: %.*s", p->path, who, (int)f.len, payload);
            leave_bus(p);
            return -1;
        }
        if (r > 0) continue;
        uint64_t now = get_tick_count(1);
        struct pollfd pfd = {p->fd, POLLIN, 0};
        const char *why = nullptr;
        // Checked in this order: a corrupt stream, then the deadline or a poll with nothing to
        // read, then a failed read.
        if (r < 0)
            why = "the router sent garbage";
        else if (now >= deadline || poll(&pfd, 1, (int)(deadline - now)) == 0)
            why = "the router did not answer in time";
        else if (bus_reader_fill(&p->rd, p->fd) < 0)
            why = "the router closed the connection";
        if (why) {
            zq_fail("cannot join the bus at %s as %s: %s", p->path, who, why);
            leave_bus(p);
            return -1;
        }
    }
}

int zq_mod_base::unregister2router() {
    if (priv_->fd < 0) return -1;
    leave_bus(priv_);
    return 0;
}

int zq_mod_base::destroy() {
    if (priv_->fd < 0) return -1;
    // on_release runs only while connected, before the connection closes.
    on_release();
    return unregister2router();
}

int zq_mod_base::dump(int fd, int *len) {
    zq_mod_priv *p = priv_;
    int n =
        dprintf(fd, "%s: %s at %s, %u messages sent\n", p->monitor ? "monitor" : mod_label(p->id),
                p->fd >= 0 ? "on the bus" : "not on the bus", p->path, p->seq);
    if (len) *len = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
}

// Sends one message frame and waits for what the bus says of it: the
// router's verdict for posts and broadcasts, the receiver's acknowledgement
// for sends. Every failure is reported and makes the run's outcome 2.
static int request(zq_mod_priv *p, int type, rpc_addr_t to, unsigned msg, unsigned mask,
                   const char *data, int len, int timeout_ms) {
    char what[160];
    if (type == BUS_BROADCAST)
        snprintf(what, sizeof what, "broadcast %s", msg_label(msg));
    else
        snprintf(what, sizeof what, "%s %s to %s", kind_text(type), msg_label(msg), mod_label(to));
    if (p->fd < 0 || p->monitor) {
        zq_fail("%s: not on the bus", what);
        return -1;
    }
    // Checked before a sequence number is used, so a bad payload leaves seq as it was.
    if (len < 0 || len > BUS_MAX_PAYLOAD || (len > 0 && !data)) {
        zq_fail("%s: bad payload of %d bytes", what, len);
        return -1;
    }
    int timeout = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
    uint64_t deadline = get_tick_count(1) + timeout;
    bus_frame f = {};
    f.type = (uint16_t)type;
    f.from = p->id;
    f.to = to;
    f.msg = msg;
    f.mask = mask;
    // Used up even when the write then fails.
    f.seq = ++p->seq;
    if (send_frame(p, &f, data, len, deadline) < 0) {
        zq_fail("%s: %s", what, strerror(errno));
        return -1;
    }
    p->wait_seq = f.seq;
    p->wait_done = 0;
    int r = wait_answer(p, deadline);
    // Cleared so that a late answer to this seq goes to finish_async and matches nothing.
    p->wait_seq = 0;
    if (r < 0) {
        zq_fail("%s: lost the connection to the bus router at %s", what, p->path);
        leave_bus(p);
        return -1;
    }
    // A timeout keeps the connection, and any late answer is later dropped.
    if (r == 0) {
        zq_fail("%s: no %s within %d ms", what,
                type == BUS_SEND ? "acknowledgement" : "answer from the bus router", timeout);
        return -1;
    }
    if (p->wait_status != BUS_DELIVERED) {
        zq_fail("%s: %s", what, bus_status_text(p->wait_status));
        return -1;
    }
    return 0;
}

int zq_mod_base::send_msg(void *ctx, rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                          int len, char *ack, int *ack_len, int timeout_ms) {
    (void)ctx, (void)ack;
    // The ack buffer is never filled, so *ack_len is always 0.
    if (ack_len) *ack_len = 0;
    return request(priv_, BUS_SEND, to, msg, mask, data, len, timeout_ms);
}

int zq_mod_base::post_msg(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data, int len) {
    return request(priv_, BUS_POST, to, msg, mask, data, len, 0);
}

int zq_mod_base::broadcast_msg(unsigned int msg, unsigned int mask, char *data, int len) {
    // A broadcast is addressed to 0.
    return request(priv_, BUS_BROADCAST, 0, msg, mask, data, len, 0);
}

int zq_mod_base::send_msg_async(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                                int len, int (*cb)(rpc_ack_param_set_t), void *user,
                                int timeout_ms) {
    zq_mod_priv *p = priv_;
    // Unlike request(), a failure here returns -1 with no line and leaves the outcome as it is.
    if (p->fd < 0 || p->monitor || len < 0 || len > BUS_MAX_PAYLOAD || (len > 0 && !data))
        return -1;
    auto *a = (pending_ack *)calloc(1, sizeof(pending_ack));
    if (!a) return -1;
    int timeout = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
    bus_frame f = {};
    f.type = BUS_SEND;
    f.from = p->id;
    f.to = to;
    f.msg = msg;
    f.mask = mask;
    f.seq = ++p->seq;
    if (send_frame(p, &f, data, len, get_tick_count(1) + timeout) < 0) {
        free(a);
        return -1;
    }
    *a = {p, f.seq, cb, user, to, msg, {}, p->acks};
    a->timer.cb = async_timeout;
    a->timer.arg = a;
    evl_timer_set(&a->timer, (unsigned)timeout);
    p->acks = a;
    return 0;
}

int zq_mod_base::on_init() {
    return 0;
}
void zq_mod_base::on_release() {}
void zq_mod_base::on_prepare() {}
void zq_mod_base::on_finished() {}
void zq_mod_base::on_tick(void *) {}
void zq_mod_base::on_run(void *) {}

void *zq_mod_base::get_evt_base() {
    // The address of this static stands for the loop; its value is unused.
    static int loop; // the process has one loop; this only names it
    return &loop;
}

// ---- zq_module ----

zq_module::zq_module(unsigned int router_id, int flags, int rx_depth, int tx_depth, int reserved)
    : zq_mod_base(router_id, flags, rx_depth, tx_depth, reserved) {}

zq_module::~zq_module() {}

void zq_module::terminate() {
    // Ends the process with zq_outcome(): 2 after any zq_fail, else 0.
    zq_exit();
}

void zq_event_schedule(void *evt_base) {
    (void)evt_base;
    // A failed loop turn ends the process with its current outcome.
    if (evl_turn(-1) < 0) zq_exit();
}
