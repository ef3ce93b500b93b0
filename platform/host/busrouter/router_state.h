// The router's state, in one object, and what its parts call of each other.
// Each part is a file named for its concern; the prototypes at the end are
// grouped by the file that defines them. What the bus promises is
// docs/bus.md; in short, how the router keeps it:
//
// Flow. Every receiver's queue has a bound. A message for a receiver whose
// queue is full stays in its sender's input (holding.cpp): the router reads
// no more from that sender until the receiver makes room, so a producer
// runs at its consumer's pace. A client that leaves its queue unread while
// the router cannot add to it is disconnected after the stall limit, a
// monitor sooner (stalls.cpp).
//
// Memory. Every byte the router holds is charged to one client
// (charging.cpp): each may hold FLOOR bytes whatever the others hold, and
// beyond that draws on one pool all share. A client is read only while it
// may hold more, at most READ_CHUNK at a time, so the router holds at most
// pool + clients x (FLOOR + READ_CHUNK) bytes, and no client, nor a crowd of
// them, can take the floor of the others.
//
// Deadlines. A message carries its sender's deadline on the host's
// monotonic clock. The router never hands a message over after it: one it
// comes to late is answered "expired", and a send still waiting in its
// receiver's queue at its deadline is taken out (queues.cpp).
//
// Time, sockets, readiness and timers come only through router_io, so a
// test drives the same code in a simulated world (tests/sim/).
#pragma once

#include "bus_frame.h"
#include "log.h"
#include "module_index.h"
#include "router_core.h"

#include <stddef.h>
#include <stdint.h>

static const size_t FLOOR = 64 * 1024;       // every client may hold this much
static const size_t QUEUE_LIMIT = 1 << 20;   // bytes waiting for one receiver
static const uint32_t QUEUE_MESSAGES = 1024; // messages waiting for one receiver
static const int MONITORS_MAX = 8;           // monitors attached at once
static const int POOL_PARTIAL_MS = 1000;     // a partial frame holding pool bytes others wait for
static const size_t MONITOR_LIMIT = 4 * QUEUE_LIMIT; // a monitor further behind is cut off
static const size_t READ_CHUNK = 64 * 1024;          // read from a client at a time
static const uint32_t HELLO_MAX = 256;      // payload a client may send before it has joined
static const size_t MIN_QUEUE = 1024;       // a queue's buffer is no smaller
static const int HELLO_MS = 5000;           // a new connection has this long to say who it is
static const int DEFAULT_WAIT_MS = 3000;    // how long a sender waits when its message does not say
static const size_t STATUS_MAX = 32 * 1024; // the most a status answer takes
static const int DEFAULT_STALL_MS = 30000;
static const size_t DEFAULT_POOL = (size_t)128 << 20;
// What a sender is charged while a send is in flight: room for its answer.
static const size_t ANSWER_ROOM = sizeof(bus_frame) + BUS_MAX_REPLY;
static const int SENDS_MAX = 1024; // sends in flight per connection
// A frame over this is read into room reserved for all of it (reservations.cpp).
static const size_t LARGE_FRAME = FLOOR;

// Presence (presence.cpp): the most watchers, how far a watcher's notices
// may take its queue beyond its bound, and one notice's bytes (docs/bus.md, V3).
static const int WATCHERS_MAX = 64;
static const size_t WATCH_SLACK = 64 * 1024;
static const size_t NOTICE = sizeof(bus_frame) + sizeof(bus_presence);

enum client_kind { PENDING, MODULE, MONITOR, STATUS };

// What became of a frame a client sent.
enum frame_result {
    frame_done, // handled: it goes from the client's input
    frame_held, // waits for room, first in the client's input
    frame_bad,  // the client broke the protocol
};

struct router;
struct client;

// A send in flight (sends.cpp): from its sender's connection to its
// receiver's, from when it is taken into the receiver's queue until its
// one outcome.
struct send_record {
    index_entry by_ticket; // id: the ticket the receiver sees in place of seq
    client *sender, *receiver;
    uint32_t seq, msg;         // as the sender said them
    uint32_t deadline;         // the sender's
    uint32_t taken;            // the tick when the router took it
    int handed_over;           // the router has begun writing it to the receiver
    int slot;                  // in the deadline heap
    send_record *next_expired; // taken out of its receiver's queue, to be said
    send_record *prev_of_sender, *next_of_sender;
    send_record *prev_of_receiver, *next_of_receiver;
};

// Whether a sender may have another send in flight now.
enum send_room {
    send_room_ok,
    send_room_none_left, // SENDS_MAX are in flight: it waits for one to end
    send_room_no_memory, // it cannot be charged room for the answer
};

// A list of clients threaded through their records, so that a step that
// concerns a few of them (the senders waiting for one receiver, those
// waiting for the pool, those watched for a stall, the monitors) never walks
// every connection (docs/bus.md, F3). A client is on a list through one of
// its links, each link on one list at a time.
struct client_link {
    client *prev, *next;
    int on;
};
struct client_list {
    client *first;
    int n;
};
void list_add(client_list *l, client *c, client_link client::*link);
void list_remove(client_list *l, client *c, client_link client::*link);

