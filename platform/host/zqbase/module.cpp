// zq_mod_base and zq_module on the host bus: a module is one connection to
// the router; requests are frames, and answers come back as frames.
#include "arena.h"
#include "bus_host.h"
#include "bus_socket.h"
#include "labels.h"
#include "log.h"
#include "module_priv.h"
#include "zq_event.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int answered(const zq_mod_priv *p) {
    return p->wait_done;
}
static int join_settled(const zq_mod_priv *p) {
    return p->join != JOIN_WAITING;
}

static void run_hook(void *arg) {
    auto *p = (zq_mod_priv *)arg;
    p->run_pending = 0;
    if (!p->self) {
        release_if_orphan(p); // the module was deleted before its turn came
        return;
    }
    if (p->fd >= 0) p->self->on_run(p);
}

static void async_timeout(evl_timer *t) {
    auto *a = (pending_ack *)t->arg;
    finish_async(a->owner, a->seq, a->to, -1);
}

// ---- zq_mod_base ----

zq_mod_base::zq_mod_base(unsigned int router_id, int flags, int rx_depth, int tx_depth,
                         int reserved) {
    (void)flags, (void)rx_depth, (void)reserved;
    priv_ = new_priv();
    if (!priv_) {
        zq_log(ZQ_LOG_ERR, "out of memory creating a module");
        abort();
    }
    priv_->self = this;
    priv_->router_id = router_id;
    priv_->fd = -1;
    priv_->id = -1;
    priv_->watch.cb = on_readable;
    priv_->watch.arg = priv_;
    priv_->flight_depth = tx_depth < 1 ? 1 : tx_depth > MAX_IN_FLIGHT ? MAX_IN_FLIGHT : tx_depth;
}

zq_mod_base::~zq_mod_base() {
    flight_wait(priv_, -1);
    leave_bus(priv_);
    priv_->self = nullptr;
    release_if_orphan(priv_);
}

int zq_mod_base::filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *,
                        void *, int) {
    return 0;
}

int zq_mod_base::create(unsigned int id, zq_mod_base *parent) {
    (void)parent;
    zq_mod_priv *p = priv_;
    if (p->fd >= 0) {
        zq_log(ZQ_LOG_ERR, "%s is already on the bus", self_label(p));
        return -1;
    }
    if (check_timeout_setting() < 0) return -1; // before anything goes out
    char err[256];
    if (bus_socket_path(p->path, sizeof p->path, 0, err, sizeof err) < 0) {
        zq_fail("%s", err);
        return -1;
    }
    p->monitor = id == ZQBUS_MONITOR;
    p->id = p->monitor ? -1 : (rpc_addr_t)id;
    p->fd = bus_connect(p->path, default_timeout_ms());
    if (p->fd < 0) {
        if (errno == EACCES)
            zq_fail("the bus at %s belongs to another user; set ZQBUS_SOCKET to your own "
                    "router's socket",
                    p->path);
        else if (errno == EAGAIN)
            zq_fail("the bus router at %s took no new connection within %d ms (stopped or "
                    "overloaded)",
                    p->path, default_timeout_ms());
        else
            zq_fail("no bus router at %s: %s; start busrouter, or set ZQBUS_SOCKET to a running "
                    "router's socket",
                    p->path, strerror(errno));
        return -1;
    }
    if (register2router() < 0) return -1;
    p->watch.fd = p->fd;
    if (evl_add(&p->watch, EPOLLIN) < 0) {
        zq_fail("cannot watch the bus connection: %s", strerror(errno));
        leave_bus(p);
        return -1;
    }
    if (on_init() != 0) {
        zq_fail("%s did not start", self_label(p));
        leave_bus(p);
        return -1;
    }
    if (evl_defer(run_hook, p) == 0) p->run_pending = 1;
    return 0;
}

// Asks to join without waiting for the answer (see zq_bus_joined).
int zq_mod_base::register2router() {
    zq_mod_priv *p = priv_;
    bus_frame hello = {};
    hello.type = BUS_HELLO;
    hello.flags = p->monitor ? BUS_F_MONITOR : 0;
    hello.from = p->id;
    hello.to = (int32_t)p->router_id;
    struct timeval left = bus_time_left(default_timeout_ms());
    p->join = JOIN_WAITING; // a failed write reads the refusal that may be waiting
    return send_frame(p, &hello, nullptr, 0, &left);
}

// Leaves once the posts and broadcasts on their way have their verdicts.
int zq_mod_base::unregister2router() {
    if (priv_->fd < 0) return -1;
    flight_wait(priv_, -1);
    leave_bus(priv_);
    return 0;
}

int zq_mod_base::destroy() {
    if (priv_->fd < 0) return -1;
    on_release();
    return unregister2router();
}

int zq_mod_base::dump(int fd, int *len) {
    zq_mod_priv *p = priv_;
    static const char *states[] = {"not on the bus", "joining the bus", "on the bus",
                                   "refused by the bus"};
    int n = dprintf(fd, "%s: %s at %s, %u messages sent\n", self_label(p), states[p->join], p->path,
                    p->seq);
    if (len) *len = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
}

// The router hands a message over only before its sender stops waiting,
// and gives up on one it holds for room in time to say so. A message says
// until when its sender waits, on the clock every process shares; only the
// module's first says for how long instead: nothing of the module's can hold
// it back at the router, which reads it at once, and a one-shot program (a
// probe's run) is spared its one reading of the clock, whose first costs
// more here than the rest of the request.
static void stamp_deadline(bus_frame *f, int timeout_ms) {
    if (f->seq == 1) {
        f->status = timeout_ms;
        return;
    }
    f->flags |= BUS_F_DEADLINE;
    f->status = (int32_t)(uint32_t)(get_tick_count(1) + (uint64_t)timeout_ms);
}

