#include "event_loop.h"

#include "arena.h"
#include "log.h"
#include "tick.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

enum { UNWATCHED, NEW, REGISTERED };

static int epfd = -1;
static unsigned poll_us;
static int soon; // evl_poll_soon() since the last wait
static int watched;
static evl_fd *new_fds; // added, not yet registered with the kernel

// Pending timers in a binary heap on due time: heap[0] is due first, and
// heap[i] is due no later than heap[2i+1] and heap[2i+2]. A timer's slot is
// its index, so that moving or cancelling one finds it at once.
static evl_timer **heap;
static int n_timers, heap_cap;

// The events of one wait are handled together. A handler may remove (and
// free) any watcher, so the watchers removed meanwhile are noted, and an
// event of theirs still in the batch is not delivered; were more removed
// than can be noted, the rest of the batch waits for the next wait (the
// kernel reports them again).
enum { BATCH = EVL_BATCH };
static evl_fd *removed[BATCH];
static int n_removed, dispatching;

struct deferred {
    void (*fn)(void *);
    void *arg;
    deferred *next;
};
static deferred *defer_head, *defer_tail;

static int epoll_set(int op, evl_fd *w) {
    struct epoll_event ev = {};
    ev.events = w->events;
    ev.data.ptr = w;
    return epoll_ctl(epfd, op, w->fd, &ev);
}

int evl_add(evl_fd *w, unsigned events) {
    w->events = events;
    w->state = NEW;
    w->next_new = new_fds;
    new_fds = w;
    watched++;
    return 0;
}

int evl_modify(evl_fd *w, unsigned events) {
    if (w->events == events) return 0; // the router asks after every write
    w->events = events;
    return w->state == REGISTERED ? epoll_set(EPOLL_CTL_MOD, w) : 0;
}

void evl_remove(evl_fd *w) {
    if (w->state == NEW) {
        for (evl_fd **p = &new_fds; *p; p = &(*p)->next_new) {
            if (*p == w) {
                *p = w->next_new;
                break;
            }
        }
    } else if (w->state == REGISTERED) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, w->fd, nullptr);
    }
    if (w->state != UNWATCHED) watched--;
    if (dispatching && n_removed < BATCH) removed[n_removed] = w;
    if (dispatching) n_removed++;
    w->state = UNWATCHED;
}

static int was_removed(const evl_fd *w) {
    for (int i = 0; i < n_removed && i < BATCH; i++)
        if (removed[i] == w) return 1;
    return 0;
}

static void dispatch(struct epoll_event *ev, int n) {
    dispatching = 1;
    n_removed = 0;
    for (int i = 0; i < n && n_removed <= BATCH; i++) {
        auto *w = (evl_fd *)ev[i].data.ptr;
        if (!was_removed(w)) w->cb(w, ev[i].events);
    }
    dispatching = 0;
}

// Tells the kernel about the watchers added since the last wait. A watcher
// the kernel refuses hears EPOLLERR, as if its descriptor had failed.
static int register_new(void) {
    if (epfd < 0 && (epfd = epoll_create1(EPOLL_CLOEXEC)) < 0) {
        zq_log(ZQ_LOG_ERR, "event loop: %s", strerror(errno));
        return -1;
    }
    while (evl_fd *w = new_fds) {
        new_fds = w->next_new;
        w->state = REGISTERED;
        if (epoll_set(EPOLL_CTL_ADD, w) < 0) {
            zq_log(ZQ_LOG_ERR, "event loop: cannot watch descriptor %d: %s", w->fd,
                   strerror(errno));
            w->cb(w, EPOLLERR);
            return 0; // the handler may have changed the list: the next turn goes on
        }
    }
    return 0;
}

static void place(evl_timer *t, int i) {
    heap[i] = t;
    t->slot = i;
}

static void sift_up(int i) {
    evl_timer *t = heap[i];
    while (i > 0 && heap[(i - 1) / 2]->due > t->due) {
        place(heap[(i - 1) / 2], i);
        i = (i - 1) / 2;
    }
    place(t, i);
}

static void sift_down(int i) {
    evl_timer *t = heap[i];
    for (;;) {
        int c = 2 * i + 1;
        if (c >= n_timers) break;
        if (c + 1 < n_timers && heap[c + 1]->due < heap[c]->due) c++;
        if (heap[c]->due >= t->due) break;
        place(heap[c], i);
        i = c;
    }
    place(t, i);
}

