// A module's side of the bus: its connection to the router and what waits
// on it. Shared by the files of the module library; every function here is
// called with the library's lock held (module_lock.h) unless it says so.
#pragma once

#include "bus_frame.h"
#include "event_loop.h"
#include "zq_module.h"

#include <stdint.h>
#include <sys/time.h>
#include <sys/un.h>

// A module holds at most INBOX_BYTES of the messages it has read and
// filter() has not taken yet (each counted with its header), and at most
// twice its rx_depth of them, always at least one (docs/bus.md, F2): at the
// bound it reads no more from its connection until filter() has taken
// some, so the router sees the consumer's pace and holds its producers,
// and the readings filter() gets stay fresh. While one of the module's
// own calls waits for the bus (the answer to a send, a verdict) only the
// bytes bound holds: what it waits for may lie behind messages, and its
// filter() cannot run meanwhile.
enum { INBOX_BYTES = 1024 * 1024 };

struct inbox_slab;

enum join_state {
    JOIN_NONE,    // not connected
    JOIN_WAITING, // asked to join, the router has not answered yet
    JOIN_DONE,    // on the bus
    JOIN_REFUSED, // the router said no (the reason is printed)
};

// A received message waiting for filter().
struct inbox_item {
    bus_frame f;
    inbox_item *next;
    inbox_slab *slab; // where it lies
    char *data;
};

// How a send_msg() waiting for its answer heard of its end.
enum send_end {
    SEND_WAITING,   // nothing yet
    SEND_ANSWERED,  // the receiver's answer (status is filter()'s)
    SEND_VERDICT,   // the router's verdict (status is a bus_status, text its words)
    SEND_REPLY_BIG, // an answer over ZQBUS_REPLY_MAX, not taken (S6)
};

// A send_msg() waiting for its answer; it lives on its caller's stack.
struct sync_wait {
    uint32_t seq;
    rpc_addr_t to; // only the destination answers a send
    send_end end;
    int status;
    char text[128]; // the router's reason
    char *ack;      // where the reply goes, room bytes
    int room, reply_len;
    sync_wait *next;
};

// A send_msg_async() waiting for its answer, and then for its callback.
struct pending_ack {
    struct zq_mod_priv *owner;
    uint32_t seq;
    int (*cb)(rpc_ack_param_set_t);
    void *user;
    rpc_addr_t to;
    uint32_t msg;
    evl_timer timer;
    int timeout_ms;  // its wait, for the line about its end
    int status, err; // once answered: the callback's status, and errno for it
    int said_status; // and for zq_bus_last_status(): the receiver's, or the router's
    int reply_len;
    char *reply;
    pending_ack *next; // among the answered ones
};

// A post or broadcast on its way: what its verdict, or the lack of one,
// will be said about. seq 0: its verdict came out of turn.
struct in_flight {
    uint32_t seq;
    uint16_t type;
    rpc_addr_t to;
    uint32_t msg;
    uint32_t size; // the frame's bytes, header included
    int timeout_ms;
};

// A latest post kept by the sender's library while no room was among
// those on their way (module_backpressure.cpp): written when room comes.
struct parked_post {
    rpc_addr_t to;
    uint32_t msg, mask;
    int len, cap;
    char *data;
};

// A received send whose answer is owed: by filter()'s return, or later by
// zq_bus_reply().
struct owed_reply {
    int32_t from;
    uint32_t msg, seq;
    uint32_t deadline; // the sender's, on the bus's clock (bus_clock.h)
    bool owed;
};

// The most posts and broadcasts a module has on their way at once; the
// constructor's tx_depth chooses a number up to this. A window of many
// lets a producer of small messages write and hear about a batch of them
// at a time, not one by one.
enum { MAX_IN_FLIGHT = 256 };
// The most messages one batch of filter() calls takes; rx_depth chooses.
enum { MAX_BATCH = 1024 };
// Failed verdicts remembered for the posts that wait for room meanwhile.
enum { RECENT_FAILURES = 16 };

