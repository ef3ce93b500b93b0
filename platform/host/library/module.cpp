// zq_mod_base and zq_module on the host bus: a module is one connection to
// the router; requests are frames, and answers come back as frames. Every
// entry takes the library's lock; the module's own code (hooks, filter())
// is called with it released.
#include "arena.h"
#include "bus_clock.h"
#include "bus_host.h"
#include "bus_socket.h"
#include "labels.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"
#include "zq_event.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void loop_watch_new(void);

static bool join_settled(const zq_mod_priv *p) {
    return p->join != JOIN_WAITING;
}

static void run_hook(void *arg) {
    auto *p = (zq_mod_priv *)arg;
    p->run_pending = false;
    if (p->self && p->fd >= 0) {
        zq_mod_base *self = p->self;
        p->draining++;
        lib_unlock();
        self->on_run(p);
        lib_lock();
        p->draining--;
    }
    release_if_orphan(p); // the module may have been deleted before or during its turn
}

// A depth outside lo..hi is taken as the nearer bound, and said.
static int depth(const char *what, int v, int lo, int hi) {
    if (v >= lo && v <= hi) return v;
    int taken = v < lo ? lo : hi;
    zq_log(ZQ_LOG_WARN, "%s %d is outside %d to %d: taken as %d", what, v, lo, hi, taken);
    return taken;
}

// ---- zq_mod_base ----

zq_mod_base::zq_mod_base(unsigned int router_id, int flags, int rx_depth, int tx_depth,
                         int reserved) {
    (void)flags, (void)reserved;
    lib_locked hold;
    note_thread();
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
    priv_->rx_depth = depth("rx_depth", rx_depth, 1, MAX_BATCH);
    priv_->flight_depth = depth("tx_depth", tx_depth, 1, MAX_IN_FLIGHT);
    priv_->flight = (in_flight *)arena_alloc((size_t)priv_->flight_depth * sizeof(in_flight));
    if (!priv_->flight) {
        zq_log(ZQ_LOG_ERR, "out of memory creating a module");
        abort();
    }
    priv_->tick_ms = default_tick_ms();
}

zq_mod_base::~zq_mod_base() {
    lib_locked hold;
    note_thread();
    zq_mod_priv *p = priv_;
    if (p->fd >= 0) flight_wait(p, -1, 0, 0);
    leave_bus(p);
    drop_inbox(p);
    drop_async(p);
    p->self = nullptr;
    release_if_orphan(p);
}

int zq_mod_base::filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *,
                        void *, int) {
    return 0;
}

// Says why create() cannot go on; errno err.
static int refuse_create(const zq_mod_priv *p, int err, const char *why) {
    join_failed(p, why);
    return fail_with(err);
}

// Connects p to the router at its path, the lock released meanwhile.
static int connect_router(zq_mod_priv *p) {
    int wait = default_timeout_ms();
    lib_unlock();
    int fd = bus_connect(p->path, wait);
    int err = errno;
    lib_lock();
    if (fd >= 0) {
        p->fd = fd;
        return 0;
    }
    if (err == EACCES)
        zq_fail("the bus at %s belongs to another user; set ZQBUS_SOCKET to your own "
                "router's socket",
                p->path);
    else if (err == EAGAIN)
        zq_fail("the bus router at %s took no new connection within %d ms (stopped or "
                "overloaded)",
                p->path, wait);
    else
        zq_fail("no bus router at %s: %s; start busrouter, or set ZQBUS_SOCKET to a running "
                "router's socket",
                p->path, strerror(err));
    return fail_with(err == EAGAIN ? ETIMEDOUT : err);
}

// The first half of create(): checks, and the connection.
static int open_connection(zq_mod_priv *p, unsigned id) {
    if (p->fd >= 0) {
        zq_fail("%s is already on the bus", self_label(p));
        return fail_with(EISCONN);
    }
    read_settings(); // a wrong one is said before anything goes out
    char err[256];
    if (bus_socket_path(p->path, sizeof p->path, 0, err, sizeof err) < 0) {
        zq_fail("%s", err);
        return fail_with(EACCES);
    }
    p->monitor = id == ZQBUS_MONITOR;
    p->id = p->monitor ? -1 : (rpc_addr_t)id;
    if (!p->monitor && (p->id == 0 || p->id == -1 || id == p->router_id)) {
        char why[64];
        snprintf(why, sizeof why, "%d is not a module id that can join", p->id);
        return refuse_create(p, EINVAL, why);
    }
    p->join = JOIN_NONE;
    p->corrupt = false;
    return connect_router(p);
}

