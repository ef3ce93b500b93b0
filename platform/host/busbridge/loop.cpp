// The bridge's one loop: the bus's descriptor (zq_bus_fd), the broker's
// socket and the request worker's answers in one poll on the main thread,
// so that a line goes from the bus's filter() into the broker's socket
// without crossing threads. Each turn takes a few batches of the bus's
// messages before the broker side writes them in one go.
#include "bridge.h"
#include "bus_host.h"
#include "mqtt_session.h"

#include <poll.h>
#include <unistd.h>

enum {
    BUS_BATCHES = 8,    // the bus's batches taken before the socket is written
    NO_FD_WAIT_MS = 10, // the longest wait where the bus has no descriptor
};

bool bridge_wait(const broker_fds *f, int wait_ms, int bus_fd) {
    struct pollfd p[3] = {{bus_fd, POLLIN, 0},
                          {f->session_fd, (short)(POLLIN | (f->session_write ? POLLOUT : 0)), 0},
                          {f->answers_fd, POLLIN, 0}};
    if (f->due_ms) {
        uint64_t now = mqtt_now_ms();
        long left = f->due_ms <= now ? 0 : (long)(f->due_ms - now);
        if (left < wait_ms) wait_ms = (int)left;
    }
    if (bus_fd < 0 && wait_ms > NO_FD_WAIT_MS) wait_ms = NO_FD_WAIT_MS;
    if (poll(p, 3, wait_ms) <= 0) return bus_fd < 0;
    return bus_fd < 0 || (p[0].revents & POLLIN);
}

// The bus's descriptor, made once: -1 when it cannot be (then the bus is
// turned at every turn, which waits at most NO_FD_WAIT_MS).
static int bus_fd(void) {
    static int fd = -2;
    if (fd == -2) fd = zq_bus_fd();
    return fd;
}

void bridge_turn(int wait_ms) {
    broker_fds f;
    broker_poll_fds(&f);
    if (bridge_wait(&f, wait_ms, bus_fd()))
        for (int i = 0; i < BUS_BATCHES && zq_event_turn(0) > 0; i++) {
        }
    broker_serve();
}
