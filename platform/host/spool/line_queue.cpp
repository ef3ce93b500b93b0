/*
 * Keeps q->bytes equal to the sum of queued_bytes over q->lines: push adds before trimming from
 * the front and pop subtracts. The bounds then hold after every push.
 */
#include "line_queue.h"

#include <utility>

size_t queued_bytes(const queued_line &q) {
    return q.topic.size() + q.line.size();
}

void line_queue_init(line_queue *q, size_t lines_max, size_t bytes_max) {
    q->lines.clear();
    q->bytes = 0;
    q->lines_max = lines_max;
    q->bytes_max = bytes_max;
    q->dropped = 0;
}

static bool over_bound(const line_queue *q) {
    return q->lines.size() > q->lines_max || q->bytes > q->bytes_max;
}

size_t line_queue_push(line_queue *q, queued_line line) {
    q->bytes += queued_bytes(line);
    q->lines.push_back(std::move(line));
    size_t dropped = 0;
    // With lines_max 2, a third push drops the oldest one; the empty check stops the loop once the
    // new line itself is dropped.
    while (!q->lines.empty() && over_bound(q)) {
        q->bytes -= queued_bytes(q->lines.front());
        q->lines.pop_front();
        dropped++;
    }
    q->dropped += dropped;
    return dropped;
}

bool line_queue_pop(line_queue *q, queued_line *out) {
    if (q->lines.empty()) return false;
    *out = std::move(q->lines.front());
    q->lines.pop_front();
    // Counted after the move, from *out, which now holds the strings.
    q->bytes -= queued_bytes(*out);
    return true;
}
