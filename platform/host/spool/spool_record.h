// One line as the spool writes it: a header of 16 bytes (the body's length
// and its CRC-32, both 32 bits, and the record's sequence number, 64 bits;
// the machine's own byte order: a spool stays on its device) and the body,
// the topic's length in 16 bits, the topic and the line. The CRC covers the
// sequence number and the body, so that a record cut short, one never
// written whole or one written over is told from a good one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>

enum {
    SPOOL_HEADER_BYTES = 16,
    // Larger than any line the bridge makes (a payload of 1 MiB in hex and
    // its JSON): a length beyond it is damage, not a line.
    SPOOL_BODY_MAX = 8 * 1024 * 1024,
    SPOOL_TOPIC_MAX = 65535,
};

// The record of seq for topic and line, appended to out.
void spool_record_make(std::string *out, uint64_t seq, const char *topic, const char *line,
                       size_t len);

enum spool_record_state {
    SPOOL_RECORD_WHOLE,
    SPOOL_RECORD_SHORT,   // fewer bytes than its header says: more must be read
    SPOOL_RECORD_DAMAGED, // a length no record has, or a CRC that does not match
};

struct spool_record_view {
    uint64_t seq = 0;
    const char *topic = nullptr;
    size_t topic_len = 0;
    const char *line = nullptr;
    size_t line_len = 0;
    size_t bytes = 0; // the whole record's, header included
};

// Reads the record at p (have bytes there) into *r.
spool_record_state spool_record_read(const char *p, size_t have, spool_record_view *r);
// The whole record's size from its header (have >= SPOOL_HEADER_BYTES), or 0
// for a length no record has.
size_t spool_record_size(const char *p);
