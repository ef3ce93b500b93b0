// Where the bridge's lines wait for the broker: the memory queue, bounded in
// lines and bytes, or with --spool the spool on disk, which keeps each line
// until the broker acknowledges it. The broker side calls these from the
// loop's thread; they know nothing of MQTT but packet ids.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>

struct outbox_options {
    size_t queue_lines;    // --queue
    size_t queue_bytes;    // --queue-max, in bytes
    const char *spool_dir; // --spool, or null for the memory queue
    uint64_t spool_bytes;  // --spool-max, in bytes
};

// Opens the spool (what an earlier run left in it is said in a line) or
// readies the memory queue: false, said, when the spool cannot be used.
bool outbox_open(const outbox_options *o);
void outbox_close(void);
// Whether lines wait on disk and leave on the broker's acknowledgement.
bool outbox_spooled(void);

// Takes a line from the bus (moved into the memory queue, written to the
// spool): the lines dropped now to keep the bounds.
unsigned long long outbox_put(std::string topic, std::string line);
// Whether a line waits to be published.
bool outbox_ready(void);
// The next line to publish, in order: false when none.
bool outbox_next(std::string *topic, std::string *line, uint64_t *id);
// The line id went out as packet mid (only the spool needs to know).
void outbox_sent(uint64_t id, int mid);
// The line id leaves without a PUBACK: it never will be published (too
// large for the broker; the caller counts it dropped), or went out with no
// acknowledgement to come (QoS 0).
void outbox_leave(uint64_t id);
// The broker acknowledged packet mid.
void outbox_acked(int mid);
// A new connection: what the last one left unacknowledged goes again first.
void outbox_rewind(void);
// When the next group commit is due, in the caller's clock (outbox_sync's
// now_ms): 0 when nothing waits to be made durable.
uint64_t outbox_sync_due_ms(void);
// The group commit, when one is due at now_ms (milliseconds of any steady
// clock, the same at each call); a failure of the disk is said once.
void outbox_sync(uint64_t now_ms);
