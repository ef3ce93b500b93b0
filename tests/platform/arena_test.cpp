// The start-up arena's own rules: pieces aligned and apart, the heap behind
// it, the last piece growing where it lies.
#include "arena.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vector>

namespace {

struct piece {
    unsigned char *p;
    size_t size;
    unsigned char fill;
};

bool intact(const piece &x, size_t size) {
    for (size_t i = 0; i < size; i++)
        if (x.p[i] != x.fill) return false;
    return true;
}

void take(std::vector<piece> &live, size_t size, unsigned char fill) {
    auto *p = (unsigned char *)arena_alloc(size);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ((uintptr_t)p % alignof(max_align_t), 0u) << size << " bytes at " << (void *)p;
    memset(p, fill, size);
    live.push_back({p, size, fill});
}

void grow(piece &x, size_t size) {
    auto *p = (unsigned char *)arena_realloc(x.p, x.size, size);
    ASSERT_NE(p, nullptr);
    x.p = p;
    ASSERT_TRUE(intact(x, x.size)) << "lost bytes growing " << x.size << " to " << size;
    ASSERT_EQ((uintptr_t)p % alignof(max_align_t), 0u);
    memset(p, x.fill, size);
    x.size = size;
}

// Pieces of many sizes, well past the arena's 32 KiB into the heap: each is
// aligned for any type and keeps its own bytes, whether it came from the
// arena or the heap, grew where it lay or moved, or followed a piece given
// back. Giving them all back must hand no piece of the arena to free(),
// which would abort (and a heap piece kept would show as a leak under the
// address sanitizer).
TEST(Arena, PiecesStayAlignedAndApartIntoTheHeap) {
    const size_t sizes[] = {1, 24, 0, 416, 4096, 17, 1024, 3000, 40000, 64};
    std::vector<piece> live;
    unsigned char fill = 0;
    for (int round = 0; round < 20; round++) {
        for (size_t size : sizes)
            take(live, size, ++fill);
        grow(live.back(), 2 * live.back().size + 8); // the newest piece
        grow(live[live.size() - 3], 5000);           // one with pieces after it
        void *gone = arena_alloc(48);                // given back at once
        memset(gone, 0xEE, 48);
        arena_free(gone);
        for (const piece &x : live)
            ASSERT_TRUE(intact(x, x.size)) << x.size << " bytes at " << (void *)x.p;
    }
    for (const piece &x : live)
        arena_free(x.p);
}

// The arena's last piece grows where it lies, and is handed out again once
// given back: a name list growing while a program registers its names, a
// deferred call's record, cost the arena nothing more. A piece behind
// another moves when it grows.
TEST(Arena, LastPieceGrowsWhereItLiesAndIsReused) {
    auto *a = (char *)arena_alloc(16), *b = (char *)arena_alloc(2048);
    if (b != a + 16) GTEST_SKIP() << "earlier tests in this process left the arena no 2 KiB";
    arena_free(b);
    EXPECT_EQ(arena_alloc(32), b);
    EXPECT_EQ(arena_realloc(b, 32, 2048), b);
    EXPECT_NE(arena_realloc(a, 16, 64), a);
}

} // namespace
