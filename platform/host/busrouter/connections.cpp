// Connections: taking one in, the readiness the router asks for on it, the
// turn's work (settle), and a client going: closed at once, freed once the
// events at hand are handled.
#include "router_state.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

// Asks for what c is to be woken for: input while it is read, output while
// its socket took less than its queue held.
void watch(client *c) {
    router *r = c->r;
    if (c->dead) return;
    int rd = reading(c);
    // Not read for want of pool: woken when the pool has room again.
    int starved = !rd && !c->closing && !c->held && pending(c) <= QUEUE_LIMIT;
    if (starved != c->pool_wait) r->n_pool_wait += starved ? 1 : -1;
    // Read again after waiting for the pool: its frame's second without
    // progress (stalls.cpp) counts from now, not from its last read.
    if (c->pool_wait && !starved && c->partial_moved) c->partial_moved = now_ms(r, 0);
    c->pool_wait = starved;
    if (starved)
        list_add(&r->starved, c, &client::starved_link);
    else
        list_remove(&r->starved, c, &client::starved_link);
    if (starved) arm_stall_check(r); // who holds the pool is watched meanwhile
    // Not read because it does not read its own queue: that is a stall.
    if (!rd && !c->closing && !c->held && pending(c)) start_stall_clock(c);
    if (rd && !pending(c)) c->full_since = 0; // read, with nothing left unread: not stalled
    int out = pending(c) && c->short_write;
    r->io.modify(r->io.ctx, &c->w, (rd ? (unsigned)EPOLLIN : 0u) | (out ? (unsigned)EPOLLOUT : 0u));
}

// Closes c at once; its memory goes when the event at hand is handled.
void kill(client *c) {
    router *r = c->r;
    if (c->dead) return;
    c->dead = 1;
    r->n_dead++;
    r->n_clients--;
    r->io.remove(r->io.ctx, &c->w);
    r->io.close(r->io.ctx, c->w.fd);
    r->io.timer_cancel(r->io.ctx, &c->deadline);
    r->io.timer_cancel(r->io.ctx, &c->hello);
    // Its charge goes first: ending the sends it was to answer accounts for
    // their senders, and every such check finds a gone client charged zero.
    account(c);
    end_sends_of(c);
    if (c->pool_wait) r->n_pool_wait--;
    c->pool_wait = 0;
    leave_line(c);
    unhold(c);
    // Off every list: its record is freed once the events at hand are handled.
    list_remove(&r->starved, c, &client::starved_link);
    list_remove(&r->stalling, c, &client::stall_link);
    list_remove(&r->monitors, c, &client::monitor_link);
    if (c->kind == MONITOR) r->n_monitors--;
    if (c->kind == MODULE) index_remove(&r->modules, &c->by_id);
    if (c->kind == MODULE) zq_log(ZQ_LOG_INFO, "module %d left", c->id);
    if (c->kind == MODULE) presence_left(c); // its watch, if any, goes too
    wake(c);                                 // what waited for it finds it gone
}

static void free_client(client *c) {
    assert(c->used == 0 && c->reserved == 0); // a client's charge goes with it
    bus_reader_free(&c->rd);
    free(c->out);
    free(c->owed);
    free(c);
}

static void reap(router *r) {
    for (client **pp = &r->clients; r->n_dead && *pp;) {
        client *c = *pp;
        if (!c->dead) {
            pp = &c->next;
            continue;
        }
        *pp = c->next;
        r->n_dead--;
        free_client(c);
    }
}

// Works through what the events at hand left to do: queues to write, held
// messages to try again; then frees the clients that went.
void settle(router *r) {
    r->settle_pending = 0;
    r->now32 = (uint32_t)now_ms(r, 1);
    for (;;) {
        if (client *c = r->dirty_list) {
            r->dirty_list = c->next_dirty;
            c->dirty = 0;
            if (!c->dead) flush(c);
        } else if (client *h = r->retry_list) {
            r->retry_list = h->next_retry;
            h->retry = 0;
            resume(h);
        } else if (r->line_due) {
            serve_line(r);
        } else if (r->pool_freed) {
            wake_pool_waiters(r);
        } else {
            break;
        }
    }
    reap(r);
}

static void settle_later(void *arg) {
    settle((router *)arg);
}

// The events of one wait are handled first, then their writes go out
// together, a queue in one send however many frames it gathered; clients
// are freed only then, so no event of the batch finds its client gone.
void settle_soon(router *r) {
    if (r->settle_pending) return;
    if (r->io.defer(r->io.ctx, settle_later, r) == 0)
        r->settle_pending = 1;
    else
        settle(r); // the loop skips the events of clients freed meanwhile
}

static void on_client(evl_fd *w, unsigned events) {
    auto *c = (client *)w->arg;
    router *r = c->r;
    if (c->dead) return;
    r->now32 = (uint32_t)now_ms(r, 1);
    if (events & EPOLLOUT) flush(c);
    if (!c->dead && reading(c) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        if (read_frames(c) < 0)
            kill(c); // what came before the end has been handled
        else
            watch(c);
    } else if (!c->dead && (events & (EPOLLHUP | EPOLLERR))) {
        kill(c); // gone while its message waited: it was told nothing
    }
    settle_soon(r);
}

int router_take(router *r, int fd) {
    auto *c = (client *)calloc(1, sizeof(client));
    if (!c) {
        r->io.close(r->io.ctx, fd);
        return -1;
    }
    c->r = r;
    c->w.fd = fd;
    c->w.cb = on_client;
    c->w.arg = c;
    c->kind = PENDING;
    c->id = -1;
    c->deadline.cb = give_up_timer;
    c->deadline.arg = c;
    c->hello.cb = hello_expired;
    c->hello.arg = c;
    r->io.peer(r->io.ctx, fd, &c->pid, &c->uid);
    if (r->io.add(r->io.ctx, &c->w, EPOLLIN) < 0) {
        r->io.close(r->io.ctx, fd);
        free(c);
        return -1;
    }
    r->io.timer_set(r->io.ctx, &c->hello, HELLO_MS);
    c->next = r->clients;
    r->clients = c;
    r->n_clients++;
    on_client(&c->w, EPOLLIN); // a client's first frames are often there already
    return 0;
}

router *router_new(const router_io *io, int own_id) {
    auto *r = (router *)calloc(1, sizeof(router));
    if (!r) return nullptr;
    r->io = *io;
    r->own_id = own_id;
    r->stall_ms = DEFAULT_STALL_MS;
    r->pool = DEFAULT_POOL;
    return r;
}

void router_delete(router *r) {
    if (!r) return;
    for (client *c = r->clients; c; c = c->next)
        kill(c);
    reap(r);
    r->io.timer_cancel(r->io.ctx, &r->stall_timer);
    r->io.timer_cancel(r->io.ctx, &r->send_timer);
    free_spare_sends(r);
    free_deadlines(r);
    index_free(&r->tickets);
    index_free(&r->modules);
    free(r);
}

void router_set_stall(router *r, int ms) {
    r->stall_ms = ms;
}

void router_set_pool(router *r, size_t bytes) {
    r->pool = bytes;
}

int router_client_count(const router *r) {
    return r->n_clients;
}

uint64_t router_visits(const router *r) {
    return r->visits;
}