void evl_timer_cancel(evl_timer *t) {
    if (!t->pending) return;
    int i = t->slot;
    t->pending = 0;
    evl_timer *last = heap[--n_timers];
    if (i == n_timers) return;
    place(last, i);
    sift_down(i);
    sift_up(last->slot);
}

void evl_timer_set_at(evl_timer *t, uint64_t due) {
    evl_timer_cancel(t);
    if (n_timers == heap_cap) {
        int cap = heap_cap ? 2 * heap_cap : 16;
        auto **h = (evl_timer **)arena_realloc(heap, (size_t)n_timers * sizeof *heap,
                                               (size_t)cap * sizeof *heap);
        if (!h) {
            zq_log(ZQ_LOG_ERR, "out of memory: a timer runs at once");
            t->cb(t);
            return;
        }
        heap = h;
        heap_cap = cap;
    }
    t->due = due;
    t->pending = 1;
    place(t, n_timers++);
    sift_up(t->slot);
}

void evl_timer_set(evl_timer *t, unsigned after_ms) {
    evl_timer_set_at(t, get_tick_count(1) + after_ms);
}

uint64_t evl_next_due(void) {
    return n_timers ? heap[0]->due : UINT64_MAX;
}

int evl_defer(void (*fn)(void *), void *arg) {
    auto *d = (deferred *)arena_alloc(sizeof(deferred));
    if (!d) return -1;
    *d = {fn, arg, nullptr};
    if (defer_tail)
        defer_tail->next = d;
    else
        defer_head = d;
    defer_tail = d;
    return 0;
}

int evl_has_deferred(void) {
    return defer_head != nullptr;
}

int evl_run_deferred(void) {
    deferred *d = defer_head;
    if (!d) return 0;
    defer_head = d->next;
    if (!defer_head) defer_tail = nullptr;
    void (*fn)(void *) = d->fn;
    void *arg = d->arg;
    arena_free(d); // before the call, so that the arena can give it to the next one
    fn(arg);
    return 1;
}

// The clock is read only when a timer is pending.
int evl_run_due_timer(void) {
    if (!n_timers || heap[0]->due > get_tick_count(1)) return 0;
    evl_timer *t = heap[0];
    evl_timer_cancel(t);
    t->cb(t);
    return 1;
}

int evl_watched(void) {
    return watched;
}

int evl_prepare_wait(void) {
    if (register_new() < 0) return -1;
    while (new_fds) // a refused watcher's handler ran: the rest go on now
        if (register_new() < 0) return -1;
    return epfd;
}

void evl_dispatch(struct epoll_event *ev, int n) {
    dispatch(ev, n);
}

void evl_set_poll(unsigned us) {
    poll_us = us;
}

void evl_poll_soon(void) {
    soon = 1;
}

static long long micros_since(const struct timespec *t) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)(now.tv_sec - t->tv_sec) * 1000000 + (now.tv_nsec - t->tv_nsec) / 1000;
}

// One wait for events (at most wait_ms), polling first when asked to.
static int wait_for(struct epoll_event *ev, int wait_ms) {
    int n = 0;
    if (soon && poll_us && wait_ms) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        while ((n = epoll_wait(epfd, ev, BATCH, 0)) == 0 && micros_since(&start) < poll_us) {
        }
    }
    soon = 0;
    return n ? n : epoll_wait(epfd, ev, BATCH, wait_ms);
}

int evl_turn(int timeout_ms) {
    if (evl_run_deferred()) return 0;
    if (evl_run_due_timer()) return 0;
    if (!watched && !n_timers) return -1;

    int wait = timeout_ms;
    if (n_timers) {
        uint64_t now = get_tick_count(1);
        int until = heap[0]->due > now ? (int)(heap[0]->due - now) : 0;
        if (wait < 0 || until < wait) wait = until;
    }
    struct epoll_event ev[BATCH];
    if (register_new() < 0) return -1;
    if (new_fds) return 0;
    int n = wait_for(ev, wait);
    if (n < 0 && errno != EINTR) zq_log(ZQ_LOG_ERR, "event loop: %s", strerror(errno));
    if (n > 0) dispatch(ev, n);
    evl_run_due_timer();
    return 0;
}
