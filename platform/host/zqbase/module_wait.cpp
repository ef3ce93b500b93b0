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

// One wait of the lone module's connection: 1 read, 0 timed out, -1 broke.
static int wait_alone(zq_mod_priv *p, struct timeval *left) {
    if (inbox_full(p)) { // nothing more is read until filter() has taken some
        bus_sleep(left);
        return 0;
    }
    reader_take();
    int fd = p->fd;
    lib_unlock();
    int ready = bus_wait_fd(fd, 0, left);
    lib_lock();
    reader_give();
    if (ready <= 0) return ready;
    if (p->fd < 0) return -1;
    if (bus_reader_fill(&p->rd, p->fd) < 0) return -1;
    return 1;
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

// What the wait came to once p's frames are handled: the refusal, done,
// broken, or still waiting (2).
static int settled(zq_mod_priv *p, struct timeval *left, uint64_t *end,
                   int (*done)(const zq_mod_priv *)) {
    if (p->fd >= 0 && take_buffered(p, left, end) < 0) return -1;
    if (p->join == JOIN_REFUSED) return -2;
    if (done(p)) return 1;
    return p->fd < 0 ? -1 : 2;
}

static int wait_loop(zq_mod_priv *p, struct timeval *left, int (*done)(const zq_mod_priv *)) {
    uint64_t end = 0;
    for (;;) {
        int r = settled(p, left, &end, done);
        if (r != 2) return r;
        if (may_serve() && run_work(1)) { // what it did may be what p waits for
            r = settled(p, left, &end, done);
            if (r != 2) return r;
        }
        flush_gathered(); // what is waited for may answer them
        if (alone(p)) {   // with no time left, one look at what has come
            r = wait_alone(p, left);
            if (r <= 0) return r;
            continue;
        }
        if (!end) end = get_tick_count(1) + ms_of(left);
        uint64_t now = get_tick_count(1);
        int last = now >= end; // the time is up: one look at what has come
        wait_all(p, last ? now : end);
        clamp_to(left, end);
        if (last) {
            r = settled(p, left, &end, done);
            return r == 2 ? 0 : r;
        }
    }
}

int wait_until(zq_mod_priv *p, struct timeval *left, int (*done)(const zq_mod_priv *)) {
    p->waiting++;
    int r = wait_loop(p, left, done);
    p->waiting--;
    return r;
}
