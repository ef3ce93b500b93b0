// The session's socket: a non-blocking connection to the broker's Unix
// socket or to each of its host's addresses in turn, with TCP_NODELAY (a
// line is one small packet: it goes at once, not with the next).
#include "mqtt_options.h"
#include "mqtt_tls.h"
#include "mqtt_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static mqtt_io connect_unix(mqtt_session *s) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (strlen(s->where->unix_path) >= sizeof a.sun_path) {
        s->why = "the socket's path is too long";
        return MQTT_IO_FAILED;
    }
    memcpy(a.sun_path, s->where->unix_path, strlen(s->where->unix_path) + 1);
    s->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->fd >= 0 && connect(s->fd, (struct sockaddr *)&a, sizeof a) == 0) return MQTT_IO_DONE;
    s->why = strerror(errno);
    return MQTT_IO_FAILED;
}

// Connects to the next address not tried yet: DONE when a connection is
// on its way, FAILED when none is left.
static mqtt_io connect_next(mqtt_session *s) {
    while (addrinfo *a = s->next_address) {
        s->next_address = a->ai_next;
        if (s->fd >= 0) close(s->fd);
        s->fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s->fd < 0) {
            s->why = strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(s->fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS)
            return MQTT_IO_DONE;
        s->why = strerror(errno);
    }
    return MQTT_IO_FAILED;
}

mqtt_io mqtt_transport_open(mqtt_session *s) {
    if (s->where->unix_path) return connect_unix(s);
    if (mqtt_tls(s->where) && !mqtt_tls_prepare(s)) return MQTT_IO_FAILED;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char port[16];
    snprintf(port, sizeof port, "%d", s->where->port);
    int rc = getaddrinfo(s->where->host, port, &hints, &s->addresses);
    if (rc != 0) {
        s->why = gai_strerror(rc);
        return MQTT_IO_FAILED;
    }
    s->next_address = s->addresses;
    return connect_next(s);
}

// Whether the socket's connection is made: DONE, WAIT, or FAILED with the
// socket's error.
static mqtt_io socket_connected(mqtt_session *s) {
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(s->fd, (struct sockaddr *)&peer, &len) == 0) return MQTT_IO_DONE;
    int err = 0;
    len = sizeof err;
    getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return MQTT_IO_WAIT;
    s->why = strerror(err);
    return MQTT_IO_FAILED;
}

mqtt_io mqtt_transport_connect(mqtt_session *s) {
    if (s->state == MQTT_SESSION_CONNECTING) {
        mqtt_io rc = socket_connected(s);
        // The next address, if the host has one.
        while (rc == MQTT_IO_FAILED && s->next_address) {
            if (connect_next(s) == MQTT_IO_FAILED) return MQTT_IO_FAILED;
            rc = MQTT_IO_WAIT;
        }
        if (rc != MQTT_IO_DONE) return rc;
        if (!s->tls_ctx) return MQTT_IO_DONE;
        if (!mqtt_tls_start(s)) return MQTT_IO_FAILED;
        s->state = MQTT_SESSION_HANDSHAKE;
    }
    return mqtt_tls_handshake(s);
}

ssize_t mqtt_transport_read(mqtt_session *s, char *buf, size_t size) {
    if (s->tls) return mqtt_tls_read(s, buf, size);
    ssize_t n = read(s->fd, buf, size);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EINTR) return -1;
    if (errno == ECONNRESET) return 0; // hung up with our bytes unread
    s->why = strerror(errno);
    return -2;
}

bool mqtt_transport_pending(const mqtt_session *s) {
    return s->tls && mqtt_tls_pending(s);
}

ssize_t mqtt_transport_write(mqtt_session *s, const char *buf, size_t size) {
    if (s->tls) return mqtt_tls_write(s, buf, size);
    ssize_t n = send(s->fd, buf, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EINTR) return 0;
    s->why = errno == EPIPE || errno == ECONNRESET ? "it hung up" : strerror(errno);
    return -2;
}

void mqtt_transport_close(mqtt_session *s) {
    mqtt_tls_free(s);
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    if (s->addresses) freeaddrinfo(s->addresses);
    s->addresses = s->next_address = nullptr;
}
