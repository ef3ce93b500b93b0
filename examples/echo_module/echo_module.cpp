// echo_module: a module of the host bus, to copy from.
//
//   echo_module serve ID                joins as module ID; answers each send
//                                       of MSG_ECHO with its payload, refuses
//                                       other sends, counts sends and posts;
//                                       joins again by itself when the router
//                                       restarts
//   echo_module ask ID TO TEXT          joins as module ID, sends TEXT to
//                                       module TO as MSG_ECHO, prints the reply
//   echo_module post ID TO COUNT TEXT   joins as module ID, posts TEXT to
//                                       module TO COUNT times as MSG_NOTE,
//                                       prints how many were not delivered
//   echo_module sense ID TO COUNT       joins as module ID, a sensor: posts
//                                       readings 1 to COUNT to module TO as
//                                       MSG_READING, of which only the latest
//                                       matters; prints how many were not
//                                       delivered
//
// serve turns the library's loop from a poll() loop of its own, beside a
// signalfd that ends it cleanly on SIGINT or SIGTERM, and keeps the latest
// reading a sensor posted; ask, post and sense do their
// work once joined and leave, turning the platform's loop. The exit status
// is the library's: 0 when every request was delivered, 2 when one was not
// (the library said why on standard error), 1 for a bad command line.
//
// Built against the installed library (package busprobe-bus), see zqbase(3):
//   cmake -S . -B build && cmake --build build
//   c++ -std=c++17 echo_module.cpp $(pkg-config --cflags --libs zqbase) -o echo_module
#include "bus_host.h"
#include "zq_event.h"
#include "zq_module.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>

