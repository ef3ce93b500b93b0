// The router gives a queue's buffer back whenever the queue empties
// (docs/bus.md, R2): under a fan-out that is every receiver's buffer, many
// times a second. The C library's allocator by default hands the top of
// the heap back to the system once 128 KiB of it is free, and serves a
// buffer over 128 KiB with a mapping of its own that it unmaps when freed:
// each buffer freed and made again then cost the system calls and a page
// fault for every page, most of the router's time in a fan-out to 64
// (bench/README.md). Keeping up to ROUTER_HEAP_KEPT_MB free at the top of
// the heap, and serving every buffer of a module's queue or input (at
// most 2 MiB) from the heap, lets the next buffers reuse those pages.
#include "heap_reuse.h"

#include <malloc.h>

enum { MAPPED_FROM = 4 << 20 }; // above a module's queue and input buffers

void keep_heap_for_reuse(void) {
    mallopt(M_TRIM_THRESHOLD, ROUTER_HEAP_KEPT_MB << 20);
    mallopt(M_MMAP_THRESHOLD, MAPPED_FROM);
}
