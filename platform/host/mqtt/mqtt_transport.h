// The bytes under a session: a socket (TCP or Unix), with TLS over TCP.
// Inside the session only. Each call fills s->why when it fails.
#pragma once

#include "mqtt_session.h"

#include <sys/types.h>

enum mqtt_io {
    MQTT_IO_DONE,   // connected (or all written)
    MQTT_IO_WAIT,   // not yet: poll and call again
    MQTT_IO_FAILED, // s->why says why
};

// Starts connecting to the broker s->where names. FAILED when no address
// could even be tried.
mqtt_io mqtt_transport_open(mqtt_session *s);
// Goes on connecting: the socket, then TLS's handshake. DONE once bytes can
// be sent; a failed address makes way for the next one.
mqtt_io mqtt_transport_connect(mqtt_session *s);
// Bytes read into buf (> 0), 0 when the broker hung up, -1 when none are
// there yet, -2 on an error (s->why).
ssize_t mqtt_transport_read(mqtt_session *s, char *buf, size_t size);
// Whether bytes were received and not yet read (TLS's decrypted ones).
bool mqtt_transport_pending(const mqtt_session *s);
// Bytes written (>= 0; 0 when the socket takes none now), -2 on an error.
ssize_t mqtt_transport_write(mqtt_session *s, const char *buf, size_t size);
// Closes the socket and frees TLS's state.
void mqtt_transport_close(mqtt_session *s);