// Rejoining by itself (module_rejoin.cpp): whether it is on, whether the
// module is away (lost the router, joining again), whether a try's hello is
// on its way, the timer of the next try or of the try's answer, the next
// wait, when the module was lost, and the jitter's state.
struct rejoin_state {
    bool on, away, trying;
    evl_timer timer;
    int wait_ms;
    uint64_t lost_at;
    uint32_t rng;
};

struct zq_mod_priv {
    zq_mod_base *self;
    unsigned router_id;
    int fd;
    rpc_addr_t id;
    bool monitor;
    join_state join;
    int join_err; // errno for a refused join
    uint32_t seq;
    bus_reader rd;
    evl_fd watch;
    bool reading; // the watch asks for EPOLLIN (not while the inbox is full)
    inbox_item *in_head, *in_tail;
    inbox_slab *slab_first, *slab_last, *slab_spare; // where the inbox's items lie
    size_t in_bytes;                                 // the inbox's bytes, headers included
    int in_count;                                    // the inbox's messages
    int rx_depth;
    // Hooks the loop still owes this module; the module object may be
    // deleted before they run, so its state is freed after the last one.
    bool run_pending, loss_pending;
    int draining; // its code runs: how many calls of it
    bool ready;   // in the list of modules with work for the loop
    zq_mod_priv *next_ready;
    int waiting;        // calls of this module waiting for the bus
    bool writing;       // a thread is writing a frame (outside the lock)
    bool close_pending; // the connection ended while it was being written
    // The connection ended under the module: the join state it had then,
    // whether that has been said, and whether the router's stream was corrupt.
    join_state lost_join;
    bool loss_said, corrupt;
    char path[sizeof(((sockaddr_un *)0)->sun_path)];
    // send_msg() calls waiting for their answers.
    sync_wait *waits;
    // send_msg_async() calls: waiting for their answers, found by seq in
    // an open-addressed table; answered, waiting for their callbacks.
    pending_ack **async_slots;
    int n_async;
    pending_ack *done_head, *done_tail;
    // Posts and broadcasts whose verdict has not come yet, oldest first, in
    // a ring, and their bytes; how many may be; failures since settled.
    in_flight *flight; // flight_depth of them

    int flight_head, n_flight, flight_depth;
    size_t flight_bytes;
    int settle_failures;
    // The latest failed verdicts: destination, kind, errno, and a serial.
    struct {
        rpc_addr_t to;
        uint16_t type;
        int err;
        unsigned serial;
    } failed[RECENT_FAILURES];
    unsigned fail_serial;
    // Sends received whose answers are owed, by token (filter()'s seq): a
    // ring of owed_cap over the tokens [owed_low, owed_next).
    owed_reply *owed;
    uint32_t owed_cap, owed_low, owed_next;
    // Frames gathered to be written together (module_gather.cpp).
    char *gather;
    size_t gather_len;
    bool to_flush;
    unsigned wrote_turn; // the turn in which it last wrote a frame
    zq_mod_priv *flush_next;
    // on_tick(): its timer and interval (0: none).
    evl_timer tick;
    int tick_ms;
    // Latest posts waiting for room, oldest first (module_backpressure.cpp).
    parked_post *parked;
    int n_parked;
    zq_mod_priv *next_priv; // every module's state
    rejoin_state rejoin;
    bool watching; // told who joins and leaves (zq_bus_watch), renewed on rejoining
};

// ---- settings ----

// Each setting is read once; a value the library cannot take is said once
// and its default taken (timeout_setting.cpp).
// The wait for answers: ZQBUS_TIMEOUT_MS, else 3 seconds.
int default_timeout_ms(void);
// on_tick()'s interval: ZQBUS_TICK_MS, else 1000; 0 none.
int default_tick_ms(void);
// Reads both now, so that a wrong one is said before anything goes out.
void read_settings(void);

// "module 81 (PLYM)" or "a monitor", for the lines about this module.
const char *self_label(const zq_mod_priv *p);

// Sets errno to err and returns -1.
int fail_with(int err);
// errno for a bus_status.
int status_errno(int status);

// ---- the status of a send (send_status.cpp) ----

