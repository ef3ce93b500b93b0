// What the host bus offers beyond the platform interface, and how its
// library works where the interface leaves it open. What every outcome
// promises is the bus's contract: docs/bus.md.
//
// ---- Settings (environment, read when the first module is created) ----
//
//   ZQBUS_SOCKET      the router's socket (else $XDG_RUNTIME_DIR/zqbus.sock,
//                     else /tmp/zqbus-<uid>/bus.sock)
//   ZQBUS_TIMEOUT_MS  the wait of a request whose own timeout is 0 (every
//                     post and broadcast; send_msg and send_msg_async given
//                     0): 1 to 3600000, default 3000
//   ZQBUS_LOG         the library's lines on standard error: 0 none (not
//                     even failures: they still set errno and the status),
//                     1 failures (default), 2 warnings, 3 information,
//                     4 every frame
//   ZQBUS_TICK_MS     how often on_tick() runs: 1 to 3600000, default 1000;
//                     0 never (zq_bus_set_tick() sets it per module)
//
// One rule for them all: a value the library cannot take is said once, in
// one line ("ZQBUS_TICK_MS is 'abc', not a number of milliseconds from 0 to
// 3600000: taken as 1000"), and the default is taken; it never keeps a
// module off the bus, nor changes the run's status. (ZQBUS_SOCKET names the
// router, and has no stand-in: a path no router listens on is create()'s
// ENOENT or ECONNREFUSED, below.)
//
// ---- The constructor's values ----
//
// router_id: the router's module id (51), which no module may take.
// rx_depth: how many messages filter() gets in one turn of the loop before
// the library reads its connection again (1 to 1024; others are taken as
// the nearest, said as a warning). A module that reads between batches
// keeps its producers going at its pace, however slow each filter() is.
// tx_depth: how many posts and broadcasts may be on their way at once,
// waiting for the router's verdict (1 to 256, the nearest taken likewise;
// at most 64 KiB of them, a larger one goes alone). Within a turn of the
// loop, a single-threaded program's posts, broadcasts, async sends and
// acknowledgements behind the first are gathered and written together:
// before the module or the loop waits, before the turn ends, and when
// 64 KiB are gathered (so a hook that posts and then sleeps holds them until
// it returns: a module that waits between messages waits in the loop,
// on_tick() say, or in the library). flags, reserved: 0.
//
// ---- Limits ----
//
// A message's payload is at most ZQBUS_PAYLOAD_MAX bytes; a reply's at most
// ZQBUS_REPLY_MAX. A module has at most ZQBUS_ASYNC_MAX send_msg_async()
// calls waiting for their answers; the next call waits for room, as a post
// does. A module holds at most 1 MiB, and at most 2 x rx_depth, of received
// messages that filter() has not had yet (always one, whatever its size;
// while one of its own calls waits for the bus, only the 1 MiB); beyond that
// it reads no more until filter() takes some, so the router holds the
// senders at the module's pace (docs/bus.md, F2).
//
// ---- Results ----
//
// Every call that fails returns -1 and sets errno: EINVAL bad arguments (a
// payload over the limit, an id no module may take), ENOTCONN the module is
// not on the bus, EHOSTUNREACH no module with that id, ETIMEDOUT not in time
// and not handed over (no room, expired, a join unanswered), ETIME a send
// handed over and not answered by its deadline, or with no word from the
// router by then and BUS_VERDICT_GRACE_MS (250 ms) more: it may have been
// carried out, EMSGSIZE an answer over ZQBUS_REPLY_MAX, EREMOTEIO the
// receiver answered a send with a negative status, EADDRINUSE the id is
// taken, ECONNREFUSED the router turned the module away for another reason,
// ECONNRESET the connection to the router ended, or a send's receiver left
// before answering (it may have been carried out), ENOMEM out of memory.
// create() sets EINVAL (an id no module may take), EISCONN (the module is
// on the bus already), ENOENT (no router's socket at the path: none
// started), ECONNREFUSED (a socket nobody listens on: the router ended),
// EACCES (the socket is another user's router's, or no path can be made
// for it: $XDG_RUNTIME_DIR or /tmp/zqbus-<uid> unusable, or the path too
// long), ETIMEDOUT (the router took no new connection within
// ZQBUS_TIMEOUT_MS, or the request to join could not be written in it),
// ECONNRESET (the connection ended before the request to join went out),
// ECANCELED (on_init() did not return 0), or what socket(2) and connect(2)
// say otherwise (EMFILE, ENOTDIR, ...). Each is said in one line.
// The failure is also said in one line on standard error (unless ZQBUS_LOG
// is 0) and makes the process's status 2 at zq_module::terminate(). Which
// failures leave a send possibly carried out: docs/bus.md, "Sends".
//
// ---- Posts and broadcasts ----
//
// post_msg() and broadcast_msg() return 0 once the message is written; the
// router's verdict (taken into the receiver's queue, or into every other
// module's) comes later. A failed verdict is said when it comes, counted
// for zq_bus_settle(), and makes later posts to the same destination that
// had to wait for room meanwhile fail at once (EHOSTUNREACH or ETIMEDOUT),
// never another destination's. destroy(), the destructor and terminate()
// wait for every verdict first: a router that says nothing for a whole
// wait fails every one written before that wait, so it holds them one
// wait, not one per post.
//
// ---- How a process ends ----
//
// Every way out ends the process within a bound, whatever holds the module
// object (a global or static object, the heap, a buffer it was constructed
// in): zq_module::terminate(), exit(), a return from main(), a signal's
// default action, zq_event_schedule() once the router is lost. Ending waits
// only for what is on its way (a join's answer, posts' and broadcasts'
// verdicts): at most ZQBUS_TIMEOUT_MS for a join's answer and as long
// again for the verdicts, for each module still on the bus, however the
// router behaves; at once for one whose router is gone. From the moment terminate() starts, a call
// of another thread into the library waits for the end; the destructors of
// global and static modules that exit() runs are not held up.
//
// ---- Sends and replies ----
//
// A send is answered by its receiver with a status and up to
// ZQBUS_REPLY_MAX bytes. filter() answers at once by returning the status:
// 0 or more acknowledges (the sender's send_msg() returns 0), a negative
// value refuses (the sender's call returns -1, errno EREMOTEIO). Returning
// ZQ_FILTER_NO_ACK leaves the send unanswered for zq_bus_reply(), in
// filter() or later, from any thread; when filter() has answered with
// zq_bus_reply(), its return value is not looked at. send_msg()'s ack and
// ack_len: *ack_len is the room at ack on the way in and, on the way out,
// the reply's length; a reply longer than the room is cut to it (so
// *ack_len larger than the room says it was cut). ack or ack_len may be
// null. A send_msg_async() callback's status is the receiver's status, or
// -1 when the send failed (errno says why, as for send_msg(), and the
// failure is said); zq_bus_ack_data() gives its reply. A send reaches
// filter() only before its sender's deadline, and is answered only before
// it: filter()'s later return is not written. buslisten acknowledges every
// send with status 0 and no reply.
//
// ---- The loop, hooks and threads ----
//
// Hooks, filter() and send_msg_async() callbacks run on the thread that
// turns the loop (zq_event_schedule() or zq_event_turn()); one thread turns
// it at a time, another that calls meanwhile waits for its turn. Until a
// thread has turned it, a thread that waits in the library (below) runs
// them. on_init() runs in create(); on_run(ctx) once, at the first turn
// after create(); filter() at most rx_depth times per turn, between
// on_prepare() before and on_finished() after each such batch; on_tick(ctx)
// every ZQBUS_TICK_MS while the module is on the bus (the first one an
// interval after the loop first waits); on_release() when the module
// leaves (destroy(), or its connection ended: then after every message read
// before the end has been through filter()).
//
// post_msg(), broadcast_msg(), send_msg(), send_msg_async(), zq_bus_settle(),
// zq_bus_reply() and zq_bus_joined() may be called from any thread, several
// at once through one module: each message is written whole, and the
// messages one thread sends to one destination arrive in the order sent.
// create(), destroy() and deleting a module belong to the loop's thread
// while no other thread sends through that module.
//
// While a call waits for the bus (send_msg(), a post or send_msg_async()
// waiting for room, zq_bus_settle(), zq_bus_joined()) on the loop's thread,
// the process's other modules are served: their messages go through their
// filter(), so two modules of one process can send to each other. The
// waiting module's own filter() is not called until its call returns.
#pragma once

