// The router's socket: claiming the path, and taking in connections, also
// when many come at once or the process runs out of descriptors.
#include "router.h"

#include "bus_socket.h"
#include "event_loop.h"
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

enum {
    ACCEPTS_PER_TURN = 64, // then the clients already in get their turn
    PAUSE_MS = 100,        // out of descriptors with none to spare: try again after this
};

static evl_fd listener;
static evl_timer resume_timer;
static int spare_fd = -1; // given up to accept and refuse one connection when none are left
static zq_log_rate rate_fds, rate_stranger;

static void open_spare(void) {
    if (spare_fd < 0) spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

static void resume_accepting(evl_timer *t) {
    (void)t;
    evl_modify(&listener, EPOLLIN);
}

// accept() found no descriptor for a connection. The listener would fire at
// once again, so the connection is taken with the spare descriptor and told
// why it goes; with no spare either, the listener rests a moment.
static void out_of_descriptors(int err) {
    zq_log_limited(&rate_fds, ZQ_LOG_WARN, "cannot take a connection: %s", strerror(err));
    if (spare_fd >= 0) {
        close(spare_fd);
        spare_fd = -1;
        int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) router_refuse(fd, "the bus router has no descriptors left for another module");
        open_spare();
        if (spare_fd >= 0) return;
    }
    evl_modify(&listener, 0);
    resume_timer.cb = resume_accepting;
    evl_timer_set(&resume_timer, PAUSE_MS);
}

static void on_accept(evl_fd *w, unsigned events) {
    (void)events;
    for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
        int fd = accept4(w->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                out_of_descriptors(errno);
            else if (errno != EAGAIN)
                zq_log(ZQ_LOG_ERR, "accept: %s", strerror(errno));
            return;
        }
        uid_t uid;
        if (!bus_peer_allowed(fd, &uid)) {
            char why[64];
            snprintf(why, sizeof why, "user %u may not use this bus", (unsigned)uid);
            zq_log_limited(&rate_stranger, ZQ_LOG_WARN, "refused a connection: %s", why);
            router_refuse(fd, why);
            continue;
        }
        router_adopt(fd);
    }
}

// Takes connections on fd from the event loop; whoever they come from,
// on_accept lets in only the peers bus_peer_allowed allows.
static int accept_on(int fd) {
    open_spare();
    listener.fd = fd;
    listener.cb = on_accept;
    return evl_add(&listener, EPOLLIN);
}

static int bind_socket(int fd, const sockaddr_un *addr) {
    mode_t old = umask(0177); // the socket is the user's alone
    int r = bind(fd, (const sockaddr *)addr, sizeof *addr);
    umask(old);
    return r;
}

static void say_taken(const char *path) {
    zq_log(ZQ_LOG_ERR,
           "a bus router is already listening on %s; stop it, or set ZQBUS_SOCKET to another path",
           path);
}

// The user a file belongs to, for a message: "user 65534 (nobody)".
static void name_user(uid_t uid, char *out, size_t size) {
    const passwd *pw = getpwuid(uid);
    if (pw && pw->pw_name)
        snprintf(out, size, "user %u (%s)", (unsigned)uid, pw->pw_name);
    else
        snprintf(out, size, "user %u", (unsigned)uid);
}

static void say_not_ours(const char *lock, uid_t uid) {
    char who[96];
    name_user(uid, who, sizeof who);
    zq_log(ZQ_LOG_ERR,
           "%s belongs to %s, not to this user; remove it, or set ZQBUS_SOCKET to a path in a "
           "private directory",
           lock, who);
}

