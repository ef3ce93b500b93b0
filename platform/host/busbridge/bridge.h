// busbridge's parts: the bus side (main.cpp), the broker side (broker.cpp),
// the connection to the broker (connection.cpp; its options are
// mqtt_options.h), the loop that serves both on the main thread (loop.cpp),
// the requests that come from the broker (requests.cpp, carried out by
// request_worker.cpp) and the configuration file (config.cpp).
// Process-wide state, as the bus's other programs keep it.
#pragma once

#include "outbox.h"

#include <stddef.h>
#include <stdint.h>
#include <string>

// ---- The broker side ----

struct mqtt_options;

struct broker_options {
    const mqtt_options *mqtt; // where the broker is, who we are, TLS
    const char *device;       // the topics' <device>
    outbox_options outbox;    // where lines wait for the broker (opened by main.cpp)
    bool requests;            // --allow-requests: the request topic is subscribed
    long max_packet;          // the MQTT 5 Maximum Packet Size the bridge takes
};

// Starts connecting, and again after each failure with a backoff, as the
// main loop serves it (broker_serve): 0, or -1 said.
int broker_start(const broker_options *o);
// Disconnects, the status said "offline" first (the last will).
void broker_stop(void);
// Takes a line for topic into the outbox (outbox.h), both moved in, and
// publishes what waits there while the session's window has room, QoS 1;
// never waits. A full outbox drops the oldest, counted. The loop's thread
// only.
void broker_publish_line(std::string topic, std::string line);
// The retained status: "online", "no-bus". The loop's thread only.
void broker_status(const char *status);
// Answers a request on its response topic, with its correlation data. Any
// thread: published from the loop, which it wakes.
void broker_answer(const char *topic, const void *corr, int corr_len, const char *json);
// The topic prefix: zqbus/<device>.
const char *broker_prefix(void);

// What the loop waits on for the broker side: the session's socket (-1
// none; for writing too while session_write), the eventfd of the request
// worker's answers, and when the broker side must be served at the latest
// (mqtt_now_ms; 0 never).
struct broker_fds {
    int session_fd;
    bool session_write;
    int answers_fd;
    uint64_t due_ms;
};
void broker_poll_fds(broker_fds *f);
// Serves the broker side: the session's socket, the answers handed over,
// the lines that wait.
void broker_serve(void);

// ---- The connection (connection.cpp) ----

struct mqtt_session;
struct mqtt_connect_options;
struct mqtt_callbacks;

// Starts connecting to the broker m names with c; connects again after
// 1 s, doubling up to 30 s while attempts fail; each failure said once, and
// each connection lost with its reason. on's callbacks are called as the
// session calls them.
void connection_start(const mqtt_options *m, const mqtt_connect_options &c,
                      const mqtt_callbacks &on);
// The session, connected or not.
mqtt_session *connection_session(void);
// When connection_step is due at the latest (mqtt_now_ms; 0 never).
uint64_t connection_due_ms(void);
// Steps the session, or starts the next attempt when its time has come.
void connection_step(void);
// Disconnects, so that the broker says the last will, within a bound.
void connection_stop(void);

// ---- The loop (loop.cpp) ----

// Waits at most wait_ms (and not past f->due_ms) for the bus's descriptor
// (bus_fd, -1: none), the broker's socket or the worker's answers: whether
// the bus has work.
bool bridge_wait(const broker_fds *f, int wait_ms, int bus_fd);
// One turn of the bridge's loop, at most wait_ms: the bus's messages
// (zq_event_turn) and the broker side, each when it has work.
void bridge_turn(int wait_ms);

// ---- Requests ----

// Reads the allow list: lines "module X" and "message X" (a name or an id),
// '#' comments. 0, or -1 said.
int allow_read(const char *path);
// Whether requests are taken at all (--allow-requests).
void allow_requests(bool on);
// Carries out a request's JSON text; writes the answer's JSON into out.
void request_handle(const char *text, size_t len, char *out, size_t size);
// Writes {"status":N,"reason":"..."} into out and says the refusal on stderr.
void request_refuse(char *out, size_t size, int status, const char *reason);
// Queues a request from the broker for the thread that carries requests out,
// to be answered on response (null: none) with corr; a full queue refuses
// it at once.
void request_take(const void *text, int len, const char *response, const void *corr, int corr_len);
// Starts that thread, with at most bytes_max bytes of requests waiting for
// it (and REQUESTS_MAX requests); stopping refuses what still waits, after
// the request being carried out is answered.
void requests_start(size_t bytes_max);
void requests_stop(void);

// ---- Where requests are answered (response_topic.cpp) ----

// --response-prefix: answers may go to topics under prefix. 0, or -1 said.
int response_prefix_add(const char *prefix);
// Why a request's response topic is refused, or null when it is taken:
// one outside zqbus/, or under a prefix allowed, never the bridge's own.
const char *response_topic_refusal(const char *response);

// ---- The bus side ----

// The bridge's module sends, posts or broadcasts; the status (0, or -1 with
// the library's reason in reason). For a send, the reply into reply.
int bus_request(int kind, int to, unsigned msg, unsigned mask, const unsigned char *data, int len,
                unsigned char *reply, int *reply_len, char *reason, size_t reason_size);

// ---- The configuration file ----

struct option;

// The options of the files the command line names with the option "config"
// of options (each --config FILE in its turn), put before the command line's
// own: argv becomes argv[0], the files' options, the rest of argv, so that
// the command line overrides the files. A file's lines are "NAME VALUE" or
// "NAME", NAME one of options without its dashes; '#' begins a comment.
// 0, or -1 said (FILE:LINE and what was wrong). getopt_long starts afresh
// on the new argv.
int config_args(int *argc, char ***argv, const char *shortopts, const struct option *options);
