#include "bus_frame.h"

#include "arena.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

// A connection's buffer starts small (most frames are a header and a few
// bytes) and doubles when a frame needs more. 1 KiB holds a whole exchange
// of a one-shot program, which takes it from the arena (arena.h).
enum { MIN_ROOM = 1024 };

// Moves what is unread to the front, and makes the buffer hold need bytes.
static int make_room(bus_reader *r, size_t need) {
    if (r->start) {
        memmove(r->buf, r->buf + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
    if (r->cap >= need) return 0;
    size_t cap = r->cap ? r->cap : (size_t)MIN_ROOM;
    while (cap < need)
        cap *= 2;
    auto *b = (char *)arena_realloc(r->buf, r->end, cap);
    if (!b) return -1;
    r->buf = b;
    r->cap = cap;
    return 0;
}

int bus_reader_fill(bus_reader *r, int fd) {
    size_t need = r->end - r->start + MIN_ROOM;
    if (r->end - r->start >= sizeof(bus_frame)) {
        bus_frame f;
        memcpy(&f, r->buf + r->start, sizeof f);
        if (f.len <= BUS_MAX_PAYLOAD && sizeof f + f.len > need) need = sizeof f + f.len;
    }
    if (make_room(r, need) < 0) return -1;
    ssize_t n = recv(fd, r->buf + r->end, r->cap - r->end, MSG_DONTWAIT);
    if (n > 0) {
        r->end += (size_t)n;
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n == 0) errno = ECONNRESET;
    return -1;
}

int bus_reader_peek(bus_reader *r, bus_frame *f, const char **payload) {
    size_t avail = r->end - r->start;
    if (avail < sizeof *f) return 0;
    memcpy(f, r->buf + r->start, sizeof *f); // the buffer is not aligned for the header
    if (f->len > BUS_MAX_PAYLOAD) return -1;
    if (avail < sizeof *f + f->len) return 0;
    *payload = r->buf + r->start + sizeof *f;
    return 1;
}

void bus_reader_skip(bus_reader *r, const bus_frame *f) {
    r->start += sizeof *f + f->len;
}

int bus_reader_next(bus_reader *r, bus_frame *f, const char **payload) {
    int got = bus_reader_peek(r, f, payload);
    if (got > 0) bus_reader_skip(r, f);
    return got;
}

int bus_reader_append(bus_reader *r, const char *data, size_t len) {
    if (make_room(r, r->end - r->start + len) < 0) return -1;
    memcpy(r->buf + r->end, data, len);
    r->end += len;
    return 0;
}

// Above this, an empty buffer is given back rather than kept for the next
// large frame: a thousand idle connections must not hold a megabyte each.
enum { KEEP_ROOM = 64 * 1024 };

void bus_reader_trim(bus_reader *r) {
    if (r->start == r->end && r->cap > KEEP_ROOM) bus_reader_free(r);
}

void bus_reader_free(bus_reader *r) {
    arena_free(r->buf);
    *r = {};
}

const char *bus_status_text(int status) {
    switch (status) {
    case BUS_DELIVERED:
        return "delivered";
    case BUS_NO_MODULE:
        return "no such module on the bus";
    case BUS_TOO_LARGE:
        return "payload too large for the bus";
    case BUS_OVERLOADED:
        return "the destination is not reading its messages";
    }
    return "refused by the bus router";
}
