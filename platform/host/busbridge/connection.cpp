// The connection to the broker, kept: a session (mqtt_session.h) stepped
// from the bus's loop, connected again after a failure with a backoff.
// Each failure to connect is said once until a connection is made, and
// each connection lost with its reason: the broker's reason code when it
// sent one, else the system's error or the rule the broker broke.
#include "bridge.h"
#include "mqtt_options.h"
#include "mqtt_session.h"

#include <algorithm>
#include <stdio.h>
#include <string>
#include <vector>

enum : uint64_t {
    BACKOFF_MS = 1000,      // the wait before connecting again, doubled
    BACKOFF_MAX_MS = 30000, // up to this
    LEAVE_MS = 2000,        // how long the disconnection may take at the end
    DISCONNECT_WITH_WILL = 0x04,
};

static mqtt_session session;
static const mqtt_options *where;
static mqtt_connect_options asked;
static mqtt_callbacks broker_on; // broker.cpp's, called through ours
static bool was_accepted;        // this connection's CONNACK took it
static uint64_t next_attempt_ms; // 0: none waits
static uint64_t wait_ms = BACKOFF_MS;
static std::vector<std::string> said; // the failures said since the last connection

mqtt_session *connection_session(void) {
    return &session;
}

static void accepted(void *ctx, const mqtt_packet &connack) {
    was_accepted = true;
    wait_ms = BACKOFF_MS;
    said.clear();
    if (broker_on.accepted) broker_on.accepted(ctx, connack);
}

// A failure to connect, said once until a connection is made.
static void say_failure(const std::string &line) {
    if (std::find(said.begin(), said.end(), line) != said.end()) return;
    fprintf(stderr, "busbridge: %s; trying again\n", line.c_str());
    said.push_back(line);
}

static void ended(void *ctx) {
    std::string why = mqtt_session_why(&session);
    if (session.end == MQTT_END_LEFT) {
        // Ours: nothing to say, nothing to try again.
    } else if (session.end == MQTT_END_REFUSED) {
        say_failure("the broker refused the connection: " + why);
    } else if (!was_accepted) {
        say_failure(std::string(mqtt_tls(where) ? "no TLS connection to the broker"
                                                : "cannot reach the broker") +
                    " at " + mqtt_where(where) + ": " + why);
    } else if (session.end == MQTT_END_DISCONNECTED) {
        fprintf(stderr, "busbridge: the broker disconnected the bridge: %s; reconnecting\n",
                why.c_str());
    } else {
        fprintf(stderr, "busbridge: lost the broker: %s; reconnecting\n", why.c_str());
    }
    if (broker_on.ended) broker_on.ended(ctx);
    if (session.end == MQTT_END_LEFT) return;
    next_attempt_ms = mqtt_now_ms() + wait_ms;
    if (!was_accepted) wait_ms = std::min(2 * wait_ms, (uint64_t)BACKOFF_MAX_MS);
}

// One attempt: the session starts connecting; a failure at once (no
// address, a missing socket) is said and waits as any other.
static void attempt(void) {
    next_attempt_ms = 0;
    was_accepted = false;
    mqtt_callbacks on = broker_on;
    on.accepted = accepted;
    on.ended = ended;
    if (!mqtt_session_start(&session, where, asked, on)) ended(on.ctx);
}

void connection_start(const mqtt_options *m, const mqtt_connect_options &c,
                      const mqtt_callbacks &on) {
    where = m;
    asked = c;
    broker_on = on;
    attempt();
}

uint64_t connection_due_ms(void) {
    return next_attempt_ms ? next_attempt_ms : mqtt_session_due_ms(&session);
}

void connection_step(void) {
    if (next_attempt_ms && mqtt_now_ms() >= next_attempt_ms) attempt();
    if (session.state != MQTT_SESSION_IDLE) mqtt_session_step(&session);
}

// The broker says the last will, "offline", as for a bridge that vanished:
// the DISCONNECT asks it to.
void connection_stop(void) {
    next_attempt_ms = 0;
    mqtt_session_leave(&session, DISCONNECT_WITH_WILL);
    for (uint64_t end = mqtt_now_ms() + LEAVE_MS;
         session.state != MQTT_SESSION_IDLE && mqtt_now_ms() < end;) {
        struct broker_fds f;
        broker_poll_fds(&f);
        bridge_wait(&f, 100, -1);
        mqtt_session_step(&session);
    }
    mqtt_session_close(&session);
}