struct client {
    router *r;
    evl_fd w;
    client_kind kind;
    int id;
    int dead;    // closed; freed once the event at hand is handled
    int closing; // refused or cut off: closed once its queue is written
    bus_reader rd;
    char *out; // out[off, len) waits to be written
    size_t off, len, cap;
    // The first frame start at or after off: frames before it are being
    // written, those from it on may still be taken out.
    size_t next_start;
    uint16_t part_type; // the type of the frame being written, when one is part written
    // Sends in the queue not yet begun (at most), and the earliest of their
    // deadlines (at the latest): when it passes, the queue is looked through.
    uint32_t n_sends, first_due;
    uint32_t n_messages;    // messages in the queue not yet begun (docs/bus.md, F1)
    size_t used;            // bytes charged to it: what is allocated for it (charging.cpp)
    int pool_wait;          // not read until the pool has room again
    uint64_t full_since;    // tick since which it holds what the router cannot add to; 0: not so
    uint64_t partial_since; // tick since which a frame of its has been arriving; 0: none
    uint64_t partial_moved; // tick at which more of that frame last came
    size_t partial_have;    // how much of it had come then
    // Its last read found its socket empty: what it has sent, the router
    // has. One that filled the room it was given may have sent more, which
    // waits in its socket while the router does not read it.
    int input_dry;
    uint32_t drained; // how many times it has made room in its queue
    // For the status: since when its socket has taken nothing of its queue
    // (0: not so), the messages taken from it and handed into its queue, its
    // process and user from the socket's peer credentials.
    uint64_t blocked_since;
    uint64_t sent, received;
    int32_t pid;
    uint32_t uid;
    // The receiver this sender last gave up waiting for, and its drained
    // count then: while that receiver makes no room, the sender's next
    // messages for it fail at once instead of each waiting its full time.
    int gave_up_id;
    uint32_t gave_up_drained;
    // A message held back in rd for want of room at wait_for (null: room in
    // the pool), and the modules a held broadcast still owes.
    int held;
    client *wait_for;
    int *owed;
    int n_owed, owed_cap;
    client_list waiters;   // the senders whose held message waits for room here
    client_link wait_link; // on wait_for's waiters, or the router's pool_waiters
    client_link starved_link, stall_link, holder_link, monitor_link; // on the router's lists
    index_entry by_id; // in the index while it is a module on the bus

    client_link watch_link; // on the router's watchers (presence.cpp)
    evl_timer deadline, hello;
    client *next;                    // every client
    client *next_dirty, *next_retry; // on the lists settle() works through
    int dirty, retry;
    // The module takes one verdict for a run of delivered posts and
    // broadcasts (BUS_F_RUN in its hello): the seq of the latest, not yet said.
    int runs, run_pending;
    uint32_t run_seq;
    // Its socket took less than its queue held at the last write: the
    // rest goes when it can be written (EPOLLOUT). A queue that grows is
    // written at the end of the turn anyway, so asking for EPOLLOUT then,
    // and giving it up after, would cost two system calls a turn.
    int short_write;
    // Its sends in flight, and those it is to answer; the room reserved
    // for the answers to its own (charged, counted in used).
    send_record *sends_out, *sends_in;
    int n_sends_out;
    int sends_wait; // its held send waits for one of its sends to end (S7)
    size_t reserved;
    // Its large frame in part waits in line for room for all of it
    // (reservations.cpp; docs/bus.md, F5), and its neighbours there.
    int in_line;
    client *line_prev, *line_next;
    uint64_t room_since; // tick since which it has had room for a large frame in part; 0: none
};

struct router {
    router_io io;
    int own_id;
    int stall_ms;
    size_t pool;      // shared beyond the floors
    size_t pool_used; // what clients hold beyond their floors
    client *clients;
    client *dirty_list; // queues to write
    client *retry_list; // senders to take frames from again
    module_index modules;
    client_list pool_waiters; // held for want of pool
    client_list starved;      // not read for want of pool
    client_list stalling;     // watched for a stall: a queue full, or a frame in part
    client_list holders;      // charged beyond their floors: the pool's holders
    client_list monitors;
    uint64_t visits; // clients looked at by steps that look at several

    client_list watchers; // modules told who joins and leaves
    int n_clients, n_held, n_dead, n_monitors;
    int n_pool_wait; // read no more for want of pool (those holding a message: pool_waiters)
    int settle_pending, pool_freed;
    uint32_t now32; // the tick of the events at hand
    evl_timer stall_timer;
    // The sends in flight: by ticket, and by deadline (a heap) with the
    // timer for the earliest; records given back, for the next.
    module_index tickets;
    uint32_t next_ticket;
    send_record **due;
    int n_due, due_cap;
    evl_timer send_timer;
    send_record *spare_sends;
    zq_log_rate rate_protocol, rate_stall, rate_partial, rate_monitor, rate_give_up, rate_expired;
    // The large frames waiting for room for the whole of them, first come
    // first served (reservations.cpp).
    client *line_first, *line_last;
    int line_due; // room was given back while frames wait: the line is looked at
    char why[64]; // the text of the last "not reading" verdict
    // What a client with nothing left over reads into (input.cpp).
    char shared[READ_CHUNK];
};