#include <stdint.h>

enum : int {
    ZQBUS_PAYLOAD_MAX = 1 << 20, // bytes of a message's payload
    ZQBUS_REPLY_MAX = 16384,     // bytes of a send's reply
    ZQBUS_ASYNC_MAX = 1024,      // send_msg_async() calls of a module waiting for their answers
};

// create(ZQBUS_MONITOR, nullptr) attaches the module as a monitor: it gets no
// id, sends nothing, and its filter() sees a copy of every message the router
// routes (sends, posts and broadcasts), none of which it acknowledges, and of
// every acknowledgement of a send (ZQBUS_FLAG_ACK).
enum : unsigned { ZQBUS_MONITOR = 0xFFFFFFFEu };

// The flag a monitor's filter() gets for a receiver's acknowledgement of a
// send: from is the receiver that acknowledged, to the send's sender,
// msg->id and msg->seq (and seq) the send's, the status in msg->mask, the
// reply's bytes as the payload. A module on the bus never gets it.
// ZQ_RPC_FLAG_E's values take two bits, so this one is a value of that type
// too.
enum : int { ZQBUS_FLAG_ACK = 3 };

// create() returns once the module's request to join is on its way, so a
// program's first message travels with it; it returns -1 at once (EINVAL)
// for an id no module may take (0, -1, the router's). The router's answer is
// read with the first reply, the first turn of the loop, or here: a module
// that needs to know it has joined waits here, with the ctx its hooks get:
// 0 joined; -1 not (errno EADDRINUSE the id is taken, ECONNREFUSED turned
// away, ETIMEDOUT no answer; the reason is said, the process's status is 2
// and the module is off the bus). terminate() waits for the answer of a
// module still joining, so a refused join never ends with status 0.
int zq_bus_joined(void *ctx);

