// The simulated world: see sim_net.h.
#include "sim_net.h"

#include "router_core.h"

#include <algorithm>
#include <errno.h>
#include <string.h>

// ctx is the sim_net that sim_init puts first in router_io.
static sim_net *net(void *ctx) {
    return (sim_net *)ctx;
}

// The router called through router_io: counted, as its work.
static void called(void *ctx) {
    // Every io_* entry counts one call here; the driver's own sim_* calls do not, so io_calls
    // measures only the router's work.
    net(ctx)->io_calls++;
}

static sim_conn *conn(sim_net *s, int fd) {
    auto it = s->conns.find(fd);
    return it == s->conns.end() ? nullptr : &it->second;
}

static uint64_t io_now(void *ctx, int) {
    called(ctx);
    return net(ctx)->now;
}

// As on a nonblocking socket: EBADF for an fd unknown or closed by the router, 0 only once the
// peer hung up and its bytes are drained, otherwise EAGAIN. Reads take from the front.
static ssize_t io_recv(void *ctx, int fd, void *buf, size_t n) {
    called(ctx);
    sim_conn *c = conn(net(ctx), fd);
    if (!c || c->router_closed) {
        errno = EBADF;
        return -1;
    }
    if (c->to_router.empty()) {
        if (c->peer_closed) return 0;
        errno = EAGAIN;
        return -1;
    }
    size_t k = std::min(n, c->to_router.size());
    memcpy(buf, c->to_router.data(), k);
    c->to_router.erase(0, k);
    return (ssize_t)k;
}

static ssize_t io_send(void *ctx, int fd, const void *buf, size_t n) {
    called(ctx);
    sim_conn *c = conn(net(ctx), fd);
    if (!c || c->router_closed) {
        errno = EBADF;
        return -1;
    }
    if (c->peer_closed) {
        errno = EPIPE;
        return -1;
    }
    // min guards against a buffer holding more than its cap. For example, with a cap of 64 KiB and
    // 60 KiB buffered, a 10 KiB send takes 4 KiB: a short write.
    size_t room = c->to_peer_cap - std::min(c->to_peer_cap, c->to_peer.size());
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t k = std::min(n, room);
    c->to_peer.append((const char *)buf, k);
    // The tap sees only the k bytes taken, at the moment they are taken, which is how the oracle
    // times a handover.
    if (net(ctx)->tap) net(ctx)->tap(net(ctx)->tap_arg, fd, (const char *)buf, k);
    return (ssize_t)k;
}

static int io_hung_up(void *ctx, int fd) {
    called(ctx);
    sim_conn *c = conn(net(ctx), fd);
    // A hang-up is reported only after the router has read everything the peer wrote. An unknown
    // fd counts as hung up.
    return !c || (c->peer_closed && c->to_router.empty());
}

static void io_close(void *ctx, int fd) {
    called(ctx);
    if (sim_conn *c = conn(net(ctx), fd)) {
        // The connection stays in conns so sim_closed and the oracle can still see it.
        // full_at_close feeds the W1.told check, and clearing w stops any further events.
        c->router_closed = true;
        c->full_at_close = c->to_peer.size() >= c->to_peer_cap;
        c->w = nullptr;
    }
}

static int io_peer(void *ctx, int fd, int32_t *pid, uint32_t *uid) {
    called(ctx);
    *pid = 10000 + fd;
    *uid = 1000;
    return 0;
}

static int io_add(void *ctx, evl_fd *w, unsigned events) {
    called(ctx);
    sim_conn *c = conn(net(ctx), w->fd);
    if (!c) return -1;
    c->w = w;
    c->interest = events;
    return 0;
}

static void io_modify(void *ctx, evl_fd *w, unsigned events) {
    called(ctx);
    if (sim_conn *c = conn(net(ctx), w->fd)) c->interest = events;
}

static void io_remove(void *ctx, evl_fd *w) {
    called(ctx);
    if (sim_conn *c = conn(net(ctx), w->fd)) c->w = nullptr;
}

static void timer_cancel(sim_net *s, evl_timer *t) {
    auto &v = s->timers;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
    t->pending = 0;
}

static void io_timer_cancel(void *ctx, evl_timer *t) {
    called(ctx);
    timer_cancel(net(ctx), t);
}

// Cancelling first keeps a timer in the list at most once when it is set again.
static void io_timer_set(void *ctx, evl_timer *t, unsigned after_ms) {
    called(ctx);
    timer_cancel(net(ctx), t);
    t->due = net(ctx)->now + after_ms;
    t->pending = 1;
    net(ctx)->timers.push_back(t);
}

static int io_defer(void *ctx, void (*fn)(void *), void *arg) {
    called(ctx);
    net(ctx)->deferred.push_back({fn, arg});
    return 0;
}

static void io_poll_soon(void *ctx) {
    called(ctx);
}

void sim_init(sim_net *s, uint64_t start) {
    s->now = start;
    s->next_fd = 3;
    s->conns.clear();
    s->timers.clear();
    s->deferred.clear();
    s->default_cap = 64 * 1024;
    s->tap = nullptr;
    s->tap_arg = nullptr;
    s->io_calls = s->dispatched = 0;
    // The order of these entries must match the member order of router_io, since this is aggregate
    // initialization.
    s->io = {s,      io_now,    io_recv,   io_send,      io_hung_up,      io_close, io_peer,
             io_add, io_modify, io_remove, io_timer_set, io_timer_cancel, io_defer, io_poll_soon};
}