static const char *describe(const bus_frame *f) {
    return request_label(f->type, f->to, f->msg);
}

// What a failed wait for the answer to f means (f is null while the module
// is only joining: the failure is then the join's, or the connection's).
static void report_wait(zq_mod_priv *p, int r, const bus_frame *f, int timeout) {
    if (r == -1 && p->join == JOIN_WAITING)
        join_failed(p, join_cut_text(p));
    else if (r == -1 && f)
        zq_fail("%s: %s", describe(f), loss_text(p));
    else if (r == -1)
        zq_fail("%s", loss_text(p));
    else if (r == 0 && (p->join == JOIN_WAITING || !f))
        join_unanswered(p, timeout);
    else if (r == 0)
        zq_fail("%s: no %s within %d ms", describe(f),
                f->type == BUS_SEND ? "acknowledgement" : "answer from the bus router", timeout);
    // -2: the refusal has been said
}

int zq_bus_joined(void *ctx) {
    auto *p = (zq_mod_priv *)ctx;
    if (p->fd < 0) return -1;
    int timeout = default_timeout_ms();
    struct timeval left = bus_time_left(timeout);
    int r = wait_until(p, &left, join_settled);
    if (r != 1) {
        report_wait(p, r, nullptr, timeout); // still joining: no request to describe
        lose_bus(p, 1);
    }
    return r == 1 ? 0 : -1;
}

// Sends one message frame and waits for what the bus says of it: the
// receiver's acknowledgement for sends; for posts and broadcasts only for
// room among those on their way (the router's verdict comes later). Every
// failure is reported and makes the run's status 2.
static int request(zq_mod_priv *p, int type, rpc_addr_t to, unsigned msg, unsigned mask,
                   const char *data, int len, int timeout_ms) {
    bus_frame f = {};
    f.type = (uint16_t)type;
    f.from = p->id;
    f.to = to;
    f.msg = msg;
    f.mask = mask;
    if (p->fd < 0 || p->monitor) {
        zq_fail("%s: not on the bus", describe(&f));
        return -1;
    }
    if (len < 0 || len > BUS_MAX_PAYLOAD || (len > 0 && !data)) {
        zq_fail("%s: bad payload of %d bytes", describe(&f), len);
        return -1;
    }
    int timeout = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
    if (type != BUS_SEND && flight_wait(p, (int)sizeof f + len) < 0) return -1;
    struct timeval left = bus_time_left(timeout); // for writing and for the answer together
    f.seq = ++p->seq;
    stamp_deadline(&f, timeout);
    if (send_frame(p, &f, data, len, &left) < 0) return -1; // said, and the connection ended
    if (type != BUS_SEND) {
        flight_add(p, &f, timeout);
        return 0;
    }
    p->wait_seq = f.seq;
    p->wait_to = to;
    p->wait_done = 0;
    p->wait_text[0] = 0;
    int r = wait_until(p, &left, answered);
    p->wait_seq = 0;
    if (r != 1) {
        report_wait(p, r, &f, timeout);
        if (r < 0) lose_bus(p, 1);
        return -1;
    }
    if (p->wait_status != BUS_DELIVERED) {
        zq_fail("%s: %s", describe(&f),
                p->wait_text[0] ? p->wait_text : bus_status_text(p->wait_status));
        return -1;
    }
    return 0;
}

int zq_mod_base::send_msg(void *ctx, rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                          int len, char *ack, int *ack_len, int timeout_ms) {
    (void)ctx, (void)ack;
    if (ack_len) *ack_len = 0;
    return request(priv_, BUS_SEND, to, msg, mask, data, len, timeout_ms);
}

int zq_mod_base::post_msg(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data, int len) {
    return request(priv_, BUS_POST, to, msg, mask, data, len, 0);
}

int zq_mod_base::broadcast_msg(unsigned int msg, unsigned int mask, char *data, int len) {
    return request(priv_, BUS_BROADCAST, 0, msg, mask, data, len, 0);
}

int zq_mod_base::send_msg_async(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                                int len, int (*cb)(rpc_ack_param_set_t), void *user,
                                int timeout_ms) {
    zq_mod_priv *p = priv_;
    if (p->fd < 0 || p->monitor || len < 0 || len > BUS_MAX_PAYLOAD || (len > 0 && !data))
        return -1;
    auto *a = (pending_ack *)arena_alloc(sizeof(pending_ack));
    if (!a) return -1;
    int timeout = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
    bus_frame f = {};
    f.type = BUS_SEND;
    f.from = p->id;
    f.to = to;
    f.msg = msg;
    f.mask = mask;
    f.seq = ++p->seq;
    stamp_deadline(&f, timeout);
    struct timeval left = bus_time_left(timeout);
    if (send_frame(p, &f, data, len, &left) < 0) { // said, and the connection ended
        arena_free(a);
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
    static int loop; // the process has one loop; this only names it
    return &loop;
}

// ---- zq_module ----

zq_module::zq_module(unsigned int router_id, int flags, int rx_depth, int tx_depth, int reserved)
    : zq_mod_base(router_id, flags, rx_depth, tx_depth, reserved) {}

zq_module::~zq_module() {}

void zq_module::terminate() {
    flight_settle_all();
    zq_exit();
}

void zq_event_schedule(void *evt_base) {
    (void)evt_base;
    if (evl_turn(-1) < 0) zq_exit();
}