// The calling thread's last send ended with status: the receiver's, the
// router's verdict, or ZQBUS_STATUS_NONE (zq_bus_last_status()).
void note_send_status(int status);

// ---- how a send ended (send_outcome.cpp) ----

// Each says the line for request (its request_label) and returns the errno.
// The router's failed verdict on a send to `to` that waited timeout_ms
// (text, len: the router's words, if any).
int send_verdict_failed(const char *request, rpc_addr_t to, int status, const char *text,
                        size_t len, int timeout_ms);
// No answer and no word from the router by the deadline and the grace after it.
int send_unanswered(const char *request, int timeout_ms);
// The receiver's answer carried more than ZQBUS_REPLY_MAX bytes (S6).
int reply_too_large(const char *request);

// ---- frames out (module_wire.cpp) ----

// Takes the module's right to write (waiting while another thread writes,
// at most the time *left): 0, or -1 (ETIMEDOUT; ENOTCONN off the bus).
[[nodiscard]] int begin_write(zq_mod_priv *p, struct timeval *left);
// Writes one frame with its payload, outside the lock, waiting for room at
// most for the time *left (and taking off what it waited), and gives the
// right to write back. 0, or -1 when it could not go out whole: then the
// failure has been said, as the join's, the request's or the
// acknowledgement's (a refusal waiting to be read while joining is said
// instead), and the connection is ended (lose_bus), since part of the
// frame may have gone out. errno says why. Every frame goes through here.
[[nodiscard]] int write_frame(zq_mod_priv *p, bus_frame *f, const char *data, int len,
                              struct timeval *left);
// Says why f could not be written (errno err), as its kind fails.
void say_send_failure(zq_mod_priv *p, const bus_frame *f, int err);
// begin_write and write_frame together.
[[nodiscard]] int send_frame(zq_mod_priv *p, bus_frame *f, const char *data, int len,
                             struct timeval *left);

// ---- frames written together (module_gather.cpp) ----

// A turn of the loop begins (1) or ends (-1) on its thread.
void gather_turn(int delta);
// Whether a frame of size bytes may be kept to be written with the
// module's next frames (else it is written now), and keeps it.
bool may_gather(zq_mod_priv *p, size_t size);
void gather(zq_mod_priv *p, bus_frame *f, const char *data, int len);
// With the right to write held: writes what p has gathered. 0, or -1 (the
// connection is ended, errno says why).
[[nodiscard]] int write_gathered(zq_mod_priv *p, struct timeval *left);
// p has written a frame now.
void note_written(zq_mod_priv *p);
// Writes every module's gathered frames.
void flush_gathered(void);
// Writes p's and lets go of its buffer (the module leaves).
void forget_gathered(zq_mod_priv *p);

// ---- frames in (module_wire.cpp) ----

// Reads what the connection has, up to the inbox's bound, and handles it.
// Called by the loop when the connection can be read, and by waits.
void on_readable(evl_fd *w, unsigned events);
// Handles the frames already read. -1 when the stream is corrupt.
[[nodiscard]] int handle_buffered(zq_mod_priv *p);
// Whether the inbox is at its bound; starts or stops reading to match.
bool inbox_full(const zq_mod_priv *p);
void match_reading(zq_mod_priv *p);
// Reads what the connection has into p->rd, no more than the inbox's
// bound leaves room for: as bus_reader_fill.
[[nodiscard]] int fill_inbox(zq_mod_priv *p);

// ---- waiting (module_wait.cpp) ----

enum wait_result {
    WAIT_DONE,      // done(p) holds
    WAIT_TIMED_OUT, // the time ran out first
    WAIT_BROKEN,    // the connection ended (p->corrupt: the router sent a malformed frame)
    WAIT_REFUSED,   // the router refused the module (said already)
};

// Reads and handles frames of every module of the process until done(p)
// holds or the time *left is used up (with none left it still takes what
// has arrived). On a thread that may, it runs the other modules' filter()
// meanwhile. With p's inbox at its bound it reads no more of p's: the
// answer waited for cannot be told from the messages in front of it.
[[nodiscard]] wait_result wait_until(zq_mod_priv *p, struct timeval *left,
                                     bool (*done)(const zq_mod_priv *p));

