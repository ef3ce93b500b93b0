/*
 * Speaks the bus protocol by hand. raw_connect and raw_join open a non-blocking socket to the
 * router, and frame and with_len build raw header-plus-payload bytes. send_all, read_frame and
 * wait_closed move those bytes under deadlines taken from now_ms. Headers are written and read as
 * bus_frame's bytes in memory, so both sides rely on its layout.
 */
#include "raw_client.h"

#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int raw_connect(const std::string &path, int wait_ms) {
    // With wait_ms 0 the socket is already non-blocking at connect, so a full backlog fails at
    // once instead of waiting.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait_ms ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    // 3000 ms gives {3, 0} and 1500 gives {1, 500000}.
    timeval tv = {wait_ms / 1000, wait_ms % 1000 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv); // bounds a blocking connect
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, (sockaddr *)&addr, sizeof addr) < 0) {
        int e = errno;
        close(fd);
        // close may change errno, so the connect's error is restored for the caller.
        errno = e;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int raw_join(const std::string &path, int32_t id) {
    int fd = raw_connect(path);
    if (fd < 0) return -1;
    // Any reply but a welcome within 3 s closes the socket and gives -1; this includes the type 0
    // that a timeout returns.
    if (send_all(fd, frame(BUS_HELLO, id)) && read_frame(fd, 3000).type == BUS_WELCOME) return fd;
    close(fd);
    return -1;
}

std::string frame(uint16_t type, int32_t from, int32_t to, uint32_t msg, const std::string &payload,
                  uint16_t flags) {
    bus_frame f = {};
    f.type = type;
    f.flags = flags;
    f.from = from;
    f.to = to;
    f.msg = msg;
    f.mask = 0xffffffff;
    f.seq = 1;
    return frame(f, payload);
}

std::string frame(bus_frame header, const std::string &payload) {
    header.len = (uint32_t)payload.size();
    return std::string((const char *)&header, sizeof header) + payload;
}

std::string with_len(std::string bytes, uint32_t len) {
    // Overwrites len in place, so bytes must hold at least a whole header. A frame built with
    // payload "abc" and then passed through with_len(b, 1000) claims 1000 payload bytes while only
    // 3 follow.
    memcpy(&bytes[offsetof(bus_frame, len)], &len, sizeof len);
    return bytes;
}

bool send_all(int fd, const std::string &bytes, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (size_t at = 0; at < bytes.size();) {
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p = {fd, POLLOUT, 0};
        long long left = deadline - now_ms();
        // One deadline covers the whole write, so each partial send shortens the wait left for the
        // rest.
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) return false;
    }
    return true;
}

static bool read_exact(int fd, char *buf, size_t n, long long deadline) {
    while (n) {
        pollfd p = {fd, POLLIN, 0};
        long long left = deadline - now_ms();
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) return false;
        ssize_t got = read(fd, buf, n);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        buf += got;
        n -= (size_t)got;
    }
    return true;
}

bus_frame read_frame(int fd, int timeout_ms, std::string *payload) {
    long long deadline = now_ms() + timeout_ms;
    bus_frame f = {};
    // The length is checked before the payload buffer is allocated. Any failure returns a zeroed
    // header and leaves *payload untouched.
    if (!read_exact(fd, (char *)&f, sizeof f, deadline) || f.len > BUS_MAX_PAYLOAD) return {};
    std::string data(f.len, '\0');
    if (f.len && !read_exact(fd, &data[0], f.len, deadline)) return {};
    if (payload) *payload = data;
    return f;
}

bool read_to_end(int fd, std::string *got) {
    for (;;) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got->append(buf, (size_t)n);
        } else if (n == 0 || errno == ECONNRESET) {
            return true;
        } else if (errno == EAGAIN) {
            return false;
        } else if (errno != EINTR) {
            ADD_FAILURE() << "read: " << strerror(errno);
            return false;
        }
    }
}

bool wait_closed(int fd, int timeout_ms, std::string *got) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (read_to_end(fd, got)) return true;
        pollfd p = {fd, POLLIN, 0};
        long long left = deadline - now_ms();
        // A poll timeout loops back for one more read, after which the spent deadline returns
        // false.
        if (left <= 0 || poll(&p, 1, (int)left) < 0) return false;
    }
}

std::string refusal(const std::string &bytes) {
    for (size_t at = 0; at + sizeof(bus_frame) <= bytes.size();) {
        bus_frame f;
        memcpy(&f, &bytes[at], sizeof f);
        // A header whose len runs past the end of bytes stops the walk. Bytes holding a welcome
        // header with len 0, then a refuse header with len 4 followed by its 4 bytes, return those
        // 4 bytes.
        if (f.len > bytes.size() - at - sizeof f) break;
        if (f.type == BUS_REFUSE) return bytes.substr(at + sizeof f, f.len);
        at += sizeof f + f.len;
    }
    return "<none>";
}
