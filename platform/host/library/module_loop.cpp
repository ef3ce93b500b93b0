// The modules' loop: one turn runs what is due (on_run, a batch of
// filter() calls and the answered send_msg_async() callbacks of each module
// with work, timers), and otherwise waits for the connections. The modules'
// code runs with the library's lock released.
//
// For a program with a loop of its own, zq_bus_fd() is the loop's epoll
// descriptor, holding beside the connections an eventfd that is set while
// a turn has work, and a timerfd set to the next timer.
#include "arena.h"
#include "bus_host.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"
#include "zq_event.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

static zq_mod_priv *ready_head, *ready_tail;
static int ticks_started; // the loop has waited once: on_tick() runs from then on
static int exported;      // zq_bus_fd() was asked for
static int loop_polling;  // the loop waits in epoll_wait, until polling_until
static uint64_t polling_until;
static evl_fd wake, timer; // the eventfd and the timerfd, once made
static int wake_made, timer_made, wake_set;
static uint64_t timer_due;

// Tells the loop there is work: a thread waiting on the lock's condition,
// and, through the eventfd, a loop waiting in epoll_wait or a program
// polling zq_bus_fd(). (The loop's own thread needs neither.)
static void signal_loop(void) {
    lib_wake_all();
    if (wake_made && !wake_set && (exported || loop_polling)) {
        uint64_t one = 1;
        if (write(wake.fd, &one, sizeof one) == sizeof one) wake_set = 1;
    }
}

static void clear_wake(void) {
    uint64_t n;
    if (wake_set && read(wake.fd, &n, sizeof n) == sizeof n) wake_set = 0;
}

static void on_wake(evl_fd *, unsigned) {
    clear_wake();
}

static void on_timer_fd(evl_fd *, unsigned) {
    uint64_t n;
    if (read(timer.fd, &n, sizeof n) < 0) return;
}

static int make_wake(void) {
    if (wake_made) return 0;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    wake = {fd, on_wake, nullptr, 0, 0, nullptr};
    wake_made = 1;
    return evl_add(&wake, EPOLLIN);
}

// The timerfd follows the earliest timer, for a poll outside the loop. The
// timers count on get_tick_count, which need not be the timerfd's clock: it
// is set for the time from now.
static void follow_timers(void) {
    if (!timer_made) return;
    uint64_t due = evl_next_due();
    if (due == timer_due) return;
    timer_due = due;
    struct itimerspec at = {};
    if (due != UINT64_MAX) {
        uint64_t now = get_tick_count(1);
        uint64_t ms = due > now ? due - now : 0;
        at.it_value.tv_sec = (time_t)(ms / 1000);
        at.it_value.tv_nsec = (long)(ms % 1000) * 1000000 + 1; // zero would disarm it
    }
    timerfd_settime(timer.fd, 0, &at, nullptr);
}

void timers_changed(void) {
    follow_timers();
    if (loop_polling && evl_next_due() < polling_until) signal_loop();
}

void mark_ready(zq_mod_priv *p) {
    if (p->ready) return;
    p->ready = true;
    p->next_ready = nullptr;
    if (ready_tail)
        ready_tail->next_ready = p;
    else
        ready_head = p;
    ready_tail = p;
    signal_loop();
}

// ---- on_tick ----

static void tick_due(evl_timer *t) {
    auto *p = (zq_mod_priv *)t->arg;
    if (!p->self || p->fd < 0 || p->tick_ms <= 0) return;
    evl_timer_set(&p->tick, (unsigned)p->tick_ms);
    zq_mod_base *self = p->self;
    p->draining++;
    lib_unlock();
    self->on_tick(p);
    lib_lock();
    p->draining--;
    release_if_orphan(p);
}

void arm_tick(zq_mod_priv *p) {
    p->tick.cb = tick_due;
    p->tick.arg = p;
    if (!ticks_started || p->fd < 0 || p->tick_ms <= 0) return;
    evl_timer_set(&p->tick, (unsigned)p->tick_ms);
    timers_changed();
}

int zq_bus_set_tick(void *ctx, int interval_ms) {
    auto *p = (zq_mod_priv *)ctx;
    lib_locked hold;
    note_thread();
    if (!p || interval_ms < 0 || interval_ms > 3600000) return fail_with(EINVAL);
    p->tick_ms = interval_ms;
    evl_timer_cancel(&p->tick);
    arm_tick(p);
    return 0;
}

// ---- a turn ----

