// The connection to the broker, kept: a thread of ours connects, runs
// libmosquitto's network loop while the connection lasts, and connects
// again after a failure. Not libmosquitto's own thread: that one gives up
// for good on a TLS failure (a certificate the broker renews tomorrow would
// leave the bridge off until restarted), and with TLS it takes a connection
// that failed or was hung up in the handshake for one not ready yet, coming
// back at once, again and again, at full speed. So the socket is watched
// here until the broker answers.
#include "bridge.h"
#include "mqtt_options.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <errno.h>
#include <mutex>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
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
static std::mutex log_lock;     // the error below: libmosquitto logs from any thread
static std::string log_error;   // the first error libmosquitto logged since it was taken

void connection_answered(bool ok) {
    answered = true;
    accepted = ok;
}

// libmosquitto says its errors only to its log: TLS's above all ("OpenSSL
// Error[0]: error:0A000086:SSL routines::certificate verify failed", "Error:
// host name verification failed."). The first of an attempt is kept as its
// reason ("certificate verify failed").
static void on_log(mosquitto *, void *, int level, const char *text) {
    if (level != MOSQ_LOG_ERR) return;
    std::string t = text;
    if (t.compare(0, 8, "OpenSSL ") == 0 && t.rfind(':') != std::string::npos)
        t = t.substr(t.rfind(':') + 1);
    else if (t.compare(0, 7, "Error: ") == 0)
        t = t.substr(7);
    size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(" .");
    t = a == std::string::npos ? "" : t.substr(a, b - a + 1);
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_error.empty()) log_error = t;
}

static std::string logged_error(void) {
    std::lock_guard<std::mutex> hold(log_lock);
    std::string e = log_error;
    log_error.clear();
    return e;
}

static bool is_leaving(void) {
    std::lock_guard<std::mutex> hold(lock);
    return leaving;
}

static int64_t mono_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Why the socket of a connection being made failed, or "" while it has not.
// Its error goes to whoever reads or writes it first, often libmosquitto's
// handshake; without it a connection never made, or reset, is still told
// from one the broker hung up (it has a peer).
static std::string socket_failure(bool tls) {
    int fd = mosquitto_socket(client), err = 0, unread = 0;
    if (fd < 0) return strerror(ENOTCONN);
    struct pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLERR | POLLHUP | POLLRDHUP))) return "";
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err) return strerror(err);
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return ""; // its last words come first
    struct sockaddr_storage peer;
    len = sizeof peer;
    if (getpeername(fd, (struct sockaddr *)&peer, &len) < 0) return "refused or reset";
    return tls ? "it hung up in the TLS handshake" : "it hung up before it answered";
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
    int64_t leave_by = 0;
    for (;;) {
        if (!answered && !(*why = socket_failure(tls)).empty()) return MOSQ_ERR_SUCCESS;
        int rc = mosquitto_loop(client, LOOP_MS, 1);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
        if (is_leaving() && !leave_by) leave_by = mono_ms() + LEAVE_MS;
        if (leave_by && mono_ms() > leave_by) return MOSQ_ERR_SUCCESS;
    }
}

// One attempt: connects and runs the connection while it lasts. Why it
// failed, in a few words, when the broker never answered; "" else.
static std::string attempt(const std::string &host, int port, bool tls) {
    logged_error(); // what an earlier attempt left
    answered = accepted = false;
    std::string own;
    int rc = mosquitto_connect_bind_async(client, host.c_str(), port, KEEPALIVE_S, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = run_connection(tls, &own);
    int err = errno;
    std::string logged = logged_error();
    if (answered || is_leaving()) return ""; // a refusal in the CONNACK was said as it came
    std::string why = !logged.empty()        ? logged
                      : !own.empty()         ? own
                      : rc == MOSQ_ERR_ERRNO ? strerror(err)
                                             : mosquitto_strerror(rc);
    if (!why.empty() && why.back() == '.') why.pop_back(); // within a line of ours
    return why;
}

// Connects again after 1 s, doubling up to 30 s while attempts fail. Each
// reason is said once, until a connection is made.
static void keep_connected(std::string host, int port, std::string where, bool tls) {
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
    mosquitto_log_callback_set(client, on_log);
    std::string host = strchr(m->host, ':') ? "[" + std::string(m->host) + "]" : m->host;
    std::string where = m->unix_path ? m->unix_path : host + ":" + std::to_string(m->port);
    network = std::thread(keep_connected, std::string(m->unix_path ? m->unix_path : m->host),
                          m->unix_path ? 0 : m->port, where, mqtt_tls(m));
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
