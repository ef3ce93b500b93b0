// TLS under a session, through OpenSSL: the broker's certificate checked
// against the CAs given (--cafile, --capath) and its name against the host
// the session connects to; the client's certificate and key when given.
// Inside the session only (mqtt_socket.cpp calls it).
#pragma once

#include "mqtt_transport.h"

// Makes the context from s->where's files: true, or false with s->why.
bool mqtt_tls_prepare(mqtt_session *s);
// Puts TLS on the connected socket, naming the host: true, or false.
bool mqtt_tls_start(mqtt_session *s);
// Goes on with the handshake: DONE once it is through, and the broker's
// certificate and name were checked.
mqtt_io mqtt_tls_handshake(mqtt_session *s);
// As mqtt_transport_read and mqtt_transport_write.
ssize_t mqtt_tls_read(mqtt_session *s, char *buf, size_t size);
ssize_t mqtt_tls_write(mqtt_session *s, const char *buf, size_t size);
bool mqtt_tls_pending(const mqtt_session *s);
void mqtt_tls_free(mqtt_session *s);
