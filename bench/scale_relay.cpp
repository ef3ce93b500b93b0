// The floor the benchmark measures the buses against: a process that only
// copies bytes between two Unix sockets, in reads of 64 KiB, without
// looking at them. Connections are paired in the order they arrive (the
// first with the second, the third with the fourth, ...): each role of a
// run connects after the one it talks to is ready, so a consumer is paired
// with its producer and a responder with its requester. Whatever a bus
// does beyond this, per message or per hop, is what its ratio to the floor
// shows.
#include "scale_daemons.h"
#include "scale_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

enum { CHUNK = 64 * 1024, MAX_EVENTS = 64 };

// One connection: what was read from it and has yet to go to its peer.
struct end {
    int peer = -1; // its peer's descriptor; -1 until paired
    std::vector<char> pending;
    size_t sent = 0; // of pending
};

struct relay {
    int ep, listener;
    int waiting = -1;      // a connection that has no peer yet
    std::vector<end> ends; // by descriptor
    char buf[CHUNK];
};

void watch(relay *r, int fd, uint32_t events, int op) {
    epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(r->ep, op, fd, &ev);
}

void close_end(relay *r, int fd) {
    if (fd < 0) return;
    if (r->waiting == fd) r->waiting = -1;
    r->ends[fd] = end();
    close(fd); // leaves the epoll set with it
}

// One leaves, both go: the pair's run is over.
void close_pair(relay *r, int fd) {
    int peer = r->ends[fd].peer;
    close_end(r, fd);
    close_end(r, peer);
}

void take(relay *r) {
    int fd = accept4(r->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if ((size_t)fd >= r->ends.size()) r->ends.resize((size_t)fd + 1);
    r->ends[fd] = end();
    if (r->waiting < 0) {
        // Not read until it has a peer: nowhere to put its bytes yet.
        r->waiting = fd;
        watch(r, fd, 0, EPOLL_CTL_ADD);
        return;
    }
    int first = r->waiting;
    r->waiting = -1;
    r->ends[first].peer = fd;
    r->ends[fd].peer = first;
    watch(r, first, EPOLLIN, EPOLL_CTL_MOD);
    watch(r, fd, EPOLLIN, EPOLL_CTL_ADD);
}

// Writes what fd read to its peer. While some is left, fd is not read and
// its peer is watched for room instead.
void forward(relay *r, int fd) {
    end &e = r->ends[fd];
    while (e.sent < e.pending.size()) {
        ssize_t n =
            send(e.peer, e.pending.data() + e.sent, e.pending.size() - e.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            watch(r, fd, 0, EPOLL_CTL_MOD);
            watch(r, e.peer, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
            return;
        }
        if (n < 0) {
            close_pair(r, fd);
            return;
        }
        e.sent += (size_t)n;
    }
    e.pending.clear();
    e.sent = 0;
    watch(r, fd, EPOLLIN, EPOLL_CTL_MOD);
}

void readable(relay *r, int fd) {
    ssize_t n = read(fd, r->buf, sizeof r->buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        close_pair(r, fd);
        return;
    }
    end &e = r->ends[fd];
    // Most writes take it all: the copy is for what they leave.
    ssize_t w = send(e.peer, r->buf, (size_t)n, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
        close_pair(r, fd);
        return;
    }
    if (w == n) return;
    size_t done = w > 0 ? (size_t)w : 0;
    e.pending.assign(r->buf + done, r->buf + n);
    forward(r, fd);
}

// fd's peer has room again: its bytes go on, and fd is read again.
void writable(relay *r, int fd) {
    int source = r->ends[fd].peer;
    watch(r, fd, EPOLLIN, EPOLL_CTL_MOD);
    if (source >= 0) forward(r, source);
}

[[noreturn]] void run(relay *r) {
    epoll_event events[MAX_EVENTS];
    for (;;) {
        int n = epoll_wait(r->ep, events, MAX_EVENTS, -1);
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == r->listener) {
                take(r);
                continue;
            }
            if (r->ends[fd].peer < 0) {
                // Closed by an earlier event of this turn, or still waiting for a
                // peer: one that hung up meanwhile goes.
                if (fd == r->waiting && (events[i].events & (EPOLLHUP | EPOLLERR)))
                    close_end(r, fd);
                continue;
            }
            if (events[i].events & EPOLLOUT) writable(r, fd);
            if (r->ends[fd].peer >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                readable(r, fd);
        }
    }
}

int listen_on(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    unlink(path);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) < 0 || listen(fd, 128) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int start_relay(const char *dir, daemon_proc *d) {
    d->name = "relay";
    snprintf(d->address, sizeof d->address, "%s/relay.sock", dir);
    snprintf(d->log, sizeof d->log, "%s/relay.log", dir);
    int listener = listen_on(d->address);
    if (listener < 0) {
        perror("bus_scale: the relay's socket");
        return -1;
    }
    d->pid = fork_child();
    if (d->pid < 0) {
        perror("bus_scale: fork");
        close(listener);
        return -1;
    }
    if (d->pid == 0) {
        static relay r; // its 64 KiB buffer is no stack's
        r.listener = listener;
        r.ep = epoll_create1(EPOLL_CLOEXEC);
        if (r.ep < 0) _exit(1);
        watch(&r, listener, EPOLLIN, EPOLL_CTL_ADD);
        run(&r);
    }
    close(listener);
    return 0;
}
