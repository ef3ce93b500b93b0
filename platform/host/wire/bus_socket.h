// Where the bus socket lives and who may use it.
#pragma once

#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>

// The bus socket's path: $ZQBUS_SOCKET when set, else
// $XDG_RUNTIME_DIR/zqbus.sock, else /tmp/zqbus-<uid>/bus.sock. The last
// directory is made private to the user (mode 0700) when make_dir is set, and
// is refused when it is not the user's own private directory, so nobody else
// can put a socket in its place. 0, or -1 with the reason in err.
int bus_socket_path(char *path, size_t size, int make_dir, char *err, size_t errsize);

// Whether a peer's user may use this user's bus: the same user, or root.
int bus_peer_allowed(int fd, uid_t *peer_uid);

// Connects to the router at path: the socket (non-blocking), or -1 with
// errno set (EACCES when the listener runs as another user). When the
// router's queue of connections to accept is full (many modules starting at
// once), waits for room at most wait_ms; EAGAIN after that.
int bus_connect(const char *path, int wait_ms);

// The time a request may still wait, shared by its writes and its wait for
// the answer; each wait takes off what it used.
struct timeval bus_time_left(int ms);

// Waits until fd can be read (or, with writing set, written), at most for
// the time *left, and takes the time waited off *left. 1 when fd is ready
// or a signal came (look again), 0 when the time is up, -1 with errno set.
int bus_wait_fd(int fd, int writing, struct timeval *left);

// Waits out the time *left, leaving none.
void bus_sleep(struct timeval *left);

// Writes a frame's header and payload in one go, waiting for room at most
// for the time *left. 0, or -1 with errno set (ETIMEDOUT when the time ran
// out).
int bus_write_frame(int fd, const void *head, size_t head_len, const void *data, size_t len,
                    struct timeval *left);
