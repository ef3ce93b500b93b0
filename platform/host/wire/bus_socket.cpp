#include "bus_socket.h"

#include "tick.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static int fits(const char *path, size_t size, char *err, size_t errsize, int n) {
    size_t most = sizeof(((sockaddr_un *)0)->sun_path) - 1;
    if (n < 0 || (size_t)n >= size || (size_t)n > most) {
        snprintf(err, errsize,
                 "bus socket path too long (at most %zu bytes): %s; set ZQBUS_SOCKET to a "
                 "shorter one",
                 most, path);
        return -1;
    }
    return 0;
}

// The default directory in /tmp: ours, a directory, closed to others.
static int private_dir(const char *dir, int make_dir, char *err, size_t errsize) {
    if (make_dir && mkdir(dir, 0700) < 0 && errno != EEXIST) {
        snprintf(err, errsize, "cannot create %s: %s", dir, strerror(errno));
        return -1;
    }
    struct stat st;
    if (lstat(dir, &st) < 0) {
        if (errno == ENOENT) return 0; // no router has run yet; connecting will say so
        snprintf(err, errsize, "cannot use %s: %s", dir, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        snprintf(err, errsize,
                 "%s is not a private directory of this user; remove it or set ZQBUS_SOCKET", dir);
        return -1;
    }
    return 0;
}

// snprintf(path, size, "%s", s) without snprintf's string-stream code: every
// module comes through here when it starts.
static int copy_path(char *path, size_t size, const char *s) {
    size_t n = strlen(s);
    if (n < size) memcpy(path, s, n + 1);
    return n < INT_MAX ? (int)n : -1;
}

int bus_socket_path(char *path, size_t size, int make_dir, char *err, size_t errsize) {
    const char *env = getenv("ZQBUS_SOCKET");
    if (env && *env) return fits(env, size, err, errsize, copy_path(path, size, env));
    env = getenv("XDG_RUNTIME_DIR");
    if (env && *env)
        return fits(env, size, err, errsize, snprintf(path, size, "%s/zqbus.sock", env));

    char dir[64];
    snprintf(dir, sizeof dir, "/tmp/zqbus-%u", (unsigned)geteuid());
    if (private_dir(dir, make_dir, err, errsize) < 0) return -1;
    return fits(dir, size, err, errsize, snprintf(path, size, "%s/bus.sock", dir));
}

int bus_peer_allowed(int fd, uid_t *peer_uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return 0;
    if (peer_uid) *peer_uid = cred.uid;
    return cred.uid == geteuid() || cred.uid == 0;
}

// A connect that found the router's backlog full, made again blocking: the
// kernel then waits for room, at most the socket's send timeout.
static int connect_waiting(int fd, const sockaddr_un *addr, int wait_ms) {
    struct timeval tv = bus_time_left(wait_ms);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        return -1;
    int r;
    do
        r = connect(fd, (const struct sockaddr *)addr, sizeof *addr);
    while (r < 0 && errno == EINTR);
    int e = errno;
    struct timeval none = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    fcntl(fd, F_SETFL, flags);
    errno = e;
    return r;
}

int bus_connect(const char *path, int wait_ms) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path) + 1); // the length was checked above
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int r = connect(fd, (struct sockaddr *)&addr, sizeof addr);
    if (r < 0 && errno == EAGAIN && wait_ms > 0) r = connect_waiting(fd, &addr, wait_ms);
    if (r < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!bus_peer_allowed(fd, nullptr)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

struct timeval bus_time_left(int ms) {
    struct timeval tv = {ms / 1000, ms % 1000 * 1000};
    return tv;
}

int bus_wait_fd(int fd, int writing, struct timeval *left) {
    if (fd < FD_SETSIZE) {
        // Linux's select() leaves in *left the time it did not sleep, so the
        // waits of a request need no clock, and a one-shot program never
        // maps the clock's pages (two page faults).
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        int n = select(fd + 1, writing ? nullptr : &set, writing ? &set : nullptr, nullptr, left);
        if (n < 0) return errno == EINTR ? 1 : -1;
        return n > 0;
    }
    // A descriptor select() cannot take: the clock measures the wait.
    long ms = left->tv_sec * 1000 + left->tv_usec / 1000;
    unsigned long long start = get_tick_count(1);
    struct pollfd pfd = {fd, (short)(writing ? POLLOUT : POLLIN), 0};
    int n = poll(&pfd, 1, (int)ms);
    int e = errno;
    unsigned long long spent = get_tick_count(1) - start;
    *left = bus_time_left(spent < (unsigned long long)ms ? (int)(ms - (long)spent) : 0);
    if (n < 0 && e != EINTR) {
        errno = e;
        return -1;
    }
    return n != 0; // after a signal too: look again
}

void bus_sleep(struct timeval *left) {
    // select() with no descriptors: Linux leaves the time not slept in
    // *left, also when a signal ends it early.
    while ((left->tv_sec > 0 || left->tv_usec > 0) &&
           select(0, nullptr, nullptr, nullptr, left) < 0 && errno == EINTR) {
    }
    *left = bus_time_left(0);
}

int bus_write_frame(int fd, const void *head, size_t head_len, const void *data, size_t len,
                    struct timeval *left) {
    struct iovec iov[2] = {{(void *)head, head_len}, {(void *)data, len}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = len ? 2 : 1;
    while (msg.msg_iovlen) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
        for (; n > 0 && msg.msg_iovlen;) { // skip what went out
            size_t step = (size_t)n < msg.msg_iov->iov_len ? (size_t)n : msg.msg_iov->iov_len;
            msg.msg_iov->iov_base = (char *)msg.msg_iov->iov_base + step;
            msg.msg_iov->iov_len -= step;
            n -= (ssize_t)step;
            if (!msg.msg_iov->iov_len) msg.msg_iov++, msg.msg_iovlen--;
        }
        if (!msg.msg_iovlen) break;
        int ready = bus_wait_fd(fd, 1, left);
        if (ready < 0) return -1;
        if (!ready) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return 0;
}