// Waits until everything the module has on its way is answered: the
// verdicts of its posts and broadcasts, the answers of its send_msg_async()
// calls (whose callbacks then run from the loop). Returns how many posts and
// broadcasts failed since the last call (0: every one was delivered), or -1
// with errno ENOTCONN when the module is not on the bus (the connection was
// lost: what was on its way has failed). destroy() settles too, and runs
// the callbacks of every async send before it returns, those answered and
// those its leaving fails (ENOTCONN): none is left for a loop that no
// longer serves the module.
int zq_bus_settle(void *ctx);

// Answers the send that filter() got as (conn, seq) with status and len
// bytes of data (at most ZQBUS_REPLY_MAX), once: 0, or -1 (errno ETIME: its
// sender's deadline has passed, and nothing is written; ENOENT: no such send
// is waiting for an answer, it was answered already; EINVAL: len out of
// range; ENOTCONN: off the bus).
int zq_bus_reply(void *conn, int seq, int status, const void *data, int len);

// The status of this thread's last send: the receiver's (send_msg()
// returned 0, or -1 with errno EREMOTEIO; an answer over ZQBUS_REPLY_MAX,
// EMSGSIZE, gives ZQBUS_TOO_LARGE), or the router's verdict when the router
// answered in its stead (errno EHOSTUNREACH, ETIMEDOUT, ETIME, ECONNRESET:
// one of the ZQBUS_ verdicts below), or ZQBUS_STATUS_NONE when nobody
// answered (the call was refused before it went, the connection ended, no
// word came by the deadline and the grace). In a send_msg_async() callback,
// the same for that send. Each thread has its own; errno says which kind it
// is, as it says why the call failed.
int zq_bus_last_status(void);

