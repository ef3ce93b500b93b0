// Where the bus socket lives and who may use it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The bus socket's path: $ZQBUS_SOCKET when set, else
// $XDG_RUNTIME_DIR/zqbus.sock, else /tmp/zqbus-<uid>/bus.sock. The last
// directory is made private to the user (mode 0700) when make_dir is set, and
// is refused when it is not the user's own private directory, so nobody else
// can put a socket in its place. 0, or -1 with the reason in err.
int bus_socket_path(char *path, size_t size, int make_dir, char *err, size_t errsize);

// Whether a peer's user may use this user's bus: the same user, or root.
int bus_peer_allowed(int fd, uid_t *peer_uid);

// Connects to the router at path: the socket, or -1 with errno set
// (EACCES when the listener runs as another user).
int bus_connect(const char *path);

// Writes a frame's header and payload in one go, waiting for room at most
// until deadline (get_tick_count milliseconds). 0, or -1 with errno set
// (ETIMEDOUT when the deadline passed).
int bus_write_frame(int fd, const void *head, size_t head_len, const void *data, size_t len,
                    unsigned long long deadline);
