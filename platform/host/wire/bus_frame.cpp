#include "bus_frame.h"

#include "arena.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

// A connection's buffer starts small (most frames are a header and a few
// bytes) and doubles when a frame needs more. 1 KiB holds a whole exchange
// of a one-shot program, which takes it from the arena (arena.h).
enum { MIN_ROOM = 1024, FILL_MOST = 64 * 1024 };

// Moves what is unread to the front, and makes the buffer hold need bytes:
// it doubles, but grows past ceiling only as far as need.
static int make_room(bus_reader *r, size_t need, size_t ceiling = SIZE_MAX) {
    if (r->start) {
        memmove(r->buf, r->buf + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
    if (r->cap >= need) return 0;
    size_t cap = r->cap ? r->cap : (size_t)MIN_ROOM;
    while (cap < need)
        cap *= 2;
    if (cap > ceiling) cap = ceiling > need ? ceiling : need;
    auto *b = (char *)arena_realloc(r->buf, r->end, cap);
    if (!b) return -1;
    r->buf = b;
    r->cap = cap;
    return 0;
}

// The bytes of the frame that starts the unread part: its header's
// announcement, or 0 while the header is not all there (or announces too much).
static size_t first_frame_size(const bus_reader *r) {
    if (r->end - r->start < sizeof(bus_frame)) return 0;
    bus_frame f;
    memcpy(&f, r->buf + r->start, sizeof f);
    return f.len <= BUS_MAX_PAYLOAD ? sizeof f + f.len : 0;
}

// *drained (when asked): the read took less than it had room for.
static int take_in(bus_reader *r, int fd, size_t most, bool *drained) {
    ssize_t n = recv(fd, r->buf + r->end, most, MSG_DONTWAIT);
    if (drained) *drained = n < (ssize_t)most;
    if (n > 0) {
        r->end += (size_t)n;
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n == 0) errno = ECONNRESET;
    return -1;
}

int bus_reader_fill(bus_reader *r, int fd) {
    return bus_reader_fill_drained(r, fd, nullptr);
}

int bus_reader_fill_drained(bus_reader *r, int fd, bool *drained) {
    size_t need = r->end - r->start + MIN_ROOM;
    size_t frame = first_frame_size(r);
    if (frame > need) need = frame;
    if (make_room(r, need) < 0) return -1;
    size_t room = r->cap - r->end;
    int got = take_in(r, fd, room, drained);
    // A read that filled the room found more waiting: a stream of messages
    // is then read up to FILL_MOST at a time, not a frame or so a time.
    if (got > 0 && r->end - (r->cap - room) == room && r->cap < FILL_MOST &&
        make_room(r, r->cap * 2 < (size_t)FILL_MOST ? r->cap * 2 : (size_t)FILL_MOST) < 0)
        return -1;
    return got;
}

size_t bus_reader_room_some(bus_reader *r, size_t most) {
    return bus_reader_room_within(r, most, SIZE_MAX);
}

size_t bus_reader_room_within(bus_reader *r, size_t most, size_t ceiling) {
    if (most == 0) return 0;
    size_t unread = r->end - r->start;
    // Room for what a frame in part still lacks, but no more than most, and
    // never more at once than twice what has arrived: the buffer follows
    // the bytes, not what a header announces.
    size_t need = unread + MIN_ROOM;
    size_t frame = first_frame_size(r);
    size_t partial = frame < 2 * unread ? frame : 2 * unread;
    if (partial > need) need = partial;
    if (need > unread + most) need = unread + most;
    if (make_room(r, need, ceiling) < 0) return (size_t)-1;
    size_t room = r->cap - r->end;
    return room < most ? room : most;
}

size_t bus_reader_first_size(const bus_reader *r) {
    return first_frame_size(r);
}

int bus_reader_reserve(bus_reader *r, size_t whole) {
    return make_room(r, whole, whole);
}

int bus_reader_fill_some(bus_reader *r, int fd, size_t most) {
    return bus_reader_fill_some_drained(r, fd, most, nullptr);
}

int bus_reader_fill_some_drained(bus_reader *r, int fd, size_t most, bool *drained) {
    size_t room = bus_reader_room_some(r, most);
    if (drained) *drained = false;
    if (room == 0) return 0;
    if (room == (size_t)-1) return -1;
    return take_in(r, fd, room, drained);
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
    return bus_reader_append_within(r, data, len, SIZE_MAX);
}

int bus_reader_append_within(bus_reader *r, const char *data, size_t len, size_t ceiling) {
    if (make_room(r, r->end - r->start + len, ceiling) < 0) return -1;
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
    case BUS_EXPIRED:
        return "expired before the bus router could hand it over";
    case BUS_LATE:
        return "handed over, but no answer came in time; it may have been carried out";
    case BUS_LEFT:
        return "the receiver left the bus before answering; it may have been carried out";
    case BUS_REPLACED:
        return "replaced by a later post of the same message";
    }
    return "refused by the bus router";
}
