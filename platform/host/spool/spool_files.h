// The spool's files (spool.h): segment names, the ack file, reading a record
// at a position. Shared by opening (spool_open.cpp) and the live spool
// (spool.cpp).
#pragma once

#include "spool.h"
#include "spool_record.h"

#include <stdint.h>
#include <string>

std::string spool_segment_path(const spool *s, uint64_t first_seq);
// Whether name is a segment's (16 hex digits and ".spool"), its first seq in *first.
bool spool_segment_name(const char *name, uint64_t *first);

// The first unacknowledged seq the ack file in dir says last, read up to its
// last whole entry: 0 when it says none.
uint64_t spool_ack_file_read(const std::string &dir);
// Appends that the lines before first_unacked are acknowledged, and makes it
// durable; a long file is first written anew beside it and renamed over it.
// false when it failed (errno says why).
bool spool_ack_file_write(spool *s, uint64_t first_unacked);

// Writes n bytes at p whole (a signal meanwhile is no failure): false when
// it failed (errno says why).
bool spool_write_all(int fd, const char *p, size_t n);

// Makes what was written to fd durable (spool_options.sync_fd): false when
// it failed.
bool spool_durable(const spool *s, int fd);
// The same for the directory's entries (new files, renames).
bool spool_dir_durable(const spool *s);

// The whole record at offset in the segment into *r (pointing into the
// spool's read buffer, valid until the next read): false when there is none
// whole there.
bool spool_read_at(spool *s, uint64_t segment, uint64_t offset, spool_record_view *r);
// Forgets what was read of a segment about to go.
void spool_read_forget(spool *s, uint64_t segment);
