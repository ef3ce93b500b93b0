// One connection to an MQTT 5 broker, driven by the caller's own loop: it
// has no thread and never waits. The caller polls mqtt_session_fd() for
// reading (and for writing while mqtt_session_want_write()), calls
// mqtt_session_step() when it is ready or mqtt_session_due_ms() has come,
// and hears of what arrived through the callbacks, called from within the
// step. TCP (TCP_NODELAY), a Unix socket, or TLS through OpenSSL with the
// broker's certificate and host name checked.
//
// Whatever the broker sends, the session never reads past what it received
// and never stops the process: a packet that breaks a rule closes the
// connection with a DISCONNECT saying why, and the session says it too.
#pragma once

#include "mqtt_codec.h"

#include <stdint.h>
#include <string>
#include <vector>

struct mqtt_options;
struct ssl_ctx_st;
struct ssl_st;
struct addrinfo;

enum mqtt_session_state {
    MQTT_SESSION_IDLE,       // not started, or closed
    MQTT_SESSION_CONNECTING, // the socket being connected
    MQTT_SESSION_HANDSHAKE,  // TLS's handshake
    MQTT_SESSION_CONNACK,    // CONNECT sent, waiting for the CONNACK
    MQTT_SESSION_UP,         // accepted
    MQTT_SESSION_LEAVING,    // DISCONNECT queued: closed once it is written
};

// How a connection ended, for the caller's words.
enum mqtt_end {
    MQTT_END_NONE,
    MQTT_END_UNREACHED,    // the socket or TLS failed before the CONNECT went
    MQTT_END_REFUSED,      // the CONNACK's reason code refused it
    MQTT_END_DISCONNECTED, // the broker sent a DISCONNECT
    MQTT_END_LOST,         // hung up, a socket error, no answer to a ping
    MQTT_END_BROKEN,       // the broker broke a rule: we sent a DISCONNECT
    MQTT_END_LEFT,         // we left (mqtt_session_leave)
};

struct mqtt_session;

// Called within mqtt_session_step (and mqtt_session_leave). A packet's
// fields point into the session's buffer: copied if kept.
struct mqtt_callbacks {
    void *ctx;
    void (*accepted)(void *ctx, const mqtt_packet &connack);
    void (*message)(void *ctx, const mqtt_packet &publish);
    // A PUBACK for packet_id (reason >= 0x80: the broker refused it).
    void (*acked)(void *ctx, uint16_t packet_id, uint8_t reason);
    void (*subscribed)(void *ctx, uint16_t packet_id, uint8_t reason);
    // The connection ended (mqtt_session_end and mqtt_session_why say how).
    void (*ended)(void *ctx);
};

// What the client asks for in its CONNECT.
struct mqtt_connect_options {
    std::string client_id;
    uint16_t keep_alive_s = 30;
    uint32_t max_packet = 0;      // the largest packet the broker may send; 0: no limit
    uint16_t receive_maximum = 0; // QoS 1 messages the broker may have in flight; 0: not said
    bool has_will = false;
    std::string will_topic, will_payload;
    uint8_t will_qos = 0;
    bool will_retain = false;
};

struct mqtt_session {
    mqtt_session_state state = MQTT_SESSION_IDLE;
    const mqtt_options *where = nullptr;
    mqtt_connect_options connect;
    mqtt_callbacks on = {};
    int fd = -1;
    ssl_ctx_st *tls_ctx = nullptr;
    ssl_st *tls = nullptr;
    bool tls_wants_write = false;  // OpenSSL waits for the socket to take bytes
    addrinfo *addresses = nullptr; // those not tried yet follow next_address
    addrinfo *next_address = nullptr;
    std::string in;  // received, not yet decoded
    std::string out; // to send, from out_at
    size_t out_at = 0;
    // The broker's limits, from its CONNACK.
    uint16_t receive_maximum = 65535;
    uint32_t max_packet = 0; // 0: none said
    uint8_t maximum_qos = 2;
    bool retain_available = true;
    uint16_t keep_alive_s = 0;
    // QoS 1 publications and subscriptions not yet acknowledged, by id.
    std::vector<bool> pending;
    unsigned in_flight = 0; // publications among them
    uint16_t last_id = 0;
    uint64_t last_sent_ms = 0, ping_sent_ms = 0, started_ms = 0;
    // How it ended.
    mqtt_end end = MQTT_END_NONE;
    uint8_t end_reason = 0; // a DISCONNECT's or CONNACK's reason code
    std::string why;        // in a few words
};

// The clock the session's times are read on: CLOCK_MONOTONIC, in ms.
uint64_t mqtt_now_ms(void);

// Starts connecting (non-blocking): true, or false with the session ended
// (MQTT_END_UNREACHED; no callback). where gives the broker, the user, the
// password and TLS; it must outlive the session's connection.
bool mqtt_session_start(mqtt_session *s, const mqtt_options *where,
                        const mqtt_connect_options &connect, const mqtt_callbacks &on);

// The descriptor to poll, -1 when idle.
int mqtt_session_fd(const mqtt_session *s);
// Whether the session waits for the socket to take bytes.
bool mqtt_session_want_write(const mqtt_session *s);
// When the session must be stepped at the latest (the keep alive, the
// connection's deadline), in mqtt_now_ms milliseconds; 0: never.
uint64_t mqtt_session_due_ms(const mqtt_session *s);
// Does what the socket allows: connects, reads and handles what came,
// writes what waits, pings; ends the connection on any failure (ended is
// called).
void mqtt_session_step(mqtt_session *s);

enum mqtt_send_result {
    MQTT_SENT,           // queued (written at the next step, or at once)
    MQTT_SEND_FULL,      // the broker's Receive Maximum is reached: later
    MQTT_SEND_DOWN,      // not connected
    MQTT_SEND_TOO_LARGE, // over the broker's Maximum Packet Size: never
    MQTT_SEND_INVALID,   // a field the broker would refuse: never
};

// Whether a publication of QoS 1 would be taken now.
bool mqtt_session_can_publish(const mqtt_session *s);
// Queues p (a PUBLISH; its packet id is chosen here for QoS 1 and given in
// *packet_id). A broker without QoS 1 (its Maximum QoS 0) is given QoS 0,
// and one without retained messages no retain flag: *packet_id is 0 when
// no acknowledgement will come.
mqtt_send_result mqtt_session_publish(mqtt_session *s, mqtt_packet *p, uint16_t *packet_id);
// Subscribes to one filter with options (mqtt_codec.h's MQTT_SUB_*).
mqtt_send_result mqtt_session_subscribe(mqtt_session *s, std::string_view filter, uint8_t options,
                                        uint16_t *packet_id);
// Writes what waits without waiting for the socket: what it does not take
// stays for the next step.
void mqtt_session_flush(mqtt_session *s);
// Sends DISCONNECT with reason and closes once it is written (or at once
// when not connected): MQTT_END_LEFT.
void mqtt_session_leave(mqtt_session *s, uint8_t reason);
// Closes at once, whatever waits, and frees what the connection held.
void mqtt_session_close(mqtt_session *s);

// Why the last connection ended, in a few words for a line of ours: the
// reason code's name with its number ("Session taken over (reason code
// 142)") and the broker's reason string when it gave one, or the system's
// error, or the rule the broker broke.
std::string mqtt_session_why(const mqtt_session *s);
