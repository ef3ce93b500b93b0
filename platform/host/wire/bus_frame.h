// The frames modules and the router exchange over the bus socket.
//
// Every frame is this fixed header followed by len payload bytes. The bus
// never leaves the machine, so fields are in the machine's own byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum bus_frame_type : uint16_t {
    BUS_HELLO = 1, // module → router: join as module `from` (or watch, BUS_F_MONITOR)
    BUS_WELCOME,   // router → module: joined
    BUS_REFUSE,    // router → module: not joined; the payload says why
    BUS_SEND,      // a message the receiver acknowledges
    BUS_POST,      // a message nobody waits for
    BUS_BROADCAST, // a message to every other module
    BUS_ACK,       // receiver → sender: message `seq` handled, `status` is filter's result
    BUS_VERDICT,   // router → sender: what became of message `seq` (bus_status)
    BUS_STATUS,    // who is on the bus: a question sent instead of a hello, and its answer
};

enum {
    BUS_F_MONITOR = 1,  // BUS_HELLO: watch, do not join
    BUS_F_DEADLINE = 2, // a message's status is its sender's deadline (below)
    // BUS_HELLO: the module takes verdicts in runs. BUS_VERDICT (delivered):
    // every post and broadcast of the module up to `seq` that has had no
    // verdict of its own was delivered. A module's failed posts are each
    // answered on their own, before any run that reaches past them.
    BUS_F_RUN = 4,
    // BUS_POST: only the latest matters. It takes the place of the sender's
    // earlier post with the same destination and message id that its
    // receiver has not been handed yet (docs/bus.md, P4).
    BUS_F_LATEST = 8,
};

// What the router did with a message (BUS_VERDICT status).
enum bus_status {
    BUS_DELIVERED = 0,  // taken into the destination's queue (every receiver's, for a broadcast)
    BUS_NO_MODULE = 1,  // no module with that id on the bus
    BUS_TOO_LARGE = 2,  // payload over BUS_MAX_PAYLOAD
    BUS_OVERLOADED = 3, // the destination did not make room in time; the payload names it
    BUS_EXPIRED = 4,    // its sender's deadline passed before the router could hand it over
    // Sends only: handed over, and no answer came by the deadline; it may have
    // been carried out, and a later answer is dropped.
    BUS_LATE = 5,
    // Sends only: handed over, and the receiver left before answering; it may
    // have been carried out.
    BUS_LEFT = 6,
    // Posts with BUS_F_LATEST only: a later one of the same sender, to the
    // same destination with the same message id, took its place before it
    // was taken (docs/bus.md, P4). Not a failure.
    BUS_REPLACED = 7,
};

// Why the router refused a hello (BUS_REFUSE status; the payload says it
// in words).
enum bus_refusal {
    BUS_REFUSED = -1,   // any other reason (out of memory, descriptors, a bad frame)
    BUS_ID_TAKEN = 1,   // a module with that id is on the bus
    BUS_ID_INVALID = 2, // no module may take that id
};

struct bus_frame {
    uint16_t type;
    uint16_t flags;
    uint32_t len; // payload bytes after the header
    int32_t from; // set by the router from the sending connection, never trusted
    int32_t to;
    uint32_t msg;
    uint32_t mask;
    // The sender's number for a message. On a send as its receiver reads it,
    // and on the answer, the router's ticket for it instead (docs/bus.md, S5).
    uint32_t seq;
    // BUS_ACK: filter()'s result; BUS_VERDICT: a bus_status. On a hello or a message
    // (send, post, broadcast) with BUS_F_DEADLINE: when its sender stops
    // waiting for the answer, on the bus's clock (bus_clock.h: the low 32
    // bits of CLOCK_MONOTONIC in milliseconds, the same in every process of
    // the host), compared modulo 2^32. Without the flag: how many
    // milliseconds the sender waits from when the router reads it (0: the
    // router's default). The router hands a message over only before that
    // time, and gives up on one held for room in time to say so.
    int32_t status;
};
static_assert(sizeof(bus_frame) == 32, "the frame header is part of the wire format");

// A BUS_STATUS question asks about every client, or with `to` set about that
// module alone. The router answers with a BUS_STATUS frame for each module
// (`from` its id) and each monitor (`from` -1, BUS_F_MONITOR), carrying a
// bus_client_status, then one without payload whose `status` says how many
// clients the answer left out for its size, and closes the connection.
struct bus_client_status {
    uint64_t sent;     // messages it sent
    uint64_t received; // messages handed into its queue
    uint64_t queued;   // bytes waiting to be written to it
    int32_t pid;       // its process and user, as the kernel said when it connected
    uint32_t uid;
    int32_t behind_ms; // how long it has not read what waits for it; -1: it reads
    uint32_t unused;
};
static_assert(sizeof(bus_client_status) == 40, "a status entry is part of the wire format");

