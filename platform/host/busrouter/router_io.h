// What the router asks of the world: the time, the socket calls it makes,
// readiness interest and timers. The router reaches them only through this
// table, so that the same router runs on the system (router_posix.cpp) and
// in a test's simulated world (tests/sim/sim_net.h), step by step.
#pragma once

#include "event_loop.h" // evl_fd and evl_timer: the records the router keeps

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct router_io {
    void *ctx;
    // The monotonic clock in milliseconds (get_tick_count()'s meaning:
    // refresh 0 may give the reading of the events at hand).
    uint64_t (*now)(void *ctx, int refresh);
    // As recv(2) and send(2) without waiting: -1 with errno EAGAIN when
    // nothing can go now, 0 from recv at the end of the stream.
    ssize_t (*recv)(void *ctx, int fd, void *buf, size_t n);
    ssize_t (*send)(void *ctx, int fd, const void *buf, size_t n);
    // Whether the peer has hung up and everything it sent has been read.
    int (*hung_up)(void *ctx, int fd);
    void (*close)(void *ctx, int fd);
    // The peer's process and user; 0, or -1 when not known.
    int (*peer)(void *ctx, int fd, int32_t *pid, uint32_t *uid);
    // Readiness interest in w->fd (EPOLLIN, EPOLLOUT); w->cb is called
    // with what is ready. add: 0, or -1 when it cannot be watched.
    int (*add)(void *ctx, evl_fd *w, unsigned events);
    void (*modify)(void *ctx, evl_fd *w, unsigned events);
    void (*remove)(void *ctx, evl_fd *w);
    // t->cb runs once after_ms from now; t->pending says it waits.
    void (*timer_set)(void *ctx, evl_timer *t, unsigned after_ms);
    void (*timer_cancel)(void *ctx, evl_timer *t);
    // fn(arg) runs once the events at hand are handled. 0, or -1 when it
    // cannot be arranged (the router then does the work at once).
    int (*defer)(void *ctx, void (*fn)(void *), void *arg);
    // An answer is expected within microseconds: look again before sleeping.
    void (*poll_soon)(void *ctx);
};