// The library reads the time through the program, as the device's library
// does: every program defines this. Milliseconds of a monotonic clock.
extern "C" uint64_t get_tick_count(int refresh) {
    (void)refresh; // a fresh reading each time is cheap enough here
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The router's module id, which every module hands its constructor.
enum : unsigned { ROUTER_ID = 51 };
// This module's messages (ids that busprobe's vocabulary leaves free).
enum : unsigned {
    MSG_ECHO = 60001,    // a send: the reply is its payload
    MSG_NOTE = 60002,    // a post: counted
    MSG_READING = 60004, // a sensor's reading, a decimal number: the latest kept
};
enum : unsigned { ALL_CHANNELS = 0xffffffffu };
// At most RX_DEPTH messages go through filter() in one turn of the loop;
// at most TX_DEPTH posts are on their way at once.
enum { RX_DEPTH = 16, TX_DEPTH = 16 };

// What the command line asks for.
enum command { SERVE, ASK, POST, SENSE };
static command what;
static rpc_addr_t target; // ask, post: the module to send to
static char *text;        // ask, post: the payload
static int count;         // post, sense: how many times

// ---- serve ----

// A send whose answer waits for the main loop: what zq_bus_reply() needs.
struct echo {
    void *conn;
    int seq;
    int len;
    char data[ZQBUS_REPLY_MAX];
};
// Answered after every turn of the loop, so one batch of filter() calls
// fills them at most.
static echo echoes[RX_DEPTH];
static int echoes_waiting;

static long sends_answered, posts_received, latest_reading;
static long sends_said = -1, posts_said = -1, reading_said = -1;

static void say_counts(void) {
    if (sends_answered == sends_said && posts_received == posts_said &&
        latest_reading == reading_said)
        return;
    printf("echo_module: %ld sends answered, %ld posts received, latest reading %ld\n",
           sends_answered, posts_received, latest_reading);
    fflush(stdout);
    sends_said = sends_answered;
    posts_said = posts_received;
    reading_said = latest_reading;
}

// filter() answers a send at once by its return value (0 acknowledges, a
// negative value refuses: the sender's send_msg() fails with EREMOTEIO), or
// returns ZQ_FILTER_NO_ACK and answers it later with zq_bus_reply().
static int serve_message(void *conn, int seq, ZQ_RPC_FLAG_E flag, const rpc_msg_t *msg,
                         const void *data, int len) {
    if (flag == ZQ_RPC_FLAG_POST && msg->id == MSG_READING) {
        // Readings that came while this module was busy were replaced by
        // newer ones before filter() got them: this is the newest.
        char reading[24] = "";
        memcpy(reading, data, len < 23 ? (size_t)len : 23);
        latest_reading = atol(reading);
        return 0;
    }
    if (flag != ZQ_RPC_FLAG_SEND) {
        posts_received++; // a post or a broadcast: nobody waits for an answer
        return 0;
    }
    if (msg->id != MSG_ECHO || echoes_waiting == RX_DEPTH) return -1;
    sends_answered++;
    if (len == 0) return 0; // nothing to echo: acknowledged now, with no reply
    // The payload is only lent to filter(): keep a copy for the answer.
    echo *e = &echoes[echoes_waiting++];
    e->conn = conn;
    e->seq = seq;
    e->len = len < ZQBUS_REPLY_MAX ? len : ZQBUS_REPLY_MAX;
    memcpy(e->data, data, (size_t)e->len);
    return ZQ_FILTER_NO_ACK;
}

// Answers the sends filter() kept. zq_bus_reply() may be called from any
// thread: a worker that finishes a slow job could answer its send itself.
static void answer_echoes(void) {
    for (int i = 0; i < echoes_waiting; i++) {
        echo *e = &echoes[i];
        // ETIME: the sender stopped waiting; ENOTCONN: the module left the bus.
        if (zq_bus_reply(e->conn, e->seq, 0, e->data, e->len) < 0)
            fprintf(stderr, "echo_module: cannot answer a send: %s\n", strerror(errno));
    }
    echoes_waiting = 0;
}

// Polls the library's descriptor beside its own, a signalfd, and turns the
// library's loop whenever it has work. Returns when a signal came or the
// module is off the bus.
static void serve_until_stopped(const sigset_t *stop) {
    int signals = signalfd(-1, stop, SFD_CLOEXEC);
    int bus = zq_bus_fd();
    if (signals < 0 || bus < 0) {
        fprintf(stderr, "echo_module: no descriptor to poll: %s\n", strerror(errno));
        return;
    }
    pollfd fds[2] = {{bus, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return; // SIGINT or SIGTERM
        if (!fds[0].revents) continue;
        // One turn runs what is due: hooks, a batch of filter() calls, timers
        // (the tries to join again among them). -1: nothing is left to wait
        // for.
        if (zq_event_turn(0) < 0) return;
        answer_echoes();
    }
}

// ---- ask and post ----

static void ask(zq_module *self, void *ctx) {
    char reply[ZQBUS_REPLY_MAX];
    int reply_len = sizeof reply; // in: the room at reply; out: the reply's length
    if (self->send_msg(ctx, target, MSG_ECHO, ALL_CHANNELS, text, (int)strlen(text), reply,
                       &reply_len, 0) == 0) {
        if (reply_len > (int)sizeof reply) reply_len = sizeof reply; // longer: cut to the room
        printf("reply from module %d, %d bytes: %.*s\n", (int)target, reply_len, reply_len, reply);
    } else if (errno == EREMOTEIO)
        printf("module %d refused the send\n", (int)target);
    // Otherwise the library said why (no such module, no answer in time...).
}

static void post(zq_module *self, void *ctx) {
    int len = (int)strlen(text);
    int failed = 0;
    // post_msg() returns once the message is written; -1 only when it could
    // not go out at all.
    for (int i = 0; i < count; i++)
        if (self->post_msg(target, MSG_NOTE, ALL_CHANNELS, text, len) < 0) failed++;
    // The router's verdicts come later: wait for them all, and count the
    // posts they say were not delivered.
    int late = zq_bus_settle(ctx);
    if (late < 0) {
        printf("lost the bus before every post had its verdict\n");
        return;
    }
    printf("%d posts to module %d: %d not delivered\n", count, (int)target, failed + late);
}

// A sensor whose reader wants the newest reading, not every one: each
// zq_bus_post_latest() takes the place of the reading before it wherever
// that still waits (in the router, or in the reader's library before its
// filter()), and never waits for room, so a slow reader slows neither the
// sensor nor its other messages. (zq_bus_post_nowait() instead fails with
// EAGAIN where a post would wait; zq_bus_backlog() says how many wait.)
static void sense(void *ctx) {
    int failed = 0;
    for (int i = 1; i <= count; i++) {
        char reading[16];
        int len = snprintf(reading, sizeof reading, "%d", i);
        if (zq_bus_post_latest(ctx, target, MSG_READING, ALL_CHANNELS, reading, len) < 0) failed++;
    }
    // A replaced reading is not a failure: settle counts only those lost.
    int late = zq_bus_settle(ctx);
    if (late < 0) {
        printf("lost the bus before every reading had its verdict\n");
        return;
    }
    printf("%d readings to module %d: %d not delivered\n", count, (int)target, failed + late);
}

// ---- the module ----

class echo_module : public zq_module {
  public:
    echo_module() : zq_module(ROUTER_ID, 0, RX_DEPTH, TX_DEPTH, 0) {}

    // Once, at the first turn of the loop after create().
    void on_run(void *ctx) override {
        // create() only sent the request to join; this waits for the answer.
        if (zq_bus_joined(ctx) < 0) terminate(); // the library said why: status 2
        if (what == SERVE) {
            // Again after each return to the bus (below): on_tick() stops
            // while the module is away, and starts again from here.
            fprintf(stderr, "echo_module: serving\n");
            zq_bus_set_tick(ctx, 1000); // on_tick() every second
            // A service outlives its router: when the router restarts, the
            // library joins again by itself (on_release() says it left, this
            // on_run() says it is back), with no loop of our own and without
            // making the exit status 2 for the time it was away.
            zq_bus_set_rejoin(ctx, 1);
            return;
        }
        if (what == ASK)
            ask(this, ctx);
        else if (what == SENSE)
            sense(ctx);
        else
            post(this, ctx);
        fflush(stdout);
        destroy();   // waits for the verdicts of whatever is still on its way
        terminate(); // exits: 0 when every request was delivered, else 2
    }

    int filter(void *, void *conn, int seq, ZQ_RPC_FLAG_E flag, rpc_addr_t, rpc_addr_t,
               rpc_msg_t *msg, void *data, int len) override {
        return serve_message(conn, seq, flag, msg, data, len);
    }

    void on_tick(void *) override { say_counts(); }

    // Leaving: by destroy(), or the router went away (a service then joins
    // again by itself). Sends still waiting for an answer can no longer have
    // one.
    void on_release() override { echoes_waiting = 0; }
};

// A whole decimal number from 1 to INT32_MAX, else 0.
static int number(const char *word) {
    char *end;
    errno = 0;
    long n = strtol(word, &end, 10);
    return errno == 0 && *word && !*end && n > 0 && n <= INT32_MAX ? (int)n : 0;
}

static int usage(void) {
    fprintf(stderr, "usage: echo_module serve ID\n"
                    "       echo_module ask ID TO TEXT\n"
                    "       echo_module post ID TO COUNT TEXT\n"
                    "       echo_module sense ID TO COUNT\n");
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    int id = number(argv[2]);
    if (!strcmp(argv[1], "serve") && argc == 3)
        what = SERVE;
    else if (!strcmp(argv[1], "ask") && argc == 5)
        what = ASK;
    else if (!strcmp(argv[1], "post") && argc == 6 && (count = number(argv[4])))
        what = POST;
    else if (!strcmp(argv[1], "sense") && argc == 5 && (count = number(argv[4])))
        what = SENSE;
    else
        return usage();
    if (what != SERVE) {
        target = number(argv[3]);
        text = argv[argc - 1];
    }
    if (!id || (what != SERVE && !target)) return usage();

    // The signals that end serve are read from a signalfd, so they must not
    // be delivered: blocked before anything starts, threads included.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (what == SERVE) sigprocmask(SIG_BLOCK, &stop, nullptr);

    echo_module module;
    if (module.create((unsigned)id, nullptr) < 0) zq_module::terminate(); // said; status 2
    if (what != SERVE) {
        // The platform's own loop: on_run() does the work and ends the process.
        for (;;)
            zq_event_schedule(zq_mod_base::get_evt_base());
    }
    serve_until_stopped(&stop);
    say_counts();
    module.destroy(); // also while it is away: it stops trying to join again
    zq_module::terminate();
}