// ---- the loop (module_loop.cpp) ----

// The end of a module's connection is said, and on_release() runs.
void after_loss(zq_mod_priv *p);

// p has work for the loop: messages for filter(), answered async sends.
void mark_ready(zq_mod_priv *p);
// Runs the loop's work for modules other than those waiting: on_run,
// batches of filter(), callbacks. 1 when something ran. Releases the lock
// around the module's code.
int run_work(int only_others);
// A timer was set on a thread that is not waiting in the loop: the loop
// may have to wake sooner.
void timers_changed(void);
// Arms on_tick() for p, when the loop has started waiting.
void arm_tick(zq_mod_priv *p);

// ---- the inbox (module_inbox.cpp) ----

void queue_message(zq_mod_priv *p, const bus_frame *f, const char *payload);
// One batch of at most rx_depth filter() calls, between on_prepare() and
// on_finished(). 1 when a message was taken.
int run_batch(zq_mod_priv *p);
void drop_inbox(zq_mod_priv *p);

// ---- replies (module_reply.cpp) ----

// Whether the deadline a received send carries has passed, on the bus's
// clock (a send without one has not expired).
bool send_expired(const bus_frame *f);
// A send arrived: its token for filter(), the answer owed. 0 when none
// can be kept (the send is then answered at once with filter()'s status).
int owe_reply(zq_mod_priv *p, const bus_frame *f);
// filter() returned r for the send of token: answers it unless it was
// answered already or r is ZQ_FILTER_NO_ACK.
void answer_after_filter(zq_mod_priv *p, const bus_frame *f, int token, int r);
void drop_owed(zq_mod_priv *p);

// ---- async sends (module_async.cpp) ----

// Whether another async send may wait for its answer.
bool async_room(const zq_mod_priv *p);
// Notes an async send about to be written. 0, or -1 out of memory.
[[nodiscard]] int async_add(zq_mod_priv *p, uint32_t seq, rpc_addr_t to, uint32_t msg,
                            int (*cb)(rpc_ack_param_set_t), void *user, int timeout_ms);
// The answer of async send seq, if one waits: its callback is queued.
// from 0: the router's verdict; else the receiver (only the destination
// counts). 1 when it was one.
int async_answer(zq_mod_priv *p, uint32_t seq, rpc_addr_t from, int status, int err,
                 const char *reply, int reply_len);
// The receiver's answer f to an async send, if one waits for it from
// f->from: its callback is queued (a reply over ZQBUS_REPLY_MAX is said
// and fails it, EMSGSIZE).
void async_acked(zq_mod_priv *p, const bus_frame *f, const char *payload);
// The router's failed verdict f on an async send, if one waits: said, and
// its callback queued with the verdict's errno.
void async_verdict(zq_mod_priv *p, const bus_frame *f, const char *payload);
// Every waiting one fails with err.
void async_fail_all(zq_mod_priv *p, int err);
// Those whose wait and grace ended by now fail (ETIME, said), as their
// timers would.
void async_expire(zq_mod_priv *p, uint64_t now);
// When the last of the waiting ones stops waiting (0 with none).
uint64_t async_last_due(const zq_mod_priv *p);
// The async send seq is dropped without its callback.
void async_forget(zq_mod_priv *p, uint32_t seq);
// Runs the callbacks of the answered ones (lock released around each).
int run_callbacks(zq_mod_priv *p);
void drop_async(zq_mod_priv *p);

// ---- the connection's end ----

// The module leaves: closes the connection and drops what waited on it.
void leave_bus(zq_mod_priv *p);
// The connection ended under the module. It is closed at once; messages
// already read still reach filter(), and then, from the loop, the loss is
// said (unless said is set: the caller has said it), waiting
// send_msg_async() calls fail, and the module's on_release() runs.
void lose_bus(zq_mod_priv *p, bool said);
// "lost the connection to the bus router at PATH", or what was wrong with
// its stream.
const char *loss_text(const zq_mod_priv *p);
// Says the module's join failed, and why: "cannot join the bus at PATH as
// module 70: WHY" (WHY at most len bytes), and the run's status is 2.
void join_failed(const zq_mod_priv *p, const char *why, int len = -1);
// Why the connection ended while the module was joining.
const char *join_cut_text(const zq_mod_priv *p);
// Says the join failed for want of an answer within ms.
void join_unanswered(const zq_mod_priv *p, int ms);

