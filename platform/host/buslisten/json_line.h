// One received message as one line of JSON.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct json_message {
    const char *kind; // "send", "post", "broadcast" or "ack"
    int from, to;
    unsigned msg, mask;
    const unsigned char *data;
    int len;
    bool redacted; // the payload's secret has been zeroed
    int64_t ts_us; // when it was read, in microseconds since the epoch
    uint32_t seq;  // the sender's sequence number; an acknowledgement's is its send's
    // An acknowledgement: the microseconds since its send's line, -1 when
    // that send was not seen. Ignored on other kinds.
    int64_t wait_us;
};

// Writes {"kind":..,"from":..,"to":..,"msg":..,"mask":..,"len":..,"data":"<hex>",
// "from_name":..,"to_name":..,"msg_name":..,"ts":<s.us>,"seq":..} and a newline
// into out, with "redacted":true after the data when redacted is set, and
// "ms":<ms.us> (or null) at the end of an acknowledgement. The length of the
// line, or -1 when it does not fit in size.
int json_line(char *out, size_t size, const json_message *m);