int sim_connect(sim_net *s, router *r) {
    int fd = s->next_fd++;
    // The entry exists before router_take, so io_add called within it finds the connection. The
    // reset clears flags left by any earlier use of fd.
    sim_conn &c = s->conns[fd];
    c = sim_conn{};
    c.to_router_cap = c.to_peer_cap = s->default_cap;
    s->dispatched++;
    router_take(r, fd);
    return fd;
}

size_t sim_write(sim_net *s, int fd, const std::string &bytes) {
    sim_conn *c = conn(s, fd);
    if (!c || c->peer_closed || c->router_closed) return 0;
    size_t room = c->to_router_cap - std::min(c->to_router_cap, c->to_router.size());
    size_t k = std::min(room, bytes.size());
    c->to_router.append(bytes, 0, k);
    return k;
}

void sim_hang_up(sim_net *s, int fd) {
    if (sim_conn *c = conn(s, fd)) c->peer_closed = true;
}

std::string sim_read(sim_net *s, int fd, size_t most) {
    sim_conn *c = conn(s, fd);
    if (!c) return "";
    size_t k = std::min(most, c->to_peer.size());
    std::string got = c->to_peer.substr(0, k);
    c->to_peer.erase(0, k);
    return got;
}

std::vector<sim_frame> sim_frames(sim_net *s, int fd) {
    std::vector<sim_frame> out;
    sim_conn *c = conn(s, fd);
    if (!c) return out;
    c->unparsed += sim_read(s, fd);
    size_t at = 0;
    // Written as subtractions so a huge len cannot overflow. A part header or part payload stays
    // in unparsed for the next call.
    while (c->unparsed.size() - at >= sizeof(bus_frame)) {
        sim_frame fr;
        memcpy(&fr.f, c->unparsed.data() + at, sizeof fr.f);
        if (c->unparsed.size() - at - sizeof fr.f < fr.f.len) break;
        fr.payload = c->unparsed.substr(at + sizeof fr.f, fr.f.len);
        at += sizeof fr.f + fr.f.len;
        out.push_back(fr);
    }
    c->unparsed.erase(0, at);
    return out;
}

bool sim_closed(const sim_net *s, int fd) {
    auto it = s->conns.find(fd);
    return it == s->conns.end() || it->second.router_closed;
}

// What epoll would report for c now: input waiting (or the end of it), room
// to write, the peer gone (reported whatever was asked for).
static unsigned ready(const sim_conn &c) {
    unsigned ev = 0;
    if ((c.interest & EPOLLIN) && (!c.to_router.empty() || c.peer_closed)) ev |= EPOLLIN;
    if ((c.interest & EPOLLOUT) && c.to_peer.size() < c.to_peer_cap) ev |= EPOLLOUT;
    // EPOLLHUP is reported whatever the interest, as epoll does.
    if (c.peer_closed) ev |= EPOLLHUP;
    return ev;
}

bool sim_step(sim_net *s) {
    if (!s->deferred.empty()) {
        // The queue is moved out before the calls run, so calls deferred while running wait for
        // the next step.
        auto calls = std::move(s->deferred);
        s->deferred.clear();
        for (auto &d : calls) {
            s->dispatched++;
            d.first(d.second);
        }
        return true;
    }
    // One wait's events, then the router's handling of each; a watch
    // removed by an earlier one in the batch is skipped, as the loop does.
    std::vector<std::pair<int, unsigned>> batch;
    // All events are gathered before any callback, as one wait would report them. The loop below
    // rechecks each connection because an earlier callback may have closed it or removed its
    // watch.
    for (auto &kv : s->conns)
        if (kv.second.w && !kv.second.router_closed)
            if (unsigned ev = ready(kv.second)) batch.push_back({kv.first, ev});
    for (auto &b : batch) {
        sim_conn *c = conn(s, b.first);
        if (!c || !c->w || c->router_closed) continue;
        s->dispatched++;
        c->w->cb(c->w, b.second);
    }
    return !batch.empty();
}

bool sim_step_one(sim_net *s, int fd) {
    sim_conn *c = conn(s, fd);
    if (!c || !c->w || c->router_closed) return false;
    unsigned ev = ready(*c);
    if (ev) s->dispatched++;
    if (ev) c->w->cb(c->w, ev);
    return ev != 0;
}

bool sim_settle(sim_net *s, int max_steps) {
    for (int i = 0; i < max_steps; i++)
        if (!sim_step(s)) return true;
    return false;
}

bool sim_fire_next(sim_net *s, uint64_t until) {
    evl_timer *first = nullptr;
    for (evl_timer *t : s->timers)
        if (t->due <= until && (!first || t->due < first->due)) first = t;
    if (!first) return false;
    // An overdue timer fires at the current time; the clock never goes back.
    if (first->due > s->now) s->now = first->due;
    // Cancelling before the callback lets the callback set the timer again.
    timer_cancel(s, first);
    s->dispatched++;
    first->cb(first);
    return true;
}

void sim_advance(sim_net *s, uint64_t ms) {
    // For example, with now at 1000 and ms 500, timers due at 1200 and 1400 fire at those times,
    // each followed by a settle, then the clock becomes 1500 and settles once more.
    uint64_t until = s->now + ms;
    sim_settle(s);
    while (sim_fire_next(s, until))
        sim_settle(s);
    s->now = until;
    sim_settle(s);
}

std::string sim_frame_bytes(bus_frame f, const std::string &payload) {
    // f is a copy, so setting len leaves the caller's header unchanged.
    f.len = (uint32_t)payload.size();
    std::string b((const char *)&f, sizeof f);
    return b + payload;
}