// ---- posts and broadcasts on their way (module_flight.cpp) ----

// Whether a frame of need bytes may go now beside those on their way.
bool flight_fits(const zq_mod_priv *p, int need);
// Notes a post or broadcast about to be written; flight_fits holds.
void flight_add(zq_mod_priv *p, const bus_frame *f, int timeout_ms);
// The router's verdict on seq, if it is one of them: a failure is said
// (status 2 for the run) and counted.
int flight_verdict(zq_mod_priv *p, uint32_t seq, int status, const char *text, size_t len);
// The router's verdict on a run: every one up to seq without a verdict of
// its own was delivered.
void flight_run(zq_mod_priv *p, uint32_t seq);
// Waits for room for a frame of need bytes to `to` of kind type (need -1:
// until none is on its way); the oldest that gets no verdict within its
// wait is said to have failed. 0; -1 with errno when the connection was
// lost, or when room was needed and one to the same destination failed
// meanwhile.
int flight_wait(zq_mod_priv *p, int need, int type, rpc_addr_t to);
// The connection ended: the ones on their way failed. Says so for the
// oldest unless said is set; returns whether anything was said.
bool flight_lost(zq_mod_priv *p, bool said);

// ---- how a post waits for room (module.cpp, module_backpressure.cpp) ----

enum post_mode {
    POST_WAIT,   // waits for room among those on their way
    POST_NOWAIT, // fails at once with EAGAIN instead, nothing said
    POST_LATEST, // kept by the library instead, to be written when room comes
};
// Writes a post or broadcast once there is room; its verdict comes later.
int post_now(zq_mod_priv *p, bus_frame *f, const char *data, int len);
// As post_now, or without room at once, as mode says.
int post(zq_mod_priv *p, bus_frame *f, const char *data, int len, post_mode mode);
// A post to `to` made through the module's ctx, checked as post_msg() checks
// one; takes the lock.
int post_via(zq_mod_priv *p, rpc_addr_t to, unsigned msg, unsigned mask, char *data, int len,
             post_mode mode);
// Keeps a latest post f that has no room now (unpark() has taken an earlier
// one of the same reading out). 0, or -1 when no more may be kept, or
// memory is short: then it waits as any post does.
int park(zq_mod_priv *p, bus_frame *f, const char *data, int len);
// Drops the kept post to f's destination with f's message id, if any: f
// takes its place.
void unpark(zq_mod_priv *p, const bus_frame *f);
// Writes the kept posts, oldest first: those that fit now (wait false), or
// every one, waiting for room (wait true). 0, or -1 when the connection
// was lost (errno set).
int write_parked(zq_mod_priv *p, bool wait);
// The module leaves the bus, or its state goes: its kept posts go with it.
// How many there were.
int drop_parked(zq_mod_priv *p);

// ---- rejoining by itself (module_rejoin.cpp) ----

// The connection ended under a module that had joined: with rejoining on,
// says the loss (not as a failure) and starts trying; true then.
bool rejoin_after_loss(zq_mod_priv *p);
// A try's connection failed or was refused: closed quietly, and the next
// try is timed. True when p was trying.
bool rejoin_try_failed(zq_mod_priv *p);
// The router welcomed a try: the return is said and on_run() is deferred.
void rejoin_welcomed(zq_mod_priv *p);
// The module stops rejoining (it leaves, or is deleted): true when it was
// away.
bool rejoin_stop(zq_mod_priv *p);
// At the process's end: a module still away is said, and the status is 2.
void rejoin_at_end(void);

// A zeroed state for a new module, or null when memory is short.
zq_mod_priv *new_priv(void);
// The first of every module's state, linked through next_priv.
zq_mod_priv *all_modules(void);
// Frees the state of a deleted module once nothing refers to it.
void release_if_orphan(zq_mod_priv *p);
