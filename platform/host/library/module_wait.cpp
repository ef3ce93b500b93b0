// Waiting for the bus: for an answer, for room among the messages on their
// way, for the join. One thread at a time reads the connections outside
// the lock; the others wait on the lock's condition for what it reads.
// While a module waits, the process's other modules are read too, and, on
// the thread that runs the modules' code, served: two modules of one
// process can send to each other.
//
// A program with one module and one thread waits as it always has: in
// select() on its one connection, which counts the time down without the
// clock, so that a one-shot program never reads it; only messages arriving
// start the clock, to bound the time spent handing them over.
#include "bus_host.h"
#include "bus_socket.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <errno.h>
#include <poll.h>

enum { MAX_POLLED = 64 };

static int alone(const zq_mod_priv *p) {
    if (lib_threaded()) return 0;
    for (const zq_mod_priv *m = all_modules(); m; m = m->next_priv)
        if (m != p && m->fd >= 0) return 0;
    return 1;
}

static uint64_t ms_of(const struct timeval *t) {
    return (uint64_t)t->tv_sec * 1000 + (uint64_t)t->tv_usec / 1000;
}

// No more than what is left until the clock reaches end.
static void clamp_to(struct timeval *left, uint64_t end) {
    uint64_t now = get_tick_count(1);
    uint64_t ms = now < end ? end - now : 0;
    if (ms_of(left) > ms) *left = bus_time_left((int)ms);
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
        *end = get_tick_count(1) + ms_of(left);
    else
        clamp_to(left, *end);
    return r;
}

// What one wait of the lone module's connection came to.
enum alone_wait {
    ALONE_READ,  // bytes came in
    ALONE_QUIET, // the time ran out
    ALONE_BROKE, // the connection ended
};

static alone_wait wait_alone(zq_mod_priv *p, struct timeval *left) {
    if (inbox_full(p)) { // nothing more is read until filter() has taken some
        bus_sleep(left);
        return ALONE_QUIET;
    }
    reader_take();
    int fd = p->fd;
    lib_unlock();
    int ready = bus_wait_fd(fd, 0, left);
    lib_lock();
    reader_give();
    if (ready < 0) return ALONE_BROKE;
    if (ready == 0) return ALONE_QUIET;
    if (p->fd < 0 || fill_inbox(p) < 0) return ALONE_BROKE;
    return ALONE_READ;
}

// One wait of p's connection and the process's others that may be read
// (the first MAX_POLLED; the loop reads the rest), until the clock reaches
// end, by the thread that reads; the others wait for it.
static void wait_all(zq_mod_priv *p, uint64_t end) {
    if (!reader_take()) {
        lib_wait(end);
        return;
    }
    struct pollfd fds[MAX_POLLED];
    int n = 0;
    if (p->fd >= 0 && !inbox_full(p)) fds[n++] = {p->fd, POLLIN, 0};
    for (zq_mod_priv *m = all_modules(); m && n < MAX_POLLED; m = m->next_priv)
        if (m != p && m->fd >= 0 && !inbox_full(m)) fds[n++] = {m->fd, POLLIN, 0};
    uint64_t now = get_tick_count(1);
    int ms = now < end ? (int)(end - now < 3600000 ? end - now : 3600000) : 0;
    lib_unlock();
    int ready = n ? poll(fds, (nfds_t)n, ms) : poll(nullptr, 0, ms);
    lib_lock();
    // Descriptors in use here are not closed meanwhile (fd_close), so a
    // number found again is the same connection.
    for (int i = 0; ready > 0 && i < n; i++) {
        if (!fds[i].revents) continue;
        for (zq_mod_priv *m = all_modules(); m; m = m->next_priv)
            if (m->fd == fds[i].fd) on_readable(&m->watch, 0);
    }
    reader_give();
}

// Whether the wait has come to an end once p's frames are handled, and
// which: the refusal, done, or broken.
static bool settled(zq_mod_priv *p, struct timeval *left, uint64_t *end,
                    bool (*done)(const zq_mod_priv *), wait_result *r) {
    if (p->fd >= 0 && take_buffered(p, left, end) < 0) return *r = WAIT_BROKEN, true;
    if (p->join == JOIN_REFUSED) return *r = WAIT_REFUSED, true;
    if (done(p)) return *r = WAIT_DONE, true;
    if (p->fd < 0) return *r = WAIT_BROKEN, true;
    return false;
}

static wait_result wait_loop(zq_mod_priv *p, struct timeval *left,
                             bool (*done)(const zq_mod_priv *)) {
    uint64_t end = 0;
    wait_result r;
    for (;;) {
        if (settled(p, left, &end, done, &r)) return r;
        if (may_serve() && run_work(1)) { // what it did may be what p waits for
            if (settled(p, left, &end, done, &r)) return r;
        }
        flush_gathered(); // what is waited for may answer them
        if (alone(p)) {   // with no time left, one look at what has come
            alone_wait got = wait_alone(p, left);
            if (got == ALONE_QUIET) return WAIT_TIMED_OUT;
            if (got == ALONE_BROKE) return WAIT_BROKEN;
            continue;
        }
        if (!end) end = get_tick_count(1) + ms_of(left);
        uint64_t now = get_tick_count(1);
        bool last = now >= end; // the time is up: one look at what has come
        wait_all(p, last ? now : end);
        clamp_to(left, end);
        if (last) return settled(p, left, &end, done, &r) ? r : WAIT_TIMED_OUT;
    }
}

wait_result wait_until(zq_mod_priv *p, struct timeval *left, bool (*done)(const zq_mod_priv *p)) {
    p->waiting++;
    wait_result r = wait_loop(p, left, done);
    p->waiting--;
    match_reading(p); // the inbox's bound is the tighter one again
    return r;
}
