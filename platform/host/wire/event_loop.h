// A small event loop: file descriptors, timers and deferred calls, turned
// one step at a time. One loop per process; not thread-safe: the module
// library calls it under its lock.
#pragma once

#include <stdint.h>
#include <sys/epoll.h> // EPOLLIN, EPOLLOUT

struct evl_fd {
    int fd;
    void (*cb)(evl_fd *w, unsigned events); // events: EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR
    void *arg;
    // The loop's own: what to watch, and whether the kernel knows yet.
    unsigned events;
    int state;
    evl_fd *next_new;
};

struct evl_timer {
    uint64_t due; // get_tick_count() milliseconds
    void (*cb)(evl_timer *t);
    void *arg;
    int pending; // set, and not run yet
    int slot;    // the loop's own: where it lies among the pending ones
};

// Watch w->fd for events (EPOLLIN and/or EPOLLOUT). The kernel is told when
// the loop first waits, so a program that ends before ever waiting (a
// one-shot request) makes no system call for it. 0.
int evl_add(evl_fd *w, unsigned events);
int evl_modify(evl_fd *w, unsigned events);
void evl_remove(evl_fd *w);

// Runs t->cb once, after_ms from now; setting a pending timer moves it.
// Setting and cancelling take O(log n) of the n pending timers.
void evl_timer_set(evl_timer *t, unsigned after_ms);
// As evl_timer_set, at the clock's reading due.
void evl_timer_set_at(evl_timer *t, uint64_t due);
void evl_timer_cancel(evl_timer *t);

// Runs fn(arg) on the next turn, before waiting. 0, or -1 when out of memory.
int evl_defer(void (*fn)(void *), void *arg);

// The pieces of a turn, for a program that waits in its own way (the
// module library, which waits without holding its lock):
// whether a deferred call waits; runs the oldest one (1, or 0 with none);
int evl_has_deferred(void);
int evl_run_deferred(void);
// runs the earliest timer if it is due (1), else 0;
int evl_run_due_timer(void);
// when the earliest timer is due (UINT64_MAX with none);
uint64_t evl_next_due(void);
// how many descriptors are watched;
int evl_watched(void);
// the epoll descriptor, with the watchers added since the last wait made
// known to it (-1 when it cannot be made; a watcher the kernel refuses
// hears EPOLLERR);
int evl_prepare_wait(void);
// hands the events of one epoll_wait on it to their watchers.
void evl_dispatch(struct epoll_event *ev, int n);
enum { EVL_BATCH = 64 }; // the most events one wait takes

// Busy polling, for answers: after evl_poll_soon(), said by a handler that
// expects the next event within microseconds (a question handed over, whose
// answer comes back through this loop), the next wait first looks for
// events without sleeping for up to us microseconds, so that an answer that
// comes that soon is taken without the wake-up a sleep costs (tens of
// microseconds on a virtual machine). Other waits sleep at once: a stream
// is handled in larger batches by sleeping, and sparse traffic and an idle
// loop cost no CPU. 0, the default, never polls.
void evl_set_poll(unsigned us);
void evl_poll_soon(void);

// One turn: runs what is deferred, or else waits (at most timeout_ms, -1 for
// no limit) for the next due timer or file events and handles every event
// that one wait brought. Returns -1 when there is nothing left to run or
// wait for, else 0.
int evl_turn(int timeout_ms);