// The router's own service, asked by a send to the router's id and
// answered by the router itself with status 0 and a payload (docs/bus.md,
// V1-V4). BUS_MSG_WATCH: mask 1 starts telling this module who joins and
// leaves, 0 stops; the answer is an int32 bus_watch_result. While it
// watches, the router posts it BUS_MSG_PRESENCE notices, each a
// bus_presence, from the router's id. BUS_MSG_MEMBERS: the answer is an
// int32 count of the modules on the bus, then the ids of as many of them
// as the reply holds.
enum : uint32_t {
    BUS_MSG_PRESENCE = 0x7A500001u,
    BUS_MSG_WATCH = 0x7A500002u,
    BUS_MSG_MEMBERS = 0x7A500003u,
};
struct bus_presence {
    int32_t id;    // the module that joined or left (BUS_PRESENCE_CUT: the watcher)
    int32_t event; // a bus_presence_event
};
enum bus_presence_event {
    BUS_PRESENCE_JOINED = 1,  // joined the bus
    BUS_PRESENCE_LEFT = 2,    // left it: hung up, crashed, or disconnected by the router
    BUS_PRESENCE_PRESENT = 3, // on the bus when the watch began (first, before any other notice)
    BUS_PRESENCE_CUT = 4, // the watcher fell too far behind: no more notices until it watches again
};
enum bus_watch_result {
    BUS_WATCH_OK = 0,
    BUS_WATCH_FULL = 1,    // the bus has its most watchers already
    BUS_WATCH_NO_ROOM = 2, // the watcher's queue cannot take the notices of who is on the bus
};

enum { BUS_MAX_PAYLOAD = 1 << 20 };
// The most an answer (BUS_ACK) carries; a larger one is not passed on.
enum { BUS_MAX_REPLY = 16384 };
// How long after a send's deadline its sender waits for the router's word
// (BUS_LATE or BUS_EXPIRED) before it says the send may have been carried out.
enum { BUS_VERDICT_GRACE_MS = 250 };
// What every promise of the bus means: docs/bus.md.

// Incoming bytes of one connection, cut into frames: buf[start, end) is unread.
struct bus_reader {
    char *buf;
    size_t start, end, cap;
};

// Reads what the socket has. 1 when bytes came in, 0 when none are
// waiting, -1 at the end of the stream or on an error (errno set).
int bus_reader_fill(bus_reader *r, int fd);
// As bus_reader_fill, but reads at most `most` bytes (at least 1), and grows
// the buffer with what arrives rather than at once to a frame's announced
// size: for a reader that must not hold more than its share.
int bus_reader_fill_some(bus_reader *r, int fd, size_t most);
// As bus_reader_fill and bus_reader_fill_some, and *drained says whether the
// read took less than it had room for: the socket had nothing more then, so
// a reader woken by a level-triggered poll need not ask again before its
// next wait.
int bus_reader_fill_drained(bus_reader *r, int fd, bool *drained);
int bus_reader_fill_some_drained(bus_reader *r, int fd, size_t most, bool *drained);
// The room bus_reader_fill_some would read into, for a reader that reads
// in its own way: makes it, and says how many bytes may be read to
// r->buf + r->end (0 when most is 0; (size_t)-1 when out of memory).
size_t bus_reader_room_some(bus_reader *r, size_t most);
// As bus_reader_room_some, with the buffer grown to at most ceiling bytes
// (or what is unread and most, when more): for a reader charged for its
// buffer, not for what it holds.
size_t bus_reader_room_within(bus_reader *r, size_t most, size_t ceiling);
// Takes the next complete frame: 1 with its header copied to *f and its
// payload at *payload (valid until the next fill), 0 when none is complete,
// -1 when the stream is corrupt (a frame over BUS_MAX_PAYLOAD).
int bus_reader_next(bus_reader *r, bus_frame *f, const char **payload);
// As bus_reader_next, but the frame stays first in the buffer until
// bus_reader_skip(r, f) takes it out (the router leaves a frame there while
// its receiver has no room for it).
int bus_reader_peek(bus_reader *r, bus_frame *f, const char **payload);
void bus_reader_skip(bus_reader *r, const bus_frame *f);
// The bytes of the frame that starts the unread part, as its header says
// (0 while the header is not all there, or announces too much).
size_t bus_reader_first_size(const bus_reader *r);
// Makes the buffer hold whole bytes from the start of its unread part, and
// no more unless it held more already: room for a frame reserved before
// the rest of it is read. 0, or -1 when out of memory.
int bus_reader_reserve(bus_reader *r, size_t whole);
// Gives a buffer that a large frame grew back when it holds nothing.
void bus_reader_trim(bus_reader *r);
// Adds len bytes read elsewhere after what the buffer holds. 0, or -1 when
// out of memory.
int bus_reader_append(bus_reader *r, const char *data, size_t len);
// As bus_reader_append, with the buffer grown to at most ceiling bytes, or
// to just what it then holds when that is more.
int bus_reader_append_within(bus_reader *r, const char *data, size_t len, size_t ceiling);
void bus_reader_free(bus_reader *r);

// A text for a bus_status.
const char *bus_status_text(int status);
