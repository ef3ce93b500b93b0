// The lines that wait for the broker in memory: first in, first out,
// bounded in lines and in bytes. What does not fit pushes the oldest out,
// and those are counted, so that a broker away for long keeps the newest
// lines and a device's memory stays what the bounds say.
#pragma once

#include <deque>
#include <stddef.h>
#include <string>

struct queued_line {
    std::string topic, line;
};

struct line_queue {
    std::deque<queued_line> lines;
    size_t bytes = 0;               // the topics' and lines' bytes waiting
    size_t lines_max = 0;           // bounds: at most this many lines
    size_t bytes_max = 0;           // and at most this many bytes
    unsigned long long dropped = 0; // lines pushed out since the start
};

// What a line costs the queue: its topic's bytes and its own.
size_t queued_bytes(const queued_line &q);

void line_queue_init(line_queue *q, size_t lines_max, size_t bytes_max);
// Appends the line, then drops the oldest lines while either bound is
// passed (the new one too, when it alone is larger than bytes_max); each
// dropped line is counted in q->dropped. The number dropped now.
size_t line_queue_push(line_queue *q, queued_line line);
// Takes the oldest line into *out: false when none waits.
bool line_queue_pop(line_queue *q, queued_line *out);
