// A read-only look into a router's state for the simulation's oracle: what
// each client is charged, what the router has allocated for it, what its
// queue holds. Nothing here changes the router.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vector>

struct router;

struct sim_client_view {
    int fd;
    bool dead;            // closed, not yet freed
    bool module;          // joined as a module
    int id;               // its module id (-1: none)
    size_t charged;       // what the router charges it
    size_t queued;        // bytes waiting to be written to it
    size_t unread;        // bytes of its input not handled yet
    size_t allocated;     // buffers the router has allocated for it
    size_t record;        // the connection's own record
    size_t messages;      // messages in its queue not yet gone out whole (counted to 1025)
    size_t message_bytes; // their bytes not yet written
    bool held;            // a frame of its waits for room
    size_t input_cap;     // its input buffer
    size_t first_frame;   // the size of the frame its unread input starts with (0: not known)
    bool in_line;         // its large frame waits in line for room (docs/bus.md, F5)
};

struct sim_router_view {
    size_t pool, pool_used, floor;
    std::vector<sim_client_view> clients;
};

void sim_inspect(const router *r, sim_router_view *v);
// Whether the queue of the client on fd holds a message msg not gone out
// whole (the one being written included).
bool sim_queue_holds(const router *r, int fd, uint32_t msg);
// Whether it holds a verdict, or an answer, for seq, not gone out whole.
bool sim_queue_holds_verdict(const router *r, int fd, uint32_t seq);
bool sim_queue_holds_answer(const router *r, int fd, uint32_t seq);
// The connection the router finds module id on, or -1.
int sim_module_fd(const router *r, int id);
