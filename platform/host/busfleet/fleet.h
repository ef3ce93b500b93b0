// busfleet's parts: its command line (main.cpp; the broker's options are
// mqtt_options.h), the request (request_options.cpp), the MQTT client
// (client.cpp), the devices it goes to (devices.cpp) and their answers
// (answers.cpp, read with flat_json.h). Process-wide state, as the bus's
// other programs keep it.
#pragma once

#include <stddef.h>
#include <string>
#include <vector>

struct mqtt_options;

// ---- The request ----

// Reads -s, -p, -b, -t, -c, -n or -m: 1 taken, 0 not one of them, -1
// refused (said), checked as busprobe checks them.
int request_option(int opt, const char *arg);
// The request's JSON text, once every option is read: 0, or -1 when one is
// missing (said).
int request_json(std::string *out);

// ---- The MQTT client ----

// Called for each message: its topic, payload and correlation data (null
// when it has none).
typedef void (*message_handler)(const char *topic, const char *payload, size_t len,
                                const char *corr, size_t corr_len);
// Called when the broker does not take a request (its acknowledgement's
// reason): the device it was for, and the reason.
typedef void (*refusal_handler)(const std::string &device, const char *reason);

// Connects as client_id within timeout_ms, over TLS when o says so: 0, or
// -1 said.
int client_connect(const mqtt_options *o, const char *client_id, int timeout_ms,
                   message_handler on_message, refusal_handler on_refusal);
// Subscribes to topic (QoS 1), granted within timeout_ms: 0, or -1 said.
int client_subscribe(const char *topic, int timeout_ms);
// Publishes a request for device to topic (QoS 1), answered on response with
// the device's name as correlation data: 0, or -1 said.
int client_request(const std::string &device, const std::string &topic, const std::string &json,
                   const std::string &response);
// Serves the connection until until_ms (the monotonic clock) or until done()
// holds: 0, or -1 when the broker was lost (said).
int client_run(long long until_ms, bool (*done)(void));
void client_close(void);

// ---- The devices ----

// -D NAME[,NAME...]: 0, or -1 said.
int devices_add(const char *list);
// Whether -D named any.
bool devices_named(void);
// A status message seen while the devices are discovered.
void devices_status(const char *topic, const char *payload, size_t len);
// The devices the request goes to: those named, else those whose latest
// status was "online", in the order of their names.
std::vector<std::string> devices_targets(void);

// ---- The answers ----

// The devices that are to answer, and how they are printed.
void answers_expect(const std::vector<std::string> &names, bool json);
// A device's answer (its JSON text): printed at once; ignored from a device
// not asked or already answered.
void answer_take(const std::string &device, const char *text, size_t len);
// A request the broker did not take: printed as the device's answer.
void answer_refused_by_broker(const std::string &device, const char *reason);
bool answers_all_in(void);
// Prints a line for each device that did not answer within timeout_ms; the
// exit status: 0 when every device answered status 0, else 2.
int answers_finish(int timeout_ms);
