/*
 * Checks that a queue bounded both by line count and by bytes drops its oldest lines when a push
 * passes either bound, and counts each drop. Each case pushes numbered lines, compares the drops
 * the pushes returned with the queue's own count, then pops everything to see which numbers
 * survived.
 */
#include "line_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The topic "t" adds one byte to what the queue counts, so callers pass the wanted size less one:
// a case size of 10 becomes a 9-character line.
static queued_line numbered(int i, size_t size) {
    std::string line = std::to_string(i);
    line.resize(size, '.');
    return {"t", line};
}

// What is left after pushing lines of the sizes given, by their numbers.
static std::vector<int> left(line_queue *q) {
    std::vector<int> out;
    queued_line l;
    // Pops until empty, so the queue holds no bytes afterwards; the final check relies on that.
    while (line_queue_pop(q, &l))
        out.push_back(std::stoi(l.line));
    return out;
}

TEST(line_queue, TheOldestGoWhenEitherBoundIsPassed) {
    struct {
        const char *name;
        size_t lines_max, bytes_max;
        std::vector<size_t> sizes; // each line's, its topic's byte included
        std::vector<int> kept;
        unsigned long long dropped;
    } cases[] = {
        {"within both", 4, 100, {10, 10, 10}, {0, 1, 2}, 0},
        {"lines at the bound", 3, 1000, {10, 10, 10}, {0, 1, 2}, 0},
        {"one line more", 3, 1000, {10, 10, 10, 10}, {1, 2, 3}, 1},
        {"bytes at the bound", 100, 30, {10, 10, 10}, {0, 1, 2}, 0},
        {"one byte more", 100, 30, {10, 10, 11}, {1, 2}, 1},
        {"a large line pushes out many", 100, 30, {10, 10, 10, 25}, {3}, 3},
        {"a line alone over the bound", 100, 30, {10, 31}, {}, 2},
    };
    // E.g. "a line alone over the bound": 10 then 31 bytes against 30; the 31-byte line pushes out
    // the 10 and then itself, leaving nothing and 2 drops.
    for (const auto &c : cases) {
        line_queue q;
        line_queue_init(&q, c.lines_max, c.bytes_max);
        size_t dropped_now = 0;
        for (size_t i = 0; i < c.sizes.size(); i++)
            dropped_now += line_queue_push(&q, numbered((int)i, c.sizes[i] - 1));
        EXPECT_LE(q.bytes, c.bytes_max) << c.name;
        EXPECT_EQ(q.dropped, c.dropped) << c.name;
        EXPECT_EQ(dropped_now, c.dropped) << c.name;
        EXPECT_EQ(left(&q), c.kept) << c.name;
        EXPECT_EQ(q.bytes, 0u) << c.name << ": the bytes counted are the lines'";
    }
}