int zq_mod_base::create(unsigned int id, zq_mod_base *parent) {
    (void)parent;
    zq_mod_priv *p = priv_;
    {
        lib_locked hold;
        note_thread();
        if (open_connection(p, id) < 0) return -1;
    }
    if (register2router() < 0) return -1;
    {
        lib_locked hold;
        if (p->fd < 0) return fail_with(p->join == JOIN_REFUSED ? p->join_err : ECONNRESET);
        p->watch.fd = p->fd;
        p->reading = true;
        evl_add(&p->watch, EPOLLIN);
        loop_watch_new();
        arm_tick(p);
    }
    if (on_init() != 0) {
        lib_locked hold;
        zq_fail("%s did not start", self_label(p));
        leave_bus(p);
        return fail_with(ECANCELED);
    }
    lib_locked hold;
    if (evl_defer(run_hook, p) == 0) p->run_pending = true;
    mark_ready(p); // a turn has work: its on_run
    return 0;
}

// Asks to join without waiting for the answer (see zq_bus_joined).
int zq_mod_base::register2router() {
    lib_locked hold;
    zq_mod_priv *p = priv_;
    if (p->fd < 0) return fail_with(ENOTCONN);
    bus_frame hello = {};
    hello.type = BUS_HELLO;
    hello.flags = p->monitor ? BUS_F_MONITOR : BUS_F_RUN;
    hello.from = p->id;
    hello.to = (int32_t)p->router_id;
    // The router refuses a hello it reads after the module stopped waiting
    // for its answer (J1): nothing of a join given up is ever delivered.
    int wait = default_timeout_ms();
    hello.flags |= BUS_F_DEADLINE;
    hello.status = (int32_t)(bus_clock_ms() + (uint32_t)wait);
    struct timeval left = bus_time_left(wait);
    p->join = JOIN_WAITING; // a failed write reads the refusal that may be waiting
    return send_frame(p, &hello, nullptr, 0, &left);
}

// Waits for the answer to the join, if it has not come: 0 joined, -1 not
// (said, with errno).
static int wait_join(zq_mod_priv *p) {
    if (p->join == JOIN_DONE) return 0;
    if (p->fd < 0) return fail_with(p->join == JOIN_REFUSED ? p->join_err : ENOTCONN);
    int timeout = default_timeout_ms();
    struct timeval left = bus_time_left(timeout);
    wait_result r = wait_until(p, &left, join_settled);
    if (r == WAIT_DONE && p->join == JOIN_DONE) return 0;
    if (r == WAIT_TIMED_OUT)
        join_unanswered(p, timeout);
    else if (r == WAIT_BROKEN && p->fd >= 0)
        join_failed(p, join_cut_text(p));
    int err = r == WAIT_REFUSED || p->join == JOIN_REFUSED ? p->join_err
              : r == WAIT_TIMED_OUT                        ? ETIMEDOUT
                                                           : ECONNRESET;
    lose_bus(p, true);
    return fail_with(err);
}

static bool no_async(const zq_mod_priv *p) {
    return !p->n_async || p->fd < 0;
}

// Waits for everything p has on its way: the join, the verdicts of its
// posts and broadcasts, the answers of its async sends.
static void settle(zq_mod_priv *p) {
    if (p->fd >= 0 && wait_join(p) < 0) return;
    if (p->fd >= 0) flight_wait(p, -1, 0, 0);
    if (p->fd < 0 || !p->n_async) return;
    uint64_t now = get_tick_count(1), due = async_last_due(p);
    struct timeval left = bus_time_left(due > now ? (int)(due - now) : 0);
    wait_result r = wait_until(p, &left, no_async);
    if (r == WAIT_BROKEN || r == WAIT_REFUSED) lose_bus(p, r == WAIT_REFUSED);
    async_expire(p, get_tick_count(1)); // their timers may not have run: no turn meanwhile
}

// Leaves once what is on its way has been answered, and, on the thread
// that runs the module's code, once the callbacks of its async sends have
// run: those answered, and those that fail as it leaves (ENOTCONN). The
// loop would not run them later: the module is gone from it.
int zq_mod_base::unregister2router() {
    lib_locked hold;
    note_thread();
    if (priv_->fd < 0) return fail_with(ENOTCONN);
    settle(priv_);
    bool serve = may_serve();
    if (serve) run_callbacks(priv_);
    leave_bus(priv_);
    if (serve) run_callbacks(priv_);
    return 0;
}

