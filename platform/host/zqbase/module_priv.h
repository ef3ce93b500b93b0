// A module's side of the bus: its connection to the router and what waits
// on it. Shared by the module's interface (module.cpp) and its traffic
// (module_wire.cpp).
#pragma once

#include "bus_frame.h"
#include "event_loop.h"
#include "zq_module.h"

#include <stdint.h>
#include <sys/time.h>
#include <sys/un.h>

// A module holds at most this much of the messages it has read and
// filter() has not taken yet, each counted with its header (8 MiB: eight of
// the largest; a little more with what one read brings). At the bound it
// reads no more from its connection until filter() has taken some: the
// router holds the senders meanwhile, so a module that is busy, or waiting
// in send_msg(), does not grow with what is sent to it.
enum { INBOX_BYTES = 8 * 1024 * 1024 };

// A received message waiting for filter().
struct inbox_item {
    bus_frame f;
    inbox_item *next;
    char *data;
};

// A send_msg_async() waiting for its acknowledgement.
struct pending_ack {
    zq_mod_priv *owner;
    uint32_t seq;
    int (*cb)(rpc_ack_param_set_t);
    void *user;
    rpc_addr_t to;
    uint32_t msg;
    evl_timer timer;
    pending_ack *next;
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

// The most posts and broadcasts a module has on their way at once; the
// constructor's tx_depth chooses a number up to this.
enum { MAX_IN_FLIGHT = 64 };

enum join_state {
    JOIN_NONE,    // not connected
    JOIN_WAITING, // asked to join, the router has not answered yet
    JOIN_DONE,    // on the bus
    JOIN_REFUSED, // the router said no (the reason is printed)
};

struct zq_mod_priv {
    zq_mod_base *self;
    unsigned router_id;
    int fd;
    rpc_addr_t id;
    int monitor;
    int join; // join_state
    uint32_t seq;
    bus_reader rd;
    evl_fd watch;
    inbox_item *in_head, *in_tail;
    size_t in_bytes; // the inbox's bytes, headers included
    // Hooks the event loop still owes this module; the module object may
    // be deleted before they run, so its state is freed after the last one.
    int drain_pending, run_pending, draining, loss_pending;
    // The connection ended under the module: the join state it had then,
    // whether that has been said, and whether the router's stream was corrupt.
    int lost_join, loss_said, corrupt;
    pending_ack *acks;
    char path[sizeof(((sockaddr_un *)0)->sun_path)];
    // The synchronous request waiting for its answer: its sequence number
    // and destination (only the destination acknowledges a send), whether
    // the answer came, the bus_status it carried and the router's reason.
    uint32_t wait_seq;
    rpc_addr_t wait_to;
    int wait_done, wait_status;
    char wait_text[128];
    // Posts and broadcasts whose verdict has not come yet, oldest first, in
    // a ring, and their bytes; how many may be; failures said of them so far.
    in_flight flight[MAX_IN_FLIGHT];
    int flight_head, n_flight, flight_depth, flight_need, flight_failures;
    size_t flight_bytes;
    zq_mod_priv *next_priv; // every module's state, for terminate()
};

// The wait for answers: ZQBUS_TIMEOUT_MS, else 3 seconds.
int default_timeout_ms(void);
// 0 when ZQBUS_TIMEOUT_MS is unset, empty or a usable number of
// milliseconds; else -1, said, with the run's status 2.
int check_timeout_setting(void);

// "module 81 (PLYM)" or "a monitor", for the lines about this module.
const char *self_label(const zq_mod_priv *p);

// Writes one frame with its payload, waiting for room at most for the time
// *left (and taking off what it waited). 0, or -1 when it could not go out
// whole: then the failure has been said, as the join's, the request's or
// the acknowledgement's (a refusal waiting to be read while joining is
// said instead), and the connection is ended (lose_bus), since part of the
// frame may have gone out. Every frame a module writes goes through here.
int send_frame(zq_mod_priv *p, bus_frame *f, const char *data, int len, struct timeval *left);

// Called by the event loop when the connection has something to read.
void on_readable(evl_fd *w, unsigned events);

// Reads and handles frames until done(p) holds or the time *left is used up
// (with none left it still takes what has arrived). With the inbox at its
// bound it reads no more and waits out the time left: the answer waited
// for cannot be told from the messages in front of it.
// 1 done, 0 timed out, -1 the connection broke (p->corrupt: the router sent
// a malformed frame), -2 the router refused the module (said already).
int wait_until(zq_mod_priv *p, struct timeval *left, int (*done)(const zq_mod_priv *p));

// Calls back the send_msg_async() of seq, if one waits, with status; an
// acknowledgement (status 0) counts only when it comes from the destination.
void finish_async(zq_mod_priv *p, uint32_t seq, rpc_addr_t from, int status);

// The module leaves: closes the connection and drops what waited on it.
void leave_bus(zq_mod_priv *p);

// The connection ended under the module. It is closed at once; messages
// already read still reach filter(), and then, from the event loop, the
// loss is said (unless said is set: the caller has said it), waiting
// send_msg_async() calls fail, and the module's on_release() runs.
void lose_bus(zq_mod_priv *p, int said);

// "lost the connection to the bus router at PATH", or what was wrong with
// its stream.
const char *loss_text(const zq_mod_priv *p);

// Says the module's join failed, and why: "cannot join the bus at PATH as
// module 70: WHY" (WHY at most len bytes), and the run's status is 2.
void join_failed(const zq_mod_priv *p, const char *why, int len = -1);
// Why the connection ended while the module was joining: what its router
// sent was malformed, or it hung up.
const char *join_cut_text(const zq_mod_priv *p);
// Says the join failed for want of an answer within ms.
void join_unanswered(const zq_mod_priv *p, int ms);

// ---- posts and broadcasts on their way (module_flight.cpp) ----

// Notes a post or broadcast just written.
void flight_add(zq_mod_priv *p, const bus_frame *f, int timeout_ms);
// The router's verdict on seq, if it is one of them: a failure is said
// (status 2 for the run).
int flight_verdict(zq_mod_priv *p, uint32_t seq, int status, const char *text, size_t len);
// Waits for room for a frame of need bytes (need -1: until none is on its
// way); the oldest that gets no verdict within its wait is said to have
// failed. 0; -1 when the connection
// was lost, or when room was needed and one failed meanwhile.
int flight_wait(zq_mod_priv *p, int need);
// The connection ended: the ones on their way failed. Says so for the
// oldest unless said is set; returns whether anything was said.
int flight_lost(zq_mod_priv *p, int said);
// Waits for the verdicts of every module's posts and broadcasts.
void flight_settle_all(void);

// A zeroed state for a new module, or null when memory is short.
zq_mod_priv *new_priv(void);
// The first of every module's state, linked through next_priv.
zq_mod_priv *all_modules(void);

// Frees the state of a deleted module once no deferred hook refers to it.
void release_if_orphan(zq_mod_priv *p);
