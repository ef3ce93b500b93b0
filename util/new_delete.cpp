// The allocation functions of the lean programs. The standard ones throw
// std::bad_alloc, which drags the whole exception runtime (unwinder,
// demangler, emergency pool) into a program that never throws; these abort
// instead, like every other out-of-memory path of the platform.
//
// They take everything from malloc. A one-shot program that must not start
// malloc does not call them: busprobe's one object is static (tool/main.cpp),
// and the platform library allocates from its own arena
// (platform/host/wire/arena.h), which these cannot share (see there).
#include <cstddef>
#include <new>
#include <stdio.h>
#include <stdlib.h>

void *operator new(size_t size) {
    if (!size) size = 1;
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
    free(p);
}
void operator delete[](void *p) noexcept {
    free(p);
}
void operator delete(void *p, size_t) noexcept {
    free(p);
}
void operator delete[](void *p, size_t) noexcept {
    free(p);
}
