#include "router.h"

#include "bus_frame.h"
#include "bus_socket.h"
#include "event_loop.h"
#include "log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A slow reader may have this much waiting for it; beyond, it is cut off
// rather than letting it hold the router's memory.
enum { MAX_QUEUED = 8 << 20 };

enum client_kind { PENDING, MODULE, MONITOR };

struct client {
    evl_fd w;
    client_kind kind;
    int id;
    bus_reader rd;
    char *out; // bytes not yet written
    size_t out_len, out_cap;
    int closing; // refused: close once the refusal is written
    client *next;
};

static client *clients;
static evl_fd listener;
static int own_id;

static void drop(client *c) {
    evl_remove(&c->w);
    close(c->w.fd);
    for (client **pp = &clients; *pp; pp = &(*pp)->next) {
        if (*pp == c) {
            *pp = c->next;
            break;
        }
    }
    if (c->kind == MODULE) zq_log(ZQ_LOG_INFO, "module %d left", c->id);
    bus_reader_free(&c->rd);
    free(c->out);
    free(c);
}

static void flush(client *c) {
    while (c->out_len) {
        ssize_t n = send(c->w.fd, c->out, c->out_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (n <= 0) {
            drop(c);
            return;
        }
        memmove(c->out, c->out + n, c->out_len - (size_t)n);
        c->out_len -= (size_t)n;
    }
    if (!c->out_len && c->closing) {
        drop(c);
        return;
    }
    evl_modify(&c->w, c->out_len ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

// Appends a frame to c's queue; on_client() writes the queues out when it
// has handled what came in. -1 when c reads too slowly to take more.
static int queue(client *c, const bus_frame *f, const char *payload) {
    size_t need = c->out_len + sizeof *f + f->len;
    if (need > MAX_QUEUED) return -1;
    if (need > c->out_cap) {
        size_t cap = need < 2 * c->out_cap ? 2 * c->out_cap : need;
        char *b = (char *)realloc(c->out, cap);
        if (!b) return -1;
        c->out = b;
        c->out_cap = cap;
    }
    memcpy(c->out + c->out_len, f, sizeof *f);
    if (f->len) memcpy(c->out + c->out_len + sizeof *f, payload, f->len);
    c->out_len = need;
    return 0;
}

static void reply(client *c, uint16_t type, const bus_frame *about, int status, const char *text) {
    bus_frame f = {};
    f.type = type;
    f.from = own_id;
    f.to = about->from;
    f.msg = about->msg;
    f.seq = about->seq;
    f.status = status;
    f.len = text ? (uint32_t)strlen(text) : 0;
    queue(c, &f, text);
}

static client *find_module(int id) {
    for (client *c = clients; c; c = c->next)
        if (c->kind == MODULE && c->id == id) return c;
    return nullptr;
}

// Hands a frame to one receiver; a receiver that cannot take it is cut off.
static int deliver(client *to, const bus_frame *f, const char *payload) {
    if (queue(to, f, payload) == 0) return BUS_DELIVERED;
    zq_log(ZQ_LOG_WARN, "module %d does not read its messages; cut off", to->id);
    to->closing = 1;
    return BUS_OVERLOADED;
}

static void copy_to_monitors(const bus_frame *f, const char *payload) {
    for (client *m = clients; m; m = m->next)
        if (m->kind == MONITOR && !m->closing) deliver(m, f, payload);
}

static void join(client *c, const bus_frame *f) {
    char why[96];
    if (f->flags & BUS_F_MONITOR) {
        c->kind = MONITOR;
    } else if (f->from == own_id || f->from == -1 || f->from == 0) {
        snprintf(why, sizeof why, "%d is not a module id that can join", f->from);
    } else if (find_module(f->from)) {
        snprintf(why, sizeof why, "module %d is already on the bus", f->from);
    } else {
        c->kind = MODULE;
        c->id = f->from;
    }
    if (c->kind == PENDING) {
        zq_log(ZQ_LOG_INFO, "refused a module: %s", why);
        reply(c, BUS_REFUSE, f, -1, why);
        c->closing = 1;
        return;
    }
    zq_log(ZQ_LOG_INFO, c->kind == MODULE ? "module %d joined" : "a monitor attached", c->id);
    reply(c, BUS_WELCOME, f, 0, nullptr);
}

static void route(client *c, bus_frame *f, const char *payload) {
    f->from = c->id; // the sender is who joined on this connection, whatever the frame says
    if (f->type == BUS_ACK) {
        if (client *to = find_module(f->to)) deliver(to, f, payload);
        return;
    }
    int status = BUS_DELIVERED;
    if (f->type == BUS_BROADCAST) {
        f->to = 0;
        for (client *to = clients; to; to = to->next)
            if (to->kind == MODULE && to != c && !to->closing) deliver(to, f, payload);
    } else {
        client *to = find_module(f->to);
        status = to ? deliver(to, f, payload) : BUS_NO_MODULE;
    }
    if (status == BUS_DELIVERED) copy_to_monitors(f, payload);
    // A delivered send is answered by its receiver's acknowledgement.
    if (f->type != BUS_SEND || status != BUS_DELIVERED) reply(c, BUS_VERDICT, f, status, nullptr);
}

// -1 when the client broke the protocol and must go.
static int handle(client *c, bus_frame *f, const char *payload) {
    zq_log(ZQ_LOG_DEBUG, "frame %u from connection of %d: to %d msg %u seq %u len %u", f->type,
           c->id, f->to, f->msg, f->seq, f->len);
    if (c->kind == PENDING) {
        if (f->type != BUS_HELLO) return -1;
        join(c, f);
        return 0;
    }
    if (c->kind == MONITOR) return -1; // monitors only listen
    switch (f->type) {
    case BUS_SEND:
    case BUS_POST:
    case BUS_BROADCAST:
    case BUS_ACK:
        route(c, f, payload);
        return 0;
    }
    return -1;
}

static void on_client(evl_fd *w, unsigned events) {
    auto *c = (client *)w->arg;
    if (events & EPOLLOUT) {
        flush(c);
        return;
    }
    int r = bus_reader_fill(&c->rd, c->w.fd);
    bus_frame f;
    const char *payload;
    int got;
    while (!c->closing && (got = bus_reader_next(&c->rd, &f, &payload)) != 0) {
        if (got < 0 || handle(c, &f, payload) < 0) {
            zq_log(ZQ_LOG_WARN, "protocol error on the connection of module %d; closed", c->id);
            drop(c);
            return;
        }
    }
    if (r < 0) {
        drop(c);
        return;
    }
    // Receivers cut off while routing go now that their last frames are queued.
    for (client *o = clients, *next; o; o = next) {
        next = o->next;
        if (o->out_len || o->closing) flush(o);
    }
}

// Tells a connection of another user why it goes, as far as the socket
// takes it without waiting, and closes it.
static void refuse_stranger(int fd, uid_t uid) {
    char why[64];
    bus_frame f = {};
    f.type = BUS_REFUSE;
    f.from = own_id;
    f.len = (uint32_t)snprintf(why, sizeof why, "user %u may not use this bus", (unsigned)uid);
    char frame[sizeof f + sizeof why];
    memcpy(frame, &f, sizeof f);
    memcpy(frame + sizeof f, why, f.len);
    (void)!send(fd, frame, sizeof f + f.len, MSG_NOSIGNAL | MSG_DONTWAIT);
    zq_log(ZQ_LOG_WARN, "refused a connection: %s", why);
    close(fd);
}

static void on_accept(evl_fd *w, unsigned events) {
    (void)events;
    int fd = accept4(w->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    uid_t uid;
    if (!bus_peer_allowed(fd, &uid)) {
        refuse_stranger(fd, uid);
        return;
    }
    auto *c = (client *)calloc(1, sizeof(client));
    if (!c) {
        close(fd);
        return;
    }
    c->w.fd = fd;
    c->w.cb = on_client;
    c->w.arg = c;
    c->kind = PENDING;
    c->id = -1;
    if (evl_add(&c->w, EPOLLIN) < 0) {
        close(fd);
        free(c);
        return;
    }
    c->next = clients;
    clients = c;
    on_client(&c->w, EPOLLIN); // a client's first frames are often already there
}

static int bind_socket(int fd, const sockaddr_un *addr) {
    mode_t old = umask(0177); // the socket is the user's alone
    int r = bind(fd, (const sockaddr *)addr, sizeof *addr);
    umask(old);
    return r;
}

int router_start(const char *path, int router_id) {
    own_id = router_id;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        zq_log(ZQ_LOG_ERR, "bus socket path too long: %s", path);
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path) + 1); // the length was checked above
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        zq_log(ZQ_LOG_ERR, "socket: %s", strerror(errno));
        return -1;
    }
    int r = bind_socket(fd, &addr);
    if (r < 0 && errno == EADDRINUSE) {
        int other = bus_connect(path);
        if (other >= 0 || errno == EACCES) {
            if (other >= 0) close(other);
            zq_log(ZQ_LOG_ERR, "a bus router is already listening on %s", path);
            close(fd);
            return -1;
        }
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path); // left by a dead router
        r = bind_socket(fd, &addr);
    }
    if (r < 0 || listen(fd, 64) < 0) {
        zq_log(ZQ_LOG_ERR, "cannot listen on %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    listener.fd = fd;
    listener.cb = on_accept;
    return evl_add(&listener, EPOLLIN);
}
