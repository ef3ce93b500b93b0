// The allocation functions of the lean programs. The standard ones throw
// std::bad_alloc, which drags the whole exception runtime (unwinder,
// demangler, emergency pool) into a program that never throws; these abort
// instead, like every other out-of-memory path of the platform.
//
// The first few objects come from a small static block. A one-shot program
// such as busprobe allocates one object with new (its module) and nothing
// else from the heap, so it never starts malloc: malloc's set-up (its system
// calls, its code, the heap's first pages) would cost it more than its whole
// request on the bus. Memory of the block is not reused after delete.
#include <atomic>
#include <cstddef>
#include <new>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const size_t ALIGN = alignof(std::max_align_t);
alignas(std::max_align_t) char first_objects[256];
std::atomic<size_t> first_used{0};

bool from_block(const void *p) {
    auto at = (uintptr_t)p, start = (uintptr_t)first_objects;
    return at >= start && at < start + sizeof first_objects;
}

void *from_block_or_null(size_t size) {
    size_t need = (size + ALIGN - 1) / ALIGN * ALIGN;
    if (need > sizeof first_objects || first_used.load() >= sizeof first_objects) return nullptr;
    size_t at = first_used.fetch_add(need);
    if (at + need > sizeof first_objects) return nullptr; // the block is spent
    return first_objects + at;
}

void release(void *p) {
    if (!from_block(p)) free(p);
}

} // namespace

void *operator new(size_t size) {
    if (!size) size = 1;
    if (void *p = from_block_or_null(size)) return p;
    void *p = malloc(size);
    if (!p) {
        fputs("out of memory\n", stderr);
        abort();
    }
    return p;
}

void *operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void *p) noexcept {
    release(p);
}
void operator delete[](void *p) noexcept {
    release(p);
}
void operator delete(void *p, size_t) noexcept {
    release(p);
}
void operator delete[](void *p, size_t) noexcept {
    release(p);
}
