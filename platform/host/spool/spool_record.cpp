/*
 * Builds and checks the spool's framed records. spool_record_make appends a record's header and
 * body, filling in the CRC last, over bytes already in place. spool_record_read checks the length,
 * then the CRC, then the topic's length. It then points a view into the caller's bytes without
 * copying them.
 */
#include "spool_record.h"

#include "digest.h"

#include <string.h>

static uint32_t record_crc(const char *seq_and_body, size_t len) {
    return zq_crc32_slice8(0xFFFFFFFFu, (const unsigned char *)seq_and_body, len) ^ 0xFFFFFFFFu;
}

void spool_record_make(std::string *out, uint64_t seq, const char *topic, const char *line,
                       size_t len) {
    size_t topic_len = strlen(topic);
    // The body is the 2-byte topic length, the topic and the line: a topic of 5 and a line of 10
    // give 17, a record of 33.
    uint32_t body = (uint32_t)(2 + topic_len + len);
    uint16_t t = (uint16_t)topic_len;
    size_t at = out->size();
    out->resize(at + SPOOL_HEADER_BYTES + body);
    char *p = &(*out)[at];
    memcpy(p, &body, 4);
    memcpy(p + 8, &seq, 8);
    memcpy(p + 16, &t, 2);
    out->replace(at + 18, topic_len, topic, topic_len); // no terminating NUL: lengths frame them
    out->replace(at + 18 + topic_len, len, line, len);
    // Taken again after the replaces, which may move the string's storage.
    p = &(*out)[at];
    // From offset 8, the sequence number and the body (8 + body bytes), so bytes 4 to 7 can hold
    // the result.
    uint32_t crc = record_crc(p + 8, 8 + body);
    memcpy(p + 4, &crc, 4);
}

size_t spool_record_size(const char *p) {
    uint32_t body;
    memcpy(&body, p, 4);
    // Fewer than 2 bytes cannot even hold the topic's length.
    if (body < 2 || body > SPOOL_BODY_MAX) return 0;
    return SPOOL_HEADER_BYTES + body;
}

spool_record_state spool_record_read(const char *p, size_t have, spool_record_view *r) {
    if (have < SPOOL_HEADER_BYTES) return SPOOL_RECORD_SHORT;
    size_t size = spool_record_size(p);
    if (!size) return SPOOL_RECORD_DAMAGED;
    if (have < size) return SPOOL_RECORD_SHORT;
    uint32_t crc;
    memcpy(&crc, p + 4, 4);
    if (crc != record_crc(p + 8, size - 8)) return SPOOL_RECORD_DAMAGED;
    uint16_t t;
    memcpy(&t, p + 16, 2);
    // The topic must fit in the body after its own 2 bytes, or the line's length would wrap.
    if ((size_t)t + 2 > size - SPOOL_HEADER_BYTES) return SPOOL_RECORD_DAMAGED;
    memcpy(&r->seq, p + 8, 8);
    r->topic = p + 18;
    r->topic_len = t;
    r->line = p + 18 + t;
    r->line_len = size - SPOOL_HEADER_BYTES - 2 - t;
    r->bytes = size;
    return SPOOL_RECORD_WHOLE;
}
