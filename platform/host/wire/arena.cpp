#include "arena.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// A run of busprobe takes about 24 KiB of it: standard output's 4 KiB, the
// name lists as they double up to 2 and 16 KiB, its module's state and
// its connection's first 1 KiB.
enum : size_t { SIZE = 32 * 1024, ALIGN = alignof(max_align_t), NO_LAST = SIZE };

alignas(max_align_t) static char block[SIZE];
static size_t used;           // always a multiple of ALIGN
static size_t last = NO_LAST; // where the last piece handed out starts

static bool in_block(const void *p) {
    auto at = (uintptr_t)p, start = (uintptr_t)block;
    return at >= start && at < start + SIZE;
}

// size > 0 rounded up to ALIGN fits from offset at: as at is a multiple
// of ALIGN, it does when size itself does.
static bool fits(size_t at, size_t size) {
    return size <= SIZE - at;
}

static size_t rounded(size_t size) {
    return (size + ALIGN - 1) / ALIGN * ALIGN;
}

void *arena_alloc(size_t size) {
    if (!size) size = 1;
    if (!fits(used, size)) return malloc(size);
    last = used;
    used += rounded(size);
    return block + last;
}

void *arena_realloc(void *p, size_t kept, size_t size) {
    if (!p) return arena_alloc(size);
    if (!in_block(p)) return realloc(p, size);
    size_t at = (size_t)((char *)p - block);
    if (at == last && size && fits(at, size)) {
        used = at + rounded(size);
        return p;
    }
    void *q = arena_alloc(size);
    if (!q) return nullptr;
    memcpy(q, p, kept < size ? kept : size);
    arena_free(p);
    return q;
}

void arena_free(void *p) {
    if (!in_block(p)) {
        free(p);
        return;
    }
    if ((size_t)((char *)p - block) == last) {
        used = last;
        last = NO_LAST;
    }
}
