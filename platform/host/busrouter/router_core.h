// The router as a value: its state in one object, driven through the
// router_io table it is made with. busrouter makes one on the system
// (router_posix.cpp); tests/sim make theirs in a simulated world. What the
// bus promises is docs/bus.md.
#pragma once

#include "router_io.h"

#include <stddef.h>
#include <stdint.h>

struct router;

// A router with nobody connected, or null when out of memory.
router *router_new(const router_io *io, int own_id);
// Closes every connection and gives everything back.
void router_delete(router *r);

void router_set_stall(router *r, int ms);
void router_set_pool(router *r, size_t bytes);

// Takes a connected socket as a new client: the router owns fd from then
// on. 0, or -1 when it cannot take it (fd is closed).
int router_take(router *r, int fd);

// Client connections held, pending ones included.
int router_client_count(const router *r);
// The bytes allocated to read the clients' frames into.
size_t router_input_bytes(const router *r);
// The bytes charged to clients beyond their floors, and the pool's size.
size_t router_pool_used(const router *r);
// Whether every client is charged what is allocated for it and the pool's
// count is the sum of their charges beyond the floor (docs/bus.md, R1).
int router_check_charges(const router *r);
// How many clients the steps that look at several have looked at so far:
// for one message it stays the same whatever the connections (docs/bus.md, F3).
uint64_t router_visits(const router *r);