// The end of a module's connection is said, and on_release() runs, once
// every message read before it has been through filter() and every
// waiting send_msg_async() has been called back.
static int work_for(zq_mod_priv *p) {
    if (p->n_parked && flight_fits(p, 0)) { // room again for latest posts kept for it
        p->draining++;
        write_parked(p, false); // a lost connection is said where it is found
        p->draining--;
    }
    int did = run_callbacks(p);
    did |= run_batch(p);
    if (p->loss_pending && !p->in_head && !p->done_head) {
        after_loss(p);
        did = 1;
    }
    return did;
}

int run_work(int only_others) {
    int did = 0;
    if (!only_others)
        for (int n = 0; n < 64 && evl_run_deferred(); n++)
            did = 1;
    zq_mod_priv *todo = ready_head;
    ready_head = ready_tail = nullptr;
    while (zq_mod_priv *p = todo) {
        todo = p->next_ready;
        if (only_others && p->waiting) { // its own call waits: later
            p->ready = false;
            mark_ready(p);
            continue;
        }
        did |= work_for(p);
        p->ready = false;
        if (p->in_head || p->done_head || p->loss_pending) mark_ready(p);
        release_if_orphan(p);
    }
    if (!only_others)
        for (int n = 0; n < 64 && evl_run_due_timer(); n++)
            did = 1;
    return did;
}

static int work_left(void) {
    return ready_head || evl_has_deferred() || evl_next_due() <= get_tick_count(0);
}

static int nothing_left(void) {
    int own = wake_made + timer_made;
    return evl_watched() <= own && evl_next_due() == UINT64_MAX && !evl_has_deferred() &&
           !ready_head;
}

// Waits at most timeout_ms (-1: no limit) for the connections or the next
// timer. 1 when something came.
static int wait_events(int timeout_ms) {
    flush_gathered(); // before the loop sleeps
    if (!ticks_started) {
        ticks_started = 1;
        for (zq_mod_priv *m = all_modules(); m; m = m->next_priv)
            arm_tick(m);
    }
    uint64_t now = timeout_ms || evl_next_due() != UINT64_MAX ? get_tick_count(1) : 0;
    uint64_t until = timeout_ms < 0 ? UINT64_MAX : now + (uint64_t)timeout_ms;
    if (evl_next_due() < until) until = evl_next_due() > now ? evl_next_due() : now;
    int ms = until == UINT64_MAX ? -1 : (int)(until - now);
    make_wake();          // another thread may need to wake this one, with a sooner timer
    if (!reader_take()) { // another thread reads: it wakes this one when it has read
        if (ms) lib_wait(until);
        return 0;
    }
    int epfd = evl_prepare_wait();
    struct epoll_event ev[EVL_BATCH];
    int n = 0;
    if (epfd >= 0) {
        loop_polling = 1;
        polling_until = until;
        lib_unlock();
        n = epoll_wait(epfd, ev, EVL_BATCH, ms);
        int err = errno;
        lib_lock();
        loop_polling = 0;
        if (n < 0 && err != EINTR) zq_log(ZQ_LOG_ERR, "event loop: %s", strerror(err));
        if (n > 0) evl_dispatch(ev, n);
    }
    reader_give();
    return n > 0;
}

int zq_event_turn(int timeout_ms) {
    lib_locked hold;
    note_thread();
    uint64_t end = timeout_ms < 0    ? UINT64_MAX
                   : timeout_ms == 0 ? 0
                                     : get_tick_count(1) + (uint64_t)timeout_ms;
    if (loop_take(end) < 0) return 0;
    clear_wake();
    gather_turn(1);
    int did = run_work(0);
    if (!did && nothing_left()) {
        gather_turn(-1);
        loop_give();
        return fail_with(ENOTCONN);
    }
    if (wait_events(did ? 0 : timeout_ms) && !did) did = run_work(0);
    gather_turn(-1);
    flush_gathered(); // nothing gathered waits past the turn
    if (exported) {
        follow_timers();
        if (work_left()) signal_loop();
    }
    loop_give();
    return did ? 1 : 0;
}

void zq_event_schedule(void *evt_base) {
    (void)evt_base;
    if (zq_event_turn(-1) < 0) zq_module::terminate();
}

int zq_bus_fd(void) {
    lib_locked hold;
    note_thread();
    if (!exported) {
        if (make_wake() < 0) return -1;
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return -1;
        timer = {fd, on_timer_fd, nullptr, 0, 0, nullptr};
        timer_made = 1;
        timer_due = 0;
        evl_add(&timer, EPOLLIN);
        exported = 1;
        follow_timers();
        if (work_left()) signal_loop();
    }
    return evl_prepare_wait();
}

// Called when a module joins: an outside poll must see its connection.
void loop_watch_new(void) {
    if (exported) evl_prepare_wait();
}
