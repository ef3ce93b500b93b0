// A bus client that speaks the router's frames itself, for tests that
// break the protocol or must see exactly what the router answers.
#pragma once

#include "bus_frame.h"

#include <stdint.h>
#include <string>

// A connection to the router's socket, non-blocking once made, or -1 (errno
// set). The connect waits at most wait_ms; with wait_ms 0 it does not wait
// at all: a full backlog is EAGAIN.
int raw_connect(const std::string &path, int wait_ms = 3000);
// A connection that has joined the bus as module id (the router's welcome
// read), or -1.
int raw_join(const std::string &path, int32_t id);

// The bytes of a frame: a header with these fields, addressed to every
// module (mask) as message 1, followed by payload.
std::string frame(uint16_t type, int32_t from, int32_t to = 0, uint32_t msg = 0,
                  const std::string &payload = "", uint16_t flags = 0);
// The bytes of header, its len set to payload's size, followed by payload.
std::string frame(bus_frame header, const std::string &payload = "");
// Frame bytes whose header announces len payload bytes, whatever follows.
std::string with_len(std::string bytes, uint32_t len);

// Writes all of bytes within timeout_ms; false when the router is gone or
// does not take them.
bool send_all(int fd, const std::string &bytes, int timeout_ms = 3000);
// The next frame within timeout_ms, its payload in *payload; type 0 when
// none came whole (the end of the stream, or a length over BUS_MAX_PAYLOAD).
bus_frame read_frame(int fd, int timeout_ms, std::string *payload = nullptr);

// Reads what the router has written so far, appending it to got; true when
// it has closed the connection. A close that leaves our bytes unread reads
// as a reset: that is the router closing too.
bool read_to_end(int fd, std::string *got);
// Waits at most timeout_ms for the router to close the connection (true).
bool wait_closed(int fd, int timeout_ms, std::string *got);
// The reason of the first BUS_REFUSE among the frames in bytes, or "<none>".
std::string refusal(const std::string &bytes);