inline size_t pending(const client *c) {
    return c->len - c->off;
}

inline int32_t ms_until(const router *r, uint32_t due) {
    return (int32_t)(due - r->now32);
}

inline uint64_t now_ms(const router *r, int refresh) {
    return r->io.now(r->io.ctx, refresh);
}

inline int is_message(uint16_t type) {
    return type == BUS_SEND || type == BUS_POST || type == BUS_BROADCAST;
}

// charging.cpp: what each client is charged, and what it may hold.
size_t excess(size_t used);
size_t allocated(const client *c);
void account(client *c);
size_t charge_room(const client *c);
int may_hold(const client *c, size_t add);
size_t input_room(const client *c);
int reading(const client *c);

// queues.cpp: outgoing queues, writing them, the expiry sweep.
void mark_dirty(client *c);
size_t boundary(client *c);
size_t queue_growth(const client *c, size_t size);
void queue(client *c, const bus_frame *f, const char *payload);
const char *who(const client *c);
void reply(client *c, uint16_t type, const bus_frame *about, int status, const char *text);
// As reply, with len bytes of data (the router's answers to its own service).
void reply_bytes(client *c, uint16_t type, const bus_frame *about, int status, const char *data,
                 uint32_t len);
void delivered(client *c, const bus_frame *f);
int queued_messages(client *c);
void drop_expired(client *c);
void flush(client *c);

// holding.cpp: holding a sender for room, waking it, giving up.
int room(client *to, size_t size);
int room_for_message(client *to, size_t size);
client *blocker(client *to, size_t size);
void set_wait(client *c, client *w);
void hold(client *c, client *w, const bus_frame *f);
void unhold(client *c);
void wake(client *rc);
void wake_pool_waiters(router *r);
void mark_retry(client *c);
void resume(client *c);
void give_up_timer(evl_timer *t);
const char *not_reading(router *r, int id);

// reservations.cpp: room for a large frame, reserved whole, in line.
int large_frame_ready(client *c);
void leave_line(client *c);
void serve_line(router *r);

// stalls.cpp: noticing clients that stop reading or stop sending.
void arm_stall_check(router *r);
void start_stall_clock(client *c);
void watch_for_stall(client *c);
void note_partial(client *c);

// input.cpp: reading and cutting frames.
int read_own(client *c, size_t most);
int read_frames(client *c);
void take_frames(client *c, bus_reader *rd);
void done_with(client *c, bus_reader *rd, const bus_frame *f);
frame_result handle(client *c, bus_frame *f, const char *payload);
void protocol_error(client *c);

// routing.cpp: unicast, broadcast, answers.
client *find_module(const router *r, int id);
frame_result unicast(client *c, bus_frame *f, const char *payload);
frame_result broadcast(client *c, bus_frame *f, const char *payload);
frame_result acknowledge(client *c, bus_frame *f, const char *payload);

// latest.cpp: latest posts taking the place of earlier ones (docs/bus.md, P4).
enum latest_result {
    latest_none,      // no earlier one to replace: f goes as any post does
    latest_replaced,  // f took the earlier one's place in to's queue
    latest_taken_out, // the earlier one went; f goes behind the sender's later messages
};
latest_result replace_latest(client *to, const bus_frame *f, const char *payload);
// f, first in rd and held for room, has a later latest post of the same
// reading right behind it: f is answered BUS_REPLACED and no longer held.
int superseded(client *c, const bus_reader *rd, const bus_frame *f);

// sends.cpp: sends in flight, their tickets and their outcomes.
send_record *find_send(const router *r, uint32_t ticket);
send_room sender_room(const client *c);
send_record *start_send(client *c, client *to, bus_frame *f);
void end_send(send_record *s, int status, const char *text);
void send_late(send_record *s);
void answer_send(client *c, bus_frame *f, const char *payload);
void end_sends_of(client *c);
void free_spare_sends(router *r);

// send_deadlines.cpp: the sends in flight by deadline.
int deadline_add(router *r, send_record *s);
void deadline_remove(router *r, send_record *s);
void free_deadlines(router *r);

// joining.cpp: hellos and ids.
void join(client *c, const bus_frame *f);
void hello_expired(evl_timer *t);

// status_answer.cpp: answering a status question.
void answer_status(client *c, const bus_frame *q);

// monitors.cpp: copies for monitors, and cutting them off.
void copy_to_monitors(router *r, const bus_frame *f, const char *payload);
void cut_off(client *m, const char *why);
void monitor_stalled(client *m, int limit_ms);
int evict_monitors(router *r);

// presence.cpp: the router's own service: who joins and leaves, who is on the bus.
frame_result ask_router(client *c, bus_frame *f, const char *payload);
void presence_joined(client *c);
void presence_left(client *c);

// connections.cpp: taking connections, watching them, killing and reaping.
void watch(client *c);
void kill(client *c);
void settle(router *r);
void settle_soon(router *r);
