// The spool: lines that wait for the broker's acknowledgement, kept on disk
// in a directory of their own, so that they outlive a broker away, the
// bridge's restart and a kill at any moment, and leave only once the broker
// has acknowledged them (PUBACK).
//
// A directory holds segment files NNNNNNNNNNNNNNNN.spool (hex: the sequence
// number of the first record in it), written only at their end, and the
// file "acked": where the acknowledged lines end, appended as the broker
// acknowledges. Records are framed and checked (spool_record.h), so that a
// file torn by a kill in the middle of a write is read up to its last whole
// record. Not thread-safe: one thread makes every call (the bridge's loop).
#pragma once

#include <deque>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

struct spool_segment {
    uint64_t first_seq = 0; // its first record's sequence number (its name)
    uint64_t end_seq = 0;   // one past its last record's
    uint64_t bytes = 0;     // its size
};

// Where a record begins: the segment (by its first_seq) and the offset in it.
struct spool_position {
    uint64_t seq = 0;
    uint64_t segment = 0;
    uint64_t offset = 0;
};

// A line handed to the broker and not acknowledged yet.
struct spool_flight {
    spool_position at;
    int mid = -1; // the publication's packet id, once known
    bool acked = false;
};

struct spool_options {
    const char *dir = nullptr;
    uint64_t max_bytes = 0;     // the segments' bytes at most; the oldest go first
    uint64_t segment_bytes = 0; // a segment is closed once it holds this many
    // Makes what was written to fd durable: fdatasync unless given (a test
    // that plays a power cut records what each call made durable).
    int (*sync_fd)(int fd) = nullptr;
};

// What opening found, for the one line that says so.
struct spool_recovery {
    uint64_t lines = 0;       // lines kept, not yet acknowledged
    uint64_t first_seq = 0;   // the first of them
    bool torn = false;        // a file ended in a part of a record, or held a damaged one
    std::string torn_file;    // the first such file
    uint64_t torn_offset = 0; // where its last whole record ended
};

struct spool {
    std::string dir;
    spool_options options;
    std::deque<spool_segment> segments;
    uint64_t bytes = 0;    // of all segments
    uint64_t next_seq = 1; // the next record's
    int write_fd = -1;     // the last segment's, open for appending
    int ack_fd = -1;
    int lock_fd = -1;
    uint64_t ack_file_bytes = 0;
    uint64_t acked_written = 0; // the first unacknowledged seq the ack file says
    bool unsynced = false;      // written since the last sync
    bool dir_unsynced = false;  // a segment made since the directory was last synced
    spool_position cursor;      // the next record not handed to the broker
    std::deque<spool_flight> flight;
    unsigned long long dropped = 0; // lines dropped at the bound by this process
    // What was read last, for the next read nearby.
    std::vector<char> read_buffer;
    uint64_t read_segment = 0, read_offset = 0;
    size_t read_length = 0;
    int read_fd = -1;
    uint64_t read_fd_segment = 0;
};

enum spool_open_result {
    SPOOL_OPENED,
    SPOOL_BUSY,     // another process holds it
    SPOOL_UNUSABLE, // the directory cannot be made, read or written: errno says why
};

// A line as it went in, with the sequence number the spool gave it.
struct spool_line {
    uint64_t seq = 0;
    std::string topic, line;
};

// Opens the spool in o->dir (made when missing, as one directory), reading
// what an earlier process left: whole records are kept, a torn or damaged
// tail is cut off, acknowledged segments are removed. Fills *found.
spool_open_result spool_open(spool *s, const spool_options *o, spool_recovery *found);
// Closes the files; what is not acknowledged stays for the next open.
void spool_close(spool *s);

enum spool_append_result {
    SPOOL_APPENDED,
    SPOOL_APPENDED_DROPPING, // kept, the oldest lines dropped to make room (counted)
    SPOOL_TOO_LARGE,         // the line alone passes the bound: dropped, counted
    SPOOL_WRITE_FAILED,      // not written (errno says why): dropped, counted
};
// Writes the line at the end (write(2) has returned once this does, so a
// kill of the process loses nothing appended); made durable by spool_sync.
spool_append_result spool_append(spool *s, const char *topic, const char *line, size_t len);

// The oldest line not yet handed to the broker, into *out, counted as in
// flight from now on: false when there is none (or it cannot be read).
bool spool_next(spool *s, spool_line *out);
// The packet id the line of seq went out with.
void spool_sent(spool *s, uint64_t seq, int mid);
// The broker acknowledged the publication mid: true when it was a line of the
// spool's. Lines leave the spool in order, once every earlier one is
// acknowledged too.
bool spool_acked(spool *s, int mid);
// The connection is gone: what was in flight and not acknowledged goes again,
// in order, before the rest.
void spool_rewind(spool *s);
// How many lines are in flight.
size_t spool_in_flight(const spool *s);
// Whether a line waits to be handed over.
bool spool_has_unsent(const spool *s);
// The first line not acknowledged yet (next_seq when none).
uint64_t spool_first_unacked(const spool *s);

// Group commit: makes what was appended durable (fdatasync, and the
// directory's new segments with fsync of the directory), then records
// where the acknowledged lines end, and removes segments wholly
// acknowledged. false when a sync failed (errno says why).
bool spool_sync(spool *s);
// Whether spool_sync has anything to do: lines or a segment not yet
// durable, or acknowledgements not yet recorded.
bool spool_sync_needed(const spool *s);
