// A small event loop: file descriptors, timers and deferred calls, turned
// one step at a time. One loop per process; not thread-safe.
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
    evl_timer *next;
    int pending;
};

// Watch w->fd for events (EPOLLIN and/or EPOLLOUT). The kernel is told when
// the loop first waits, so a program that ends before ever waiting (a
// one-shot request) makes no system call for it. 0.
int evl_add(evl_fd *w, unsigned events);
int evl_modify(evl_fd *w, unsigned events);
void evl_remove(evl_fd *w);

// Runs t->cb once, after_ms from now; setting a pending timer moves it.
void evl_timer_set(evl_timer *t, unsigned after_ms);
void evl_timer_cancel(evl_timer *t);

// Runs fn(arg) on the next turn, before waiting. 0, or -1 when out of memory.
int evl_defer(void (*fn)(void *), void *arg);

// One turn: runs what is deferred, or else waits (at most timeout_ms, -1 for
// no limit) for the next due timer or file events and handles every event
// that one wait brought. Returns -1 when there is nothing left to run or
// wait for, else 0.
int evl_turn(int timeout_ms);
