// The bus router: accepts module connections on a Unix socket and routes
// their messages. Runs on the process's event loop.
#pragma once

#include <stddef.h>

// Listens on path (a stale socket left by a dead router is replaced).
// 0, or -1 with the reason printed.
int router_start(const char *path, int router_id);

// Listens on fd, a listening socket made by another (the service manager),
// with the same rule on who may connect; its path (empty when it has none)
// goes to path. 0, or -1 with the reason printed.
int router_start_on(int fd, int router_id, char *path, size_t size);

// Takes a connected socket as a new client, as if it had been accepted
// (fuzz targets and tests hand one end of a socketpair in). The router owns
// fd from then on. 0, or -1 when it cannot take it (fd is closed).
int router_adopt(int fd);

// How many client connections the router holds, pending ones included.
int router_clients(void);
// The bytes the router has allocated to read its clients' frames into.
size_t router_input_capacity(void);

// How long a client may leave its queue unread while the router cannot add
// to it, or leave a frame half sent, before it is disconnected
// (ZQBUS_STALL_MS; 30 seconds by default; a monitor a quarter of that).
enum { ROUTER_STALL_MS = 30000 };
void router_set_stall_ms(int ms);

// What the router may hold for all clients together beyond the floor each
// has (ZQBUS_MEMORY_MB; 128 MiB by default): it holds at most that plus
// 129 KiB per connection (docs/bus.md, R1).
enum { ROUTER_POOL_MB = 128 };
void router_set_pool_mb(int mb);

// Between the listener and the routing: the router's own module id, and a
// refusal written to a connection that is not taken (as far as the socket
// takes it without waiting) before fd is closed.
void router_set_id(int id);
void router_refuse(int fd, const char *why);
