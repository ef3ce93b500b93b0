// The bus router: accepts module connections on a Unix socket and routes
// their messages. Runs on the process's event loop.
#pragma once

// Listens on path (a stale socket left by a dead router is replaced).
// 0, or -1 with the reason printed.
int router_start(const char *path, int router_id);