// The router's verdicts on a send it answered itself, as
// zq_bus_last_status() gives them: what each means is in docs/bus.md,
// "Sends".
enum : int {
    ZQBUS_NO_MODULE = 1,  // no module with that id; not carried out
    ZQBUS_TOO_LARGE = 2,  // a payload, or the receiver's reply, over its limit
    ZQBUS_OVERLOADED = 3, // the receiver made no room in time; not carried out
    ZQBUS_EXPIRED = 4,    // its deadline passed before it was handed over; not carried out
    ZQBUS_LATE = 5,       // handed over and not answered by its deadline
    ZQBUS_LEFT = 6,       // handed over, and its receiver left before answering
    ZQBUS_STATUS_NONE = -2147483647 - 1, // nobody answered: INT_MIN
};

// In a send_msg_async() callback, the reply's bytes: their address (null
// when there are none) and *len their length; outside a callback, null and 0.
const void *zq_bus_ack_data(int *len);

// The latest failure the library has said (the line's text, without the
// program's name), copied to out (at most size bytes, ended by a zero), and
// how many failures it has said so far: a program that passes reasons on
// compares the count before and after a call. Any thread.
unsigned zq_bus_last_failure(char *out, int size);

// ---- Backpressure (docs/bus.md, P4) ----
//
// Both post as post_msg() does, through the module whose ctx its hooks get,
// and return 0 once the post is written (or kept, below); failures as
// post_msg()'s, and these:
//
// zq_bus_post_nowait(): when the post would wait for room among those on
// their way (tx_depth of them, at most 64 KiB; the router holds a module's
// posts while their receiver's queue is full), returns -1 at once with errno
// EAGAIN: nothing is said and the process's status stays as it was.
//
// zq_bus_post_latest(): a post of which only the latest matters (a reading).
// It takes the place of this module's earlier latest post to the same
// destination with the same message id that the receiver has not been
// handed yet: in the router's queue for the receiver, held by the router
// for room, or in the receiver's library before filter(). So a reader that
// falls behind gets the newest reading, never a backlog. It never waits for
// room while an earlier one may be replaced: without room the library keeps
// it (one per destination and message id, 16 at most; past that it waits
// as a post does) and writes it when room comes, from the loop, before the
// module's next post, or before the module leaves. A replaced post is not a
// failure: nothing is said, zq_bus_settle() does not count it.
//
// zq_bus_backlog(): how many of the module's posts and broadcasts for `to`
// wait: written and without the router's verdict yet (the router holds them
// for room, or has not read them), or kept by zq_bus_post_latest(). A
// receiver that stops reading makes it grow to tx_depth, once its queue at
// the router is full; a delivered post is the receiver's and is not
// counted. -1 with errno EINVAL (ctx null), ENOTCONN (off the bus).
int zq_bus_post_nowait(void *ctx, int32_t to, unsigned msg, unsigned mask, char *data, int len);
int zq_bus_post_latest(void *ctx, int32_t to, unsigned msg, unsigned mask, char *data, int len);
int zq_bus_backlog(void *ctx, int32_t to);

// Sets how often the module's on_tick() runs, in milliseconds (0: never);
// the next runs interval_ms from now. 0, or -1 (EINVAL).
int zq_bus_set_tick(void *ctx, int interval_ms);

// For a program with an event loop of its own: a descriptor it polls for
// reading beside its own; readable when zq_event_turn(0) has work (a
// message, a hook, a timer that is due). -1 with errno when it cannot be
// made.
int zq_bus_fd(void);

// One turn of the loop: runs what is due (hooks, a batch of filter() calls
// for each module with messages, timers, send_msg_async() callbacks), or
// else waits at most timeout_ms (-1: no limit; 0: never waits) for
// something to do and does it. 1 something was done, 0 the time ran out,
// -1 nothing is left to wait for (no module on the bus, no timer; errno
// ENOTCONN), at once. The library ends the process only in
// zq_module::terminate(); zq_event_schedule(), the platform's own loop for
// programs that turn it forever, calls that when nothing is left.
int zq_event_turn(int timeout_ms);

