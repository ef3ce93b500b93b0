// The router on the system: its router_io bound to the socket calls and to
// the process's event loop, and the one router of the busrouter process,
// which router.h's functions operate on.
#include "router.h"

#include "bus_frame.h"
#include "event_loop.h"
#include "router_core.h"
#include "tick.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Every function here ignores its first argument, since posix_io's context is null; refresh is
// passed straight through to get_tick_count.
static uint64_t sys_now(void *, int refresh) {
    return get_tick_count(refresh);
}

static ssize_t sys_recv(void *, int fd, void *buf, size_t n) {
    return recv(fd, buf, n, MSG_DONTWAIT);
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error rather than raise SIGPIPE, and
// MSG_DONTWAIT keeps the event loop from blocking.
static ssize_t sys_send(void *, int fd, const void *buf, size_t n) {
    return send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Peeks one byte without consuming it: 0 is an orderly shutdown and any error but EAGAIN or EINTR
// a broken connection, while EAGAIN means the socket is still open with nothing to read.
static int sys_hung_up(void *, int fd) {
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

static void sys_close(void *, int fd) {
    close(fd);
}

// On failure pid and uid are left untouched and -1 is returned.
static int sys_peer(void *, int fd, int32_t *pid, uint32_t *uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return -1;
    *pid = cred.pid;
    *uid = cred.uid;
    return 0;
}

static int sys_add(void *, evl_fd *w, unsigned events) {
    return evl_add(w, events);
}

static void sys_modify(void *, evl_fd *w, unsigned events) {
    evl_modify(w, events);
}

static void sys_remove(void *, evl_fd *w) {
    evl_remove(w);
}

static void sys_timer_set(void *, evl_timer *t, unsigned after_ms) {
    evl_timer_set(t, after_ms);
}

static void sys_timer_cancel(void *, evl_timer *t) {
    evl_timer_cancel(t);
}

static int sys_defer(void *, void (*fn)(void *), void *arg) {
    return evl_defer(fn, arg);
}

static void sys_poll_soon(void *) {
    evl_poll_soon();
}

// Positional: the order must match router_io's fields, with the null context first.
static const router_io posix_io = {
    nullptr, sys_now,    sys_recv,   sys_send,      sys_hung_up,      sys_close, sys_peer,
    sys_add, sys_modify, sys_remove, sys_timer_set, sys_timer_cancel, sys_defer, sys_poll_soon,
};

// The process's router, made at first use. Its settings wait here until then.
static router *the_router;
static int own_id, stall_ms, pool_mb;

// Made lazily; if router_new fails, null is returned and the next call tries again. A setting of 0
// leaves the router's own default.
static router *process_router(void) {
    if (the_router) return the_router;
    the_router = router_new(&posix_io, own_id);
    if (the_router && stall_ms) router_set_stall(the_router, stall_ms);
    // Megabytes to bytes: 128 << 20 is 134217728.
    if (the_router && pool_mb) router_set_pool(the_router, (size_t)pool_mb << 20);
    return the_router;
}

void router_set_id(int id) {
    own_id = id;
}

// Kept for a router made later, and applied at once to one that exists.
void router_set_stall_ms(int ms) {
    stall_ms = ms;
    if (the_router) router_set_stall(the_router, ms);
}

void router_set_pool_mb(int mb) {
    pool_mb = mb;
    if (the_router) router_set_pool(the_router, (size_t)mb << 20);
}

// The fd is closed even on failure, so the caller never closes it.
int router_adopt(int fd) {
    router *r = process_router();
    if (!r) {
        close(fd);
        return -1;
    }
    return router_take(r, fd);
}

// Asks without making the router: 0 before first use.
int router_clients(void) {
    return the_router ? router_client_count(the_router) : 0;
}

size_t router_input_capacity(void) {
    return the_router ? router_input_bytes(the_router) : 0;
}

// The reason is cut to 200 bytes, so a 250-byte one sends its first 200; the fd is closed whether
// or not the send succeeds.
void router_refuse(int fd, const char *why) {
    bus_frame f = {};
    f.type = BUS_REFUSE;
    f.from = own_id;
    f.status = -1;
    size_t n = strlen(why);
    f.len = (uint32_t)(n < 200 ? n : 200);
    char frame[sizeof f + 200];
    memcpy(frame, &f, sizeof f);
    memcpy(frame + sizeof f, why, f.len);
    (void)!send(fd, frame, sizeof f + f.len, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}