int zq_mod_base::destroy() {
    {
        lib_locked hold;
        if (rejoin_stop(priv_)) { // away: on_release() ran when it was lost
            leave_bus(priv_);
            return 0;
        }
        if (priv_->fd < 0) return fail_with(ENOTCONN);
    }
    on_release();
    return unregister2router();
}

int zq_mod_base::dump(int fd, int *len) {
    lib_locked hold;
    zq_mod_priv *p = priv_;
    static const char *states[] = {"not on the bus", "joining the bus", "on the bus",
                                   "refused by the bus"};
    int n = dprintf(fd, "%s: %s at %s, %u messages sent, %d posts and %d sends on their way\n",
                    self_label(p), states[p->join], p->path, p->seq, p->n_flight, p->n_async);
    if (len) *len = n < 0 ? 0 : n;
    return n < 0 ? -1 : 0;
}

// The router hands a message over only before its sender stops waiting,
// and gives up on one it holds for room in time to say so. Every message
// says until when its sender waits, on the bus's clock (J1): a wait
// counted from when the router reads it would let a router that was
// stopped or busy hand it over after its sender gave up.
static void stamp(zq_mod_priv *p, bus_frame *f, int timeout_ms) {
    f->seq = ++p->seq;
    if (f->seq == 0) f->seq = ++p->seq; // 0 stands for "none" in the ring of posts
    f->flags |= BUS_F_DEADLINE;
    f->status = (int32_t)(bus_clock_ms() + (uint32_t)timeout_ms);
}

static const char *describe(const bus_frame *f) {
    return request_label(f->type, f->to, f->msg);
}

// Checks a request before it goes: 0, or -1 said, with errno.
static int check_request(const zq_mod_priv *p, const bus_frame *f, const char *data, int len) {
    if (p->rejoin.away) return fail_with(ENOTCONN); // quietly: the loss was said
    if (p->fd < 0 || p->monitor) {
        zq_fail("%s: not on the bus", describe(f));
        return fail_with(ENOTCONN);
    }
    if (len < 0 || len > ZQBUS_PAYLOAD_MAX || (len > 0 && !data)) {
        zq_fail("%s: bad payload of %d bytes", describe(f), len);
        return fail_with(EINVAL);
    }
    return 0;
}

// The send_msg() this thread waits in.
static thread_local sync_wait *my_wait;

static bool answered(const zq_mod_priv *) {
    return my_wait->end != SEND_WAITING;
}

static void forget_wait(zq_mod_priv *p, sync_wait *w) {
    for (sync_wait **pp = &p->waits; *pp; pp = &(*pp)->next)
        if (*pp == w) {
            *pp = w->next;
            break;
        }
}

// What a failed wait for the answer to f means: the connection broke, the
// router refused the module (said already), or, while joining, no answer
// came: the join is what failed.
static int wait_failed(zq_mod_priv *p, wait_result r, const bus_frame *f, int timeout) {
    if (r == WAIT_BROKEN && p->join == JOIN_WAITING)
        join_failed(p, join_cut_text(p));
    else if (r == WAIT_BROKEN)
        zq_fail("%s: %s", describe(f), loss_text(p));
    else if (r == WAIT_TIMED_OUT)
        join_unanswered(p, timeout);
    int err = r == WAIT_TIMED_OUT ? ETIMEDOUT : r == WAIT_REFUSED ? p->join_err : ECONNRESET;
    if (r != WAIT_TIMED_OUT || p->join == JOIN_WAITING) lose_bus(p, true);
    return fail_with(err);
}

// What the answer to a send says: the router's verdict, or the receiver's
// status, with its reply's length for the caller.
static int take_outcome(const sync_wait *w, const bus_frame *f, int *ack_len, int timeout) {
    note_send_status(w->end == SEND_REPLY_BIG ? (int)ZQBUS_TOO_LARGE : w->status);
    if (w->end == SEND_VERDICT)
        return fail_with(
            send_verdict_failed(describe(f), w->to, w->status, w->text, strlen(w->text), timeout));
    if (w->end == SEND_REPLY_BIG) return fail_with(reply_too_large(describe(f)));
    if (ack_len) *ack_len = w->reply_len;
    if (w->status >= 0) return 0;
    zq_fail("%s: refused by the receiver (status %d)", describe(f), w->status);
    return fail_with(EREMOTEIO);
}