// ---- Rejoining by itself ----
//
// With on set, a module that loses the router (it ended, restarted, or
// disconnected the module) joins again by itself: the loss is said once on
// standard error ("...; joining again") and on_release() runs; then the
// library tries again and again, waiting between tries 20 ms at first,
// twice as long after each failed try, at most 250 ms, each wait taken at
// random between its half and its whole, so that modules that lost the
// same router do not come back all at once. The tries are not said. Once
// back, the return is said once ("... joined the bus again after N ms"),
// the module watches again if it watched (zq_bus_watch), and on_run()
// runs again. While it is away its requests (post_msg, send_msg, ...) fail
// at once with ENOTCONN, quietly, on_tick() does not run, and the loop
// keeps turning: zq_event_schedule() does not end the process. Posts
// whose verdicts had not come when the router was lost failed, and are
// said as without it. The loss does not make the process's status 2; a
// module still away when the process ends (terminate(), or rejoining
// turned off while away) does. destroy() while away stops the tries and
// returns 0. Monitors rejoin the same way. Off (0) by default; 0, or -1
// (EINVAL: ctx is null).
int zq_bus_set_rejoin(void *ctx, int on);

// ---- Presence: who joins and leaves, who is on the bus ----
//
// The router's notices: a post from the router (from its id, router_id)
// with message id ZQBUS_MSG_PRESENCE and a zq_bus_presence as payload,
// through filter() as any post. Message ids 0x7A500000 to 0x7A5000FF are
// the router's own.
enum : unsigned {
    ZQBUS_MSG_PRESENCE = 0x7A500001u, // a notice to a watching module
    ZQBUS_MSG_WATCH = 0x7A500002u,    // to the router: watch (mask 1) or not (0)
    ZQBUS_MSG_MEMBERS = 0x7A500003u,  // to the router: who is on the bus
};
struct zq_bus_presence {
    int32_t id;    // the module the notice is about
    int32_t event; // one of the ZQBUS_PRESENCE_ values
};
enum : int32_t {
    ZQBUS_PRESENCE_JOINED = 1,  // id joined the bus
    ZQBUS_PRESENCE_LEFT = 2,    // id left it (ended, crashed, or disconnected by the router)
    ZQBUS_PRESENCE_PRESENT = 3, // id was on the bus when the watch began
    ZQBUS_PRESENCE_CUT = 4,     // the watch has ended: the module fell too far behind (id its own)
};

// Starts (on 1) or stops (0) telling the module who joins and leaves. Once
// started, its filter() gets first a PRESENT notice for each other module
// on the bus, then a JOINED or LEFT notice for each change, in the order
// the router saw them: a module that leaves and one that takes its id at
// once are a LEFT and then a JOINED. A watcher that falls 64 KiB of notices
// behind its queue's bound gets a CUT notice and no more until it watches
// again (the router never waits for a watcher). At most 64 modules watch at
// once. Waits for the router's answer: 0; -1 with errno EUSERS (64 watch
// already), ENOBUFS (its queue cannot take the PRESENT notices now),
// EINVAL (ctx null, or a monitor), or as send_msg() (ENOTCONN off the bus,
// EHOSTUNREACH a router that does not tell), said. Any thread, as send_msg().
int zq_bus_watch(void *ctx, int on);

// Who is on the bus now, as the router answers: up to max module ids into
// ids, in increasing order, and returns how many modules are on the bus
// (more than max, or than the 4095 one answer holds: the rest were left
// out). -1 with errno as zq_bus_watch(). A program without a module object
// asks the same with a send of ZQBUS_MSG_MEMBERS to the router: its reply
// is an int32_t count, then the ids.
int zq_bus_members(void *ctx, int *ids, int max);

// The library reads the time through the program it is loaded into, as the
// device's library does: every program defines get_tick_count (the project's
// programs take it from the utility library), and the linker exports it to
// the library. Milliseconds of a monotonic clock; with refresh 0 a reading
// a moment old will do.
extern "C" uint64_t get_tick_count(int refresh);
