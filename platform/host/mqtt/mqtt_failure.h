// Why an attempt to connect to the broker failed, in a few words: what
// libmosquitto logged (TLS's reasons are told there alone), else what the
// socket tells, else libmosquitto's result. One client a process.
#pragma once

#include <string>

struct mosquitto;

// Keeps the first error client logs from now on: sets its log callback.
void mqtt_failure_watch(mosquitto *client);
// Forgets what was logged so far: an attempt starts.
void mqtt_failure_forget(void);
// Why the socket of a connection being made failed, or "" while it has not.
// Asked before each turn of libmosquitto's loop until the broker answers:
// with TLS, libmosquitto takes a connection that failed or was hung up in
// the handshake for one not ready yet, and its loop comes back at once.
std::string mqtt_socket_failure(mosquitto *client, bool tls);
// Why the attempt failed: the first error logged since it started, else
// own (mqtt_socket_failure's), else rc's text (err's for MOSQ_ERR_ERRNO);
// no full stop at its end, to go within a line of ours.
std::string mqtt_failure(int rc, int err, const std::string &own);