// Sends f and waits for the receiver's answer.
static int send_and_wait(zq_mod_priv *p, bus_frame *f, const char *data, int len, char *ack,
                         int *ack_len, int timeout) {
    sync_wait w = {};
    w.to = f->to;
    w.ack = ack;
    w.room = ack && ack_len && *ack_len > 0 ? *ack_len : 0;
    if (ack_len) *ack_len = 0;
    struct timeval left = bus_time_left(timeout); // for writing and for the answer together
    if (begin_write(p, &left) < 0) {
        zq_fail("%s: no turn to write within %d ms", describe(f), timeout);
        return -1;
    }
    stamp(p, f, timeout);
    w.seq = f->seq;
    w.next = p->waits;
    p->waits = &w;
    if (write_frame(p, f, data, len, &left) < 0) { // said, and the connection ended
        forget_wait(p, &w);
        return -1;
    }
    sync_wait *outer = my_wait; // a filter() run meanwhile may send too
    my_wait = &w;
    wait_result r = wait_until(p, &left, answered);
    if (r == WAIT_TIMED_OUT && p->join != JOIN_WAITING) {
        // Its deadline has come: the router says at it whether the send was
        // handed over (S1, S3), and a grace covers the time its word takes.
        left = bus_time_left(BUS_VERDICT_GRACE_MS);
        r = wait_until(p, &left, answered);
    }
    my_wait = outer;
    note_send_status(ZQBUS_STATUS_NONE); // a filter() run meanwhile may have sent
    forget_wait(p, &w);
    if (r == WAIT_TIMED_OUT && p->join != JOIN_WAITING)
        return fail_with(send_unanswered(describe(f), timeout));
    if (r != WAIT_DONE) return wait_failed(p, r, f, timeout);
    return take_outcome(&w, f, ack_len, timeout);
}

// Writes a post or broadcast once there is room among those on their way;
// its verdict comes later.
int post_now(zq_mod_priv *p, bus_frame *f, const char *data, int len) {
    int timeout = default_timeout_ms();
    int need = (int)sizeof *f + len;
    struct timeval left;
    for (;;) {
        if (flight_wait(p, need, f->type, f->to) < 0) return -1;
        if (may_gather(p, sizeof *f + (size_t)len)) { // written with the next ones
            stamp(p, f, timeout);
            flight_add(p, f, timeout);
            gather(p, f, data, len);
            return 0;
        }
        left = bus_time_left(timeout);
        if (begin_write(p, &left) < 0) {
            zq_fail("%s: no turn to write within %d ms", describe(f), timeout);
            return -1;
        }
        // Another thread may have taken the room while this one waited for
        // its turn to write: the ring of those on their way must not overflow.
        if (flight_fits(p, need)) break;
        p->writing = false;
        lib_wake_all();
    }
    stamp(p, f, timeout);
    flight_add(p, f, timeout);
    return write_frame(p, f, data, len, &left);
}

// As post_now, or, with no room now, as mode says: fails, or is kept. Posts
// kept for room go first, so that one module's messages keep their order.
int post(zq_mod_priv *p, bus_frame *f, const char *data, int len, post_mode mode) {
    if (mode == POST_LATEST) unpark(p, f); // f takes its place
    if (p->n_parked && write_parked(p, mode == POST_WAIT) < 0) return -1;
    int need = (int)sizeof *f + len;
    bool room = p->fd < 0 || (!p->n_parked && flight_fits(p, need));
    if (!room && mode == POST_NOWAIT) return fail_with(EAGAIN);
    if (!room && mode == POST_LATEST) {
        if (park(p, f, data, len) == 0) return 0;
        if (write_parked(p, true) < 0) return -1; // no more may be kept: f waits behind them
    }
    return post_now(p, f, data, len);
}

static bus_frame message(const zq_mod_priv *p, int type, rpc_addr_t to, unsigned msg,
                         unsigned mask) {
    bus_frame f = {};
    f.type = (uint16_t)type;
    f.from = p->id;
    f.to = to;
    f.msg = msg;
    f.mask = mask;
    return f;
}

int zq_mod_base::send_msg(void *ctx, rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                          int len, char *ack, int *ack_len, int timeout_ms) {
    (void)ctx;
    lib_locked hold;
    note_thread();
    note_send_status(ZQBUS_STATUS_NONE); // until an answer says otherwise
    bus_frame f = message(priv_, BUS_SEND, to, msg, mask);
    if (check_request(priv_, &f, data, len) < 0) {
        if (ack_len) *ack_len = 0;
        return -1;
    }
    int timeout = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
    return send_and_wait(priv_, &f, data, len, ack, ack_len, timeout);
}