// Opens name in dirfd, making it when there is none. Opening what is there
// and making a new one are two steps: O_CREAT on another user's file in a
// sticky directory can fail (fs.protected_regular) before we could say whose
// it is. -1 with errno set.
static int open_lock(int dirfd, const char *name) {
    for (int tries = 0; tries < 3; tries++) {
        int fd = openat(dirfd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The owner of name in dirfd as it is (a symbolic link is not followed),
// or -1 when there is nothing to look at.
static long owner_of(int dirfd, const char *name) {
    int fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    long uid = fstat(fd, &st) == 0 ? (long)st.st_uid : -1;
    close(fd);
    return uid;
}

static void say_cannot_open(const char *lock, int e) {
    // The first file the router makes beside its socket: its directory
    // may be missing or closed to this user.
    int elsewhere = e == ENOENT || e == ENOTDIR || e == EACCES || e == EROFS;
    zq_log(ZQ_LOG_ERR, "cannot open %s: %s%s", lock, strerror(e),
           elsewhere ? "; set ZQBUS_SOCKET to a path in a directory you can write" : "");
}

// The directory of the lock file, opened to make and check the file in:
// one that others may write, without the sticky bit, is refused, as anyone
// could replace the file there. The descriptor, or -1 (said).
static int open_lock_dir(const char *lock) {
    char dir[PATH_MAX];
    const char *slash = strrchr(lock, '/');
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else
        snprintf(dir, sizeof dir, "%.*s", slash == lock ? 1 : (int)(slash - lock), lock);
    int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        int e = errno;
        if (fd >= 0) close(fd);
        say_cannot_open(lock, e);
        return -1;
    }
    if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
        close(fd);
        zq_log(ZQ_LOG_ERR,
               "%s is writable by other users and not sticky, so they could replace %s; set "
               "ZQBUS_SOCKET to a path in a private directory",
               dir, lock);
        return -1;
    }
    return fd;
}

// A router holds PATH.lock for as long as it runs, so that a second one can
// tell a live router from a socket file left by a dead one, even while the
// live one is too busy or too short of descriptors to answer. Only a lock
// file of our own, in a directory where nobody else can swap it for theirs,
// says that: another user's could keep every router from starting. The
// checks are made on the descriptors opened, so what is checked is what is
// locked.
static int claim(const char *path) {
    char lock[PATH_MAX];
    if (snprintf(lock, sizeof lock, "%s.lock", path) >= (int)sizeof lock) {
        zq_log(ZQ_LOG_ERR, "bus socket path too long: %s", path);
        return -1;
    }
    int dirfd = open_lock_dir(lock);
    if (dirfd < 0) return -1;
    const char *slash = strrchr(lock, '/'), *name = slash ? slash + 1 : lock;
    int fd = open_lock(dirfd, name);
    if (fd < 0) {
        int e = errno;
        long owner = owner_of(dirfd, name);
        close(dirfd);
        if (owner >= 0 && (uid_t)owner != geteuid())
            say_not_ours(lock, (uid_t)owner);
        else
            say_cannot_open(lock, e);
        return -1;
    }
    close(dirfd);
    struct stat st;
    if (fstat(fd, &st) < 0) {
        int e = errno;
        close(fd);
        say_cannot_open(lock, e);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        close(fd);
        say_not_ours(lock, st.st_uid);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        close(fd);
        say_taken(path);
        return -1;
    }
    return fd; // kept open: the lock goes with the process
}

// path is in use. Only a socket that refuses connections is a dead router's;
// anything else (an answer, a full backlog, another user's router) is alive.
// The result of binding again, or -2 when the router there lives (said).
static int replace_stale(int fd, const sockaddr_un *addr, const char *path) {
    int other = bus_connect(path, 0);
    int e = errno;
    if (other >= 0) close(other);
    if (other >= 0 || e != ECONNREFUSED) {
        say_taken(path);
        return -2;
    }
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
    return bind_socket(fd, addr);
}

int router_start(const char *path, int router_id) {
    router_set_id(router_id);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        zq_log(ZQ_LOG_ERR, "bus socket path too long: %s", path);
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path) + 1); // the length was checked above
    if (claim(path) < 0) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        zq_log(ZQ_LOG_ERR, "socket: %s", strerror(errno));
        return -1;
    }
    int r = bind_socket(fd, &addr);
    if (r < 0 && errno == EADDRINUSE) r = replace_stale(fd, &addr, path);
    if (r == -2) {
        close(fd);
        return -1;
    }
    // The largest backlog the system allows: a device boots its modules at once.
    if (r < 0 || listen(fd, INT_MAX) < 0) {
        zq_log(ZQ_LOG_ERR, "cannot listen on %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    return accept_on(fd);
}

static int socket_option(int fd, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

int router_start_on(int fd, int router_id, char *path, size_t size) {
    router_set_id(router_id);
    sockaddr_un addr = {};
    socklen_t len = sizeof addr;
    if (socket_option(fd, SO_ACCEPTCONN) != 1 || socket_option(fd, SO_DOMAIN) != AF_UNIX ||
        socket_option(fd, SO_TYPE) != SOCK_STREAM || getsockname(fd, (sockaddr *)&addr, &len) < 0) {
        zq_log(ZQ_LOG_ERR, "the socket handed over is no listening Unix stream socket");
        return -1;
    }
    // A socket with a path is held against a second router as one of its own.
    size_t n =
        len > offsetof(sockaddr_un, sun_path) ? strnlen(addr.sun_path, sizeof addr.sun_path) : 0;
    if (n >= size) n = size - 1;
    memcpy(path, addr.sun_path, n);
    path[n] = 0;
    if (*path && claim(path) < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        zq_log(ZQ_LOG_ERR, "cannot use the socket handed over: %s", strerror(errno));
        return -1;
    }
    return accept_on(fd);
}
