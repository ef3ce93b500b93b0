// The lean programs' allocation functions, in a program of their own so that
// its first allocations are the ones checked: objects from the static block
// and from the heap, in many sizes, are aligned, never overlap, keep their
// contents, and can be deleted in any order (a delete that handed the
// block's memory to free() would abort here).
#include <cstddef>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vector>

static int failures;
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

struct object {
    char *p;
    size_t size;
    unsigned char fill;
};

static void check_intact(const std::vector<object> &live) {
    for (const object &o : live)
        for (size_t i = 0; i < o.size; i++)
            if ((unsigned char)o.p[i] != o.fill) {
                CHECK(false, "object of %zu bytes overwritten at byte %zu", o.size, i);
                return;
            }
}

int main() {
    std::vector<object> live;
    live.reserve(1000); // the vector's own storage is not among the objects checked
    unsigned char fill = 1;
    for (size_t size : {1, 7, 16, 24, 100, 3, 200, 64, 1, 0, 300, 48, 5000, 12, 96}) {
        char *p = new char[size];
        CHECK((uintptr_t)p % alignof(std::max_align_t) == 0, "%zu bytes at %p: misaligned", size,
              (void *)p);
        memset(p, fill, size);
        live.push_back({p, size, fill++});
    }
    check_intact(live);
    // Delete every other object, then allocate again: new objects must not
    // land on the ones still alive.
    std::vector<object> kept;
    for (size_t i = 0; i < live.size(); i++) {
        if (i % 2)
            delete[] live[i].p;
        else
            kept.push_back(live[i]);
    }
    for (size_t size : {8, 16, 32, 250, 1}) {
        char *p = new char[size];
        memset(p, fill, size);
        kept.push_back({p, size, fill++});
    }
    check_intact(kept);
    for (const object &o : kept)
        delete[] o.p;
    // A plain object and its sized delete.
    auto *n = new long long(42);
    CHECK(*n == 42, "object lost its value");
    delete n;
    if (failures) return 1;
    puts("allocation functions: ok");
    return 0;
}
