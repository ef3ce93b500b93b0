// How the router's allocator gives memory back to the system.
#pragma once

// The most the allocator keeps free at the top of the heap for reuse,
// rather than giving it back to the system at once (docs/bus.md, R1).
enum { ROUTER_HEAP_KEPT_MB = 8 };

// Keeps freed buffers' pages for the next ones: call once, before routing.
void keep_heap_for_reuse(void);
