// A simulated world for the router, in-process: a clock that moves only when
// told, sockets with bounded buffers (so the router's writes can be short),
// peers that stop reading, send part of a frame, or hang up, readiness as
// epoll would report it, timers and deferred calls. No threads, no real
// time: the same steps give the same run every time.
#pragma once

#include "bus_frame.h"
#include "router_io.h"

#include <map>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

struct router;

// One connection: the router's end is fd; the test plays the peer.
struct sim_conn {
    std::string to_router;             // written by the peer, not yet read by the router
    std::string to_peer;               // written by the router, not yet read by the peer
    size_t to_router_cap, to_peer_cap; // what each direction's buffer holds
    bool peer_closed;                  // the peer hung up
    bool router_closed;                // the router closed its end
    bool full_at_close;                // to_peer was full when the router closed it
    evl_fd *w;                         // the router's watch on it, if any
    unsigned interest;
    std::string unparsed; // read by the peer, not yet a whole frame
};

struct sim_net {
    uint64_t now;
    int next_fd;
    std::map<int, sim_conn> conns; // by the router's fd
    std::vector<evl_timer *> timers;
    std::vector<std::pair<void (*)(void *), void *>> deferred;
    router_io io;
    size_t default_cap; // a new connection's buffer in each direction
    // Called with every run of bytes the router's socket takes, as it takes
    // them (an observer's view of what is handed over, and when); may be null.
    void (*tap)(void *arg, int fd, const char *bytes, size_t n);
    void *tap_arg;
    // How many calls the router has made through router_io, and how many
    // readiness events, deferred calls and timers the world has handed it:
    // a driver's measure of the router's work.
    uint64_t io_calls, dispatched;
};

// A world whose clock reads start (milliseconds; near 2^32 to see wrapping).
void sim_init(sim_net *s, uint64_t start = 1000000);
// The router's end of a new connection, handed to r as if accepted.
int sim_connect(sim_net *s, router *r);

// The peer writes bytes; returns how many the socket took (its buffer is
// bounded: the rest is the peer's to write again).
size_t sim_write(sim_net *s, int fd, const std::string &bytes);
// The peer hangs up.
void sim_hang_up(sim_net *s, int fd);
// The peer reads at most most bytes of what the router wrote.
std::string sim_read(sim_net *s, int fd, size_t most = SIZE_MAX);
// The peer reads, and cuts what it has into frames (a part frame waits).
struct sim_frame {
    bus_frame f;
    std::string payload;
};
std::vector<sim_frame> sim_frames(sim_net *s, int fd);
// Whether the router has closed its end of fd.
bool sim_closed(const sim_net *s, int fd);

// One step: the deferred calls, or else the readiness events that are due.
// false when there was nothing to do.
bool sim_step(sim_net *s);
// A step in which only fd's events are handled (an order epoll may give:
// the events of one wait come in no promised order). false when fd had none.
bool sim_step_one(sim_net *s, int fd);
// Steps until nothing is left to do (at most max_steps; false if more were
// needed: the router kept finding work).
bool sim_settle(sim_net *s, int max_steps = 100000);
// Fires the earliest timer due at or before until, moving the clock to its
// time (never back); false when none is due.
bool sim_fire_next(sim_net *s, uint64_t until);
// Moves the clock on by ms, firing the timers due on the way, in order,
// settling after each.
void sim_advance(sim_net *s, uint64_t ms);

// The bytes of a frame with this header (len set from payload).
std::string sim_frame_bytes(bus_frame f, const std::string &payload = "");
