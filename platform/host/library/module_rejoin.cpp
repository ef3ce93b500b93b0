// Rejoining by itself (bus_host.h, zq_bus_set_rejoin): a module that lost
// the router tries to join again from the loop, with waits that double from
// FIRST_WAIT_MS up to MOST_WAIT_MS, each taken at random between its half
// and its whole. The tries are quiet; the loss and the return are said once
// each, and neither makes the process's status 2: only a module still away
// at the end does.
#include "bus_clock.h"
#include "bus_host.h"
#include "bus_socket.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <errno.h>
#include <unistd.h>

void loop_watch_new(void);

enum {
    FIRST_WAIT_MS = 20,
    MOST_WAIT_MS = 250,
    // A try that takes longer than this (the connection, or the router's
    // answer to the hello) has failed: a router that is up answers at once.
    TRY_MS = 1000,
};

static uint32_t next_random(rejoin_state *s) {
    uint32_t x = s->rng ? s->rng : 2463534242u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return s->rng = x;
}

// The wait before the next try: between half of wait_ms and all of it, so
// that the modules of a router that restarts do not all knock at once.
static unsigned jittered(rejoin_state *s) {
    unsigned half = (unsigned)s->wait_ms / 2;
    return half + next_random(s) % ((unsigned)s->wait_ms - half + 1);
}

static void try_join(evl_timer *t);

static void time_next_try(zq_mod_priv *p) {
    rejoin_state *s = &p->rejoin;
    s->timer.cb = try_join;
    s->timer.arg = p;
    evl_timer_set(&s->timer, jittered(s));
    s->wait_ms = s->wait_ms * 2 < MOST_WAIT_MS ? s->wait_ms * 2 : MOST_WAIT_MS;
    timers_changed();
}

bool rejoin_after_loss(zq_mod_priv *p) {
    rejoin_state *s = &p->rejoin;
    if (!s->on || !p->self || p->lost_join != JOIN_DONE) return false;
    if (p->loss_said)
        zq_log(ZQ_LOG_ERR, "%s joins the bus at %s again", self_label(p), p->path);
    else
        zq_log(ZQ_LOG_ERR, "%s; %s joins again", loss_text(p), self_label(p));
    s->away = true;
    s->lost_at = get_tick_count(1);
    s->wait_ms = FIRST_WAIT_MS;
    if (!s->rng) s->rng = (uint32_t)getpid() * 2654435761u ^ (uint32_t)s->lost_at;
    time_next_try(p);
    return true;
}

bool rejoin_try_failed(zq_mod_priv *p) {
    rejoin_state *s = &p->rejoin;
    if (!s->trying) return false;
    s->trying = false;
    evl_timer_cancel(&s->timer);
    if (s->away && p->self) time_next_try(p);
    return true;
}

static void try_unanswered(evl_timer *t) {
    lose_bus((zq_mod_priv *)t->arg, true); // closed quietly, as a try (rejoin_try_failed)
}

// Writes the hello of a try on the connection just made. 0, or -1 (the
// try has failed and the next is timed).
static int say_hello(zq_mod_priv *p) {
    bus_frame hello = {};
    hello.type = BUS_HELLO;
    hello.flags = (p->monitor ? BUS_F_MONITOR : BUS_F_RUN) | BUS_F_DEADLINE;
    hello.from = p->id;
    hello.to = (int32_t)p->router_id;
    hello.status = (int32_t)(bus_clock_ms() + (uint32_t)TRY_MS); // J1: refused once given up
    struct timeval left = bus_time_left(TRY_MS);
    p->join = JOIN_WAITING;
    p->corrupt = false;
    p->watch.fd = p->fd;
    p->reading = true;
    evl_add(&p->watch, EPOLLIN);
    loop_watch_new();
    return send_frame(p, &hello, nullptr, 0, &left);
}

static void try_join(evl_timer *t) {
    auto *p = (zq_mod_priv *)t->arg;
    rejoin_state *s = &p->rejoin;
    if (!p->self || !s->away || p->fd >= 0) return;
    p->draining++; // kept while the lock is let go
    lib_unlock();
    int fd = bus_connect(p->path, TRY_MS);
    lib_lock();
    p->draining--;
    if (!p->self || !s->away || p->fd >= 0) { // it stopped rejoining meanwhile
        if (fd >= 0) close(fd);
        release_if_orphan(p);
        return;
    }
    if (fd < 0) {
        time_next_try(p);
        return;
    }
    p->fd = fd;
    p->gather_len = 0; // gathered for the connection that was lost: they went with it
    s->trying = true;
    if (say_hello(p) < 0) return; // lose_bus timed the next
    s->timer.cb = try_unanswered;
    evl_timer_set(&s->timer, TRY_MS);
    timers_changed();
}

// on_run() of a module that came back, after it watches again if it did.
static void back_hook(void *arg) {
    auto *p = (zq_mod_priv *)arg;
    p->run_pending = false;
    if (p->self && p->fd >= 0) {
        zq_mod_base *self = p->self;
        bool watch = p->watching;
        p->draining++;
        lib_unlock();
        if (watch) zq_bus_watch(p, 1); // said when it fails
        self->on_run(p);
        lib_lock();
        p->draining--;
    }
    release_if_orphan(p);
}

void rejoin_welcomed(zq_mod_priv *p) {
    rejoin_state *s = &p->rejoin;
    if (!s->trying) return;
    s->trying = s->away = false;
    evl_timer_cancel(&s->timer);
    zq_log(ZQ_LOG_ERR, "%s joined the bus at %s again, %llu ms after losing it", self_label(p),
           p->path, (unsigned long long)(get_tick_count(1) - s->lost_at));
    arm_tick(p);
    if (evl_defer(back_hook, p) == 0) p->run_pending = true;
    mark_ready(p);
}

bool rejoin_stop(zq_mod_priv *p) {
    rejoin_state *s = &p->rejoin;
    bool was = s->away;
    s->away = s->trying = false;
    evl_timer_cancel(&s->timer);
    return was;
}

void rejoin_at_end(void) {
    for (zq_mod_priv *p = all_modules(); p; p = p->next_priv)
        if (p->self && p->rejoin.away)
            zq_fail("%s was still off the bus at the end, %llu ms after losing it", self_label(p),
                    (unsigned long long)(get_tick_count(1) - p->rejoin.lost_at));
}

int zq_bus_set_rejoin(void *ctx, int on) {
    auto *p = (zq_mod_priv *)ctx;
    lib_locked hold;
    note_thread();
    if (!p) return fail_with(EINVAL);
    p->rejoin.on = on != 0;
    if (!on && rejoin_stop(p)) { // away: it stays so, and that is a failure now
        leave_bus(p);
        zq_fail("%s stays off the bus: rejoining was turned off", self_label(p));
    }
    return 0;
}