int zq_mod_base::post_msg(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data, int len) {
    lib_locked hold;
    note_thread();
    bus_frame f = message(priv_, BUS_POST, to, msg, mask);
    if (check_request(priv_, &f, data, len) < 0) return -1;
    return post(priv_, &f, data, len, POST_WAIT);
}

int zq_mod_base::broadcast_msg(unsigned int msg, unsigned int mask, char *data, int len) {
    lib_locked hold;
    note_thread();
    bus_frame f = message(priv_, BUS_BROADCAST, 0, msg, mask);
    if (check_request(priv_, &f, data, len) < 0) return -1;
    return post(priv_, &f, data, len, POST_WAIT);
}

int post_via(zq_mod_priv *p, rpc_addr_t to, unsigned msg, unsigned mask, char *data, int len,
             post_mode mode) {
    lib_locked hold;
    note_thread();
    bus_frame f = message(p, BUS_POST, to, msg, mask);
    if (mode == POST_LATEST) f.flags |= BUS_F_LATEST;
    if (check_request(p, &f, data, len) < 0) return -1;
    return post(p, &f, data, len, mode);
}

static bool async_has_room(const zq_mod_priv *p) {
    return p->fd < 0 || async_room(p);
}

int zq_mod_base::send_msg_async(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                                int len, int (*cb)(rpc_ack_param_set_t), void *user,
                                int timeout_ms) {
    lib_locked hold;
    note_thread();
    zq_mod_priv *p = priv_;
    bus_frame f = message(p, BUS_SEND, to, msg, mask);
    // Off the bus, an async send fails quietly: the loss has been said.
    if (p->fd < 0 || p->monitor) return fail_with(ENOTCONN);
    if (check_request(p, &f, data, len) < 0) return -1;
    int timeout = timeout_ms > 0 ? timeout_ms : default_timeout_ms();
    struct timeval left = bus_time_left(timeout);
    if (!async_room(p)) {
        wait_result r = wait_until(p, &left, async_has_room);
        if (r == WAIT_BROKEN || r == WAIT_REFUSED) return wait_failed(p, r, &f, timeout);
        if (p->fd < 0) return fail_with(ECONNRESET);
        if (r == WAIT_TIMED_OUT) {
            zq_fail("%s: no room among the sends waiting for answers within %d ms", describe(&f),
                    timeout);
            return fail_with(ETIMEDOUT);
        }
    }
    int gathered = may_gather(p, sizeof f + (size_t)len);
    if (!gathered && begin_write(p, &left) < 0) {
        zq_fail("%s: no turn to write within %d ms", describe(&f), timeout);
        return -1;
    }
    stamp(p, &f, timeout);
    // Noted before it goes: its answer may come before this thread looks again.
    if (async_add(p, f.seq, to, msg, cb, user, timeout) < 0) {
        if (!gathered) p->writing = false;
        lib_wake_all();
        zq_fail("%s: out of memory", describe(&f));
        return -1;
    }
    if (gathered) {
        gather(p, &f, data, len);
        return 0;
    }
    if (write_frame(p, &f, data, len, &left) < 0) {
        async_forget(p, f.seq); // the caller hears of it here, not in a callback
        return -1;
    }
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

// ---- the host's additions ----

int zq_bus_joined(void *ctx) {
    auto *p = (zq_mod_priv *)ctx;
    lib_locked hold;
    note_thread();
    if (!p) return fail_with(EINVAL);
    return wait_join(p);
}

int zq_bus_settle(void *ctx) {
    auto *p = (zq_mod_priv *)ctx;
    lib_locked hold;
    note_thread();
    if (!p) return fail_with(EINVAL);
    settle(p);
    int n = p->settle_failures;
    p->settle_failures = 0;
    return p->fd < 0 ? fail_with(ENOTCONN) : n;
}

// ---- zq_module ----

zq_module::zq_module(unsigned int router_id, int flags, int rx_depth, int tx_depth, int reserved)
    : zq_mod_base(router_id, flags, rx_depth, tx_depth, reserved) {}

zq_module::~zq_module() {}

// Other threads are held from the first line on, as the lock held them
// once; the lock itself is given back before exit(), whose destructors of
// global and static modules take it again on this thread.
void zq_module::terminate() {
    lib_lock();
    note_thread();
    lib_end_process();
    flush_gathered();
    for (zq_mod_priv *p = all_modules(); p; p = p->next_priv)
        if (p->fd >= 0) {
            if (wait_join(p) == 0) flight_wait(p, -1, 0, 0);
        }
    rejoin_at_end();
    lib_unlock();
    zq_exit();
}
