// The memory queue or the spool behind one set of calls (outbox.h).
// Lines in the spool are made durable by a group commit every SYNC_MS:
// write(2) before a line can be published, so a kill loses nothing the
// spool took, and fdatasync at most SYNC_MS later, so a power cut loses at
// most that much; where the acknowledged lines end is recorded only after
// the lines before it are synced.
#include "outbox.h"

#include "line_queue.h"
#include "spool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <utility>

enum { SYNC_MS = 100 };

static line_queue memory;
static spool disk;
static bool spooled;
static uint64_t memory_id; // the memory queue's lines, numbered as they leave it
static uint64_t next_sync_ms;
static bool disk_failed_said;
static unsigned long long disk_dropped_seen; // the spool's count, as outbox_put last read it

bool outbox_spooled(void) {
    return spooled;
}

// The first line the spool holds, as its boot and number say (for the one
// line said at the start), or "" when it holds none or they cannot be read.
static std::string first_line_said(void) {
    spool_line l;
    std::string said;
    if (!spool_next(&disk, &l)) return said;
    spool_rewind(&disk);
    size_t b = l.line.find("\"boot\":\""), n = l.line.find("\"line\":");
    if (b == std::string::npos || n == std::string::npos) return said;
    return ", from line " + std::to_string(strtoull(l.line.c_str() + n + 7, nullptr, 10)) +
           " of boot " + l.line.substr(b + 8, 16);
}

static bool spool_start(const outbox_options *o) {
    spool_options so;
    so.dir = o->spool_dir;
    so.max_bytes = o->spool_bytes;
    spool_recovery found;
    switch (spool_open(&disk, &so, &found)) {
    case SPOOL_OPENED:
        break;
    case SPOOL_BUSY:
        fprintf(stderr, "busbridge: the spool %s is another busbridge's\n", o->spool_dir);
        return false;
    case SPOOL_UNUSABLE:
        fprintf(stderr, "busbridge: cannot use the spool %s: %s\n", o->spool_dir, strerror(errno));
        return false;
    }
    if (found.torn)
        fprintf(stderr,
                "busbridge: the spool's %s ended in a torn or damaged line at byte %llu: "
                "read up to its last whole line, the rest cut off\n",
                found.torn_file.c_str(), (unsigned long long)found.torn_offset);
    if (found.lines)
        fprintf(stderr, "busbridge: the spool %s holds %llu lines for the broker%s\n", o->spool_dir,
                (unsigned long long)found.lines, first_line_said().c_str());
    spooled = true;
    return true;
}

bool outbox_open(const outbox_options *o) {
    line_queue_init(&memory, o->queue_lines, o->queue_bytes);
    return !o->spool_dir || spool_start(o);
}

void outbox_close(void) {
    if (!spooled) return;
    spool_sync(&disk);
    spool_close(&disk);
}

// The lines the spool dropped since last asked.
static unsigned long long disk_dropped_now(void) {
    unsigned long long n = disk.dropped - disk_dropped_seen;
    disk_dropped_seen = disk.dropped;
    return n;
}

unsigned long long outbox_put(std::string topic, std::string line) {
    if (!spooled) return line_queue_push(&memory, {std::move(topic), std::move(line)});
    if (spool_append(&disk, topic.c_str(), line.data(), line.size()) == SPOOL_WRITE_FAILED &&
        !disk_failed_said) {
        fprintf(stderr, "busbridge: cannot write to the spool: %s; lines are dropped\n",
                strerror(errno));
        disk_failed_said = true;
    }
    return disk_dropped_now();
}

bool outbox_ready(void) {
    return spooled ? spool_has_unsent(&disk) : !memory.lines.empty();
}

bool outbox_next(std::string *topic, std::string *line, uint64_t *id) {
    if (!spooled) {
        queued_line q;
        if (!line_queue_pop(&memory, &q)) return false;
        *topic = std::move(q.topic);
        *line = std::move(q.line);
        *id = ++memory_id;
        return true;
    }
    spool_line l;
    if (!spool_next(&disk, &l)) return false;
    *topic = std::move(l.topic);
    *line = std::move(l.line);
    *id = l.seq;
    return true;
}

void outbox_sent(uint64_t id, int mid) {
    if (spooled) spool_sent(&disk, id, mid);
}

// No packet id of MQTT is 0: the mark of a line that leaves unacknowledged.
enum { NO_PUBACK_MID = 0 };

void outbox_leave(uint64_t id) {
    if (!spooled) return;
    spool_sent(&disk, id, NO_PUBACK_MID);
    spool_acked(&disk, NO_PUBACK_MID);
}

void outbox_acked(int mid) {
    if (spooled) spool_acked(&disk, mid);
}

void outbox_rewind(void) {
    if (spooled) spool_rewind(&disk);
}

// Due once something waits to be made durable, SYNC_MS after the last
// commit: at once after a quiet while, so the bound is SYNC_MS from write.
uint64_t outbox_sync_due_ms(void) {
    if (!spooled || !spool_sync_needed(&disk)) return 0;
    return next_sync_ms ? next_sync_ms : 1;
}

void outbox_sync(uint64_t now_ms) {
    uint64_t due = outbox_sync_due_ms();
    if (!due || now_ms < due) return;
    next_sync_ms = now_ms + SYNC_MS;
    if (!spool_sync(&disk) && !disk_failed_said) {
        fprintf(stderr, "busbridge: cannot sync the spool: %s\n", strerror(errno));
        disk_failed_said = true;
    }
}
