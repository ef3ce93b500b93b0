// The connection to the broker, kept: a thread of ours connects, runs
// libmosquitto's network loop while the connection lasts, and connects
// again after a failure. Not libmosquitto's own thread: that one gives up
// for good on a TLS failure (a certificate the broker renews tomorrow would
// leave the bridge off until restarted), and with TLS it takes a connection
// that failed or was hung up in the handshake for one not ready yet, coming
// back at once, again and again, at full speed. So the socket is watched
// here until the broker answers.
#include "bridge.h"
#include "mqtt_failure.h"
#include "mqtt_options.h"
#include "tick.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <errno.h>
#include <mutex>
#include <poll.h>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

enum {
    KEEPALIVE_S = 30,
    LOOP_MS = 1000,     // the network loop's longest wait
    BACKOFF_S = 1,      // the wait before connecting again, doubled
    BACKOFF_MAX_S = 30, // up to this
    LEAVE_MS = 2000,    // how long the disconnection may take at the end
};

static mosquitto *client;
static std::thread network;
static std::mutex lock; // leaving
static std::condition_variable wake;
static bool leaving;
static bool answered, accepted; // this attempt's CONNACK (the network thread's)
static bool ended;              // on_disconnect came, with ended_rc
static int ended_rc;

void connection_answered(bool ok) {
    answered = true;
    accepted = ok;
}

// Called within mosquitto_loop, on the network thread.
void connection_ended(int rc) {
    ended = true;
    ended_rc = rc;
}

// Why an accepted connection ended, from the loop's result and what
// on_disconnect was given. libmosquitto gives on_disconnect the reason code
// of the broker's DISCONNECT, its loop then coming back without an error,
// or else its own error, which the loop returns too: the two are told
// apart so, never a library error read as a reason code.
static std::string lost_reason(int rc, int err) {
    if (rc == MOSQ_ERR_SUCCESS && ended)
        return std::string("the broker disconnected the bridge: ") +
               mosquitto_reason_string(ended_rc) + " (reason code " + std::to_string(ended_rc) +
               ")";
    int code = ended && ended_rc != MOSQ_ERR_SUCCESS ? ended_rc : rc;
    return "lost the broker: " + mqtt_failure(code, err, "");
}

static bool is_leaving(void) {
    std::lock_guard<std::mutex> hold(lock);
    return leaving;
}

// The connection from its CONNECT until it ends: the network loop's result,
// or why the socket failed before the broker answered into *why. Leaving,
// the loop sends the DISCONNECT and comes back with the connection closed,
// or is left after LEAVE_MS.
static int run_connection(bool tls, std::string *why) {
    int fd = mosquitto_socket(client);
    struct pollfd p = {fd, POLLOUT, 0};
    while (fd >= 0 && poll(&p, 1, LOOP_MS) == 0) // the connection made, or not
        if (is_leaving()) return MOSQ_ERR_SUCCESS;
    uint64_t leave_by = 0;
    for (;;) {
        if (!answered && !(*why = mqtt_socket_failure(client, tls)).empty())
            return MOSQ_ERR_SUCCESS;
        int rc = mosquitto_loop(client, LOOP_MS, 1);
        int err = errno;
        if (accepted && (ended || rc != MOSQ_ERR_SUCCESS) && !is_leaving())
            fprintf(stderr, "busbridge: %s; reconnecting\n", lost_reason(rc, err).c_str());
        errno = err;
        if (rc != MOSQ_ERR_SUCCESS || ended) return rc;
        if (is_leaving() && !leave_by) leave_by = get_tick_count(1) + LEAVE_MS;
        if (leave_by && get_tick_count(1) > leave_by) return MOSQ_ERR_SUCCESS;
    }
}

// One attempt: connects and runs the connection while it lasts. Why it
// failed, in a few words, when the broker never answered; "" else.
static std::string attempt(const std::string &host, int port, bool tls) {
    mqtt_failure_forget(); // what an earlier attempt left
    answered = accepted = ended = false;
    std::string own;
    int rc = mosquitto_connect_bind_async(client, host.c_str(), port, KEEPALIVE_S, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = run_connection(tls, &own);
    int err = errno;
    if (answered || is_leaving()) return ""; // a refusal in the CONNACK was said as it came
    return mqtt_failure(rc, err, own);
}

// Connects again after 1 s, doubling up to 30 s while attempts fail. Each
// reason is said once, until a connection is made.
static void keep_connected(const std::string &host, int port, const std::string &where, bool tls) {
    int wait_s = BACKOFF_S;
    std::vector<std::string> said;
    while (!is_leaving()) {
        std::string why = attempt(host, port, tls);
        if (accepted) {
            wait_s = BACKOFF_S;
            said.clear();
        } else if (!why.empty() && std::find(said.begin(), said.end(), why) == said.end()) {
            fprintf(stderr, "busbridge: %s at %s: %s; trying again\n",
                    tls ? "no TLS connection to the broker" : "cannot reach the broker",
                    where.c_str(), why.c_str());
            said.push_back(why);
        }
        std::unique_lock<std::mutex> hold(lock);
        wake.wait_for(hold, std::chrono::seconds(wait_s), [] { return leaving; });
        if (!accepted) wait_s = std::min(2 * wait_s, (int)BACKOFF_MAX_S);
    }
}

void connection_start(mosquitto *c, const mqtt_options *m) {
    client = c;
    mqtt_failure_watch(client);
    network = std::thread(keep_connected, std::string(m->unix_path ? m->unix_path : m->host),
                          m->unix_path ? 0 : m->port, mqtt_where(m), mqtt_tls(m));
}

void connection_stop(void) {
    {
        std::lock_guard<std::mutex> hold(lock);
        leaving = true;
        wake.notify_all();
    }
    // The broker says the last will, "offline", as for a bridge that vanished.
    mosquitto_disconnect_v5(client, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
    network.join();
}
