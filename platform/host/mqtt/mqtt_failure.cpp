#include "mqtt_failure.h"

#include <mosquitto.h>

#include <errno.h>
#include <mutex>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

static std::mutex log_lock;   // libmosquitto logs from any thread
static std::string log_error; // the first error logged since it was forgotten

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

void mqtt_failure_watch(mosquitto *client) {
    mosquitto_log_callback_set(client, on_log);
}

void mqtt_failure_forget(void) {
    std::lock_guard<std::mutex> hold(log_lock);
    log_error.clear();
}

// The socket's error goes to whoever reads or writes it first, often
// libmosquitto's handshake; without it a connection never made, or reset,
// is still told from one the broker hung up (it has a peer).
std::string mqtt_socket_failure(mosquitto *client, bool tls) {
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

std::string mqtt_failure(int rc, int err, const std::string &own) {
    std::string why;
    {
        std::lock_guard<std::mutex> hold(log_lock);
        why.swap(log_error);
    }
    // libmosquitto gives EPROTO for a TLS read or write that failed, having
    // logged OpenSSL's reason when there was one: without one, the connection
    // went from under the session (a broker's reset that took its alert along).
    if (why.empty()) why = own;
    if (why.empty() && rc == MOSQ_ERR_ERRNO && err == EPROTO)
        why = "the TLS session failed with no reason given: the broker may have hung up";
    // A system error that left no errno: not "Success".
    if (why.empty() && rc == MOSQ_ERR_ERRNO && err == 0)
        why = "the connection failed and the system gave no error";
    if (why.empty()) why = rc == MOSQ_ERR_ERRNO ? strerror(err) : mosquitto_strerror(rc);
    if (!why.empty() && why.back() == '.') why.pop_back();
    return why;
}
