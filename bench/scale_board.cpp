/*
 * Keeps the board and, right after it, latency_cap round-trip slots in one shared anonymous
 * mapping, so every process forked later sees the same counters; board_reset zeroes it all between
 * runs.
 */
#include "scale_board.h"

#include <new>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static size_t board_bytes(long latency_cap) {
    return sizeof(board) + (size_t)latency_cap * sizeof(long long);
}

board *board_open(long latency_cap) {
    void *m = mmap(nullptr, board_bytes(latency_cap), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto *b = new (m) board; // fresh mappings are zero: every atomic starts at 0
    b->latency_cap = latency_cap;
    return b;
}

void board_reset(board *b) {
    long cap = b->latency_cap;
    // The atomics hold plain integers: zero bytes are zero values.
    memset((void *)b, 0, board_bytes(cap));
    // The memset cleared latency_cap along with everything else, so it is put back.
    b->latency_cap = cap;
}

long long *latencies(board *b) {
    // The latency slots begin just past the struct, inside the mapping that board_bytes sized.
    return (long long *)(b + 1);
}

long long now_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void wait_go(board *b) {
    b->producer_ready = 1;
    while (!b->go)
        usleep(100);
}

void linger(void) {
    for (;;)
        pause();
}
