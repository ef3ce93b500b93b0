// The live spool: appending at the end, handing lines over in order,
// acknowledgements, the bound, and the group commit.
#include "spool.h"
#include "spool_files.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

enum { SEGMENTS_AT_THE_BOUND = 8 }; // the bound drops an eighth of it at a time, at most

void spool_close(spool *s) {
    for (int *fd : {&s->write_fd, &s->ack_fd, &s->read_fd, &s->lock_fd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    s->segments.clear();
    s->flight.clear();
    s->read_length = 0;
}

size_t spool_in_flight(const spool *s) {
    return s->flight.size();
}

bool spool_has_unsent(const spool *s) {
    return s->cursor.seq < s->next_seq;
}

uint64_t spool_first_unacked(const spool *s) {
    return s->flight.empty() ? s->cursor.seq : s->flight.front().at.seq;
}

// The size a segment is closed at: an eighth of the bound, so that reaching
// the bound drops an eighth of the lines, not all.
static uint64_t segment_limit(const spool *s) {
    if (s->options.segment_bytes) return s->options.segment_bytes;
    return std::max<uint64_t>(s->options.max_bytes / SEGMENTS_AT_THE_BOUND, 4096);
}

// Starts a new segment at next_seq: false when it cannot be made. The one
// before is made durable first: the next group commit syncs the new one alone.
static bool segment_begin(spool *s) {
    if (s->write_fd >= 0) {
        if (s->unsynced && !spool_durable(s, s->write_fd)) return false;
        s->unsynced = false;
        close(s->write_fd);
        s->write_fd = -1;
    }
    s->write_fd = open(spool_segment_path(s, s->next_seq).c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (s->write_fd < 0) return false;
    s->dir_unsynced = true;
    spool_segment seg;
    seg.first_seq = seg.end_seq = s->next_seq;
    s->segments.push_back(seg);
    return true;
}

// Drops the oldest segment, counting its lines not acknowledged; the
// cursor and what was in flight move past it.
static void drop_oldest(spool *s) {
    spool_segment seg = s->segments.front();
    uint64_t from = std::max(seg.first_seq, spool_first_unacked(s));
    if (seg.end_seq > from) s->dropped += seg.end_seq - from;
    while (!s->flight.empty() && s->flight.front().at.seq < seg.end_seq)
        s->flight.pop_front();
    s->segments.pop_front();
    s->bytes -= seg.bytes;
    spool_read_forget(s, seg.first_seq);
    unlink(spool_segment_path(s, seg.first_seq).c_str());
    if (s->cursor.seq < seg.end_seq) {
        const spool_segment &next = s->segments.front(); // the one being written stays
        s->cursor = spool_position{next.first_seq, next.first_seq, 0};
    }
}

spool_append_result spool_append(spool *s, const char *topic, const char *line, size_t len) {
    std::string record;
    spool_record_make(&record, s->next_seq, topic, line, len);
    if (record.size() > s->options.max_bytes) {
        s->dropped++;
        return SPOOL_TOO_LARGE;
    }
    if (s->segments.empty() || (s->segments.back().bytes > 0 &&
                                s->segments.back().bytes + record.size() > segment_limit(s)))
        if (!segment_begin(s)) {
            s->dropped++;
            return SPOOL_WRITE_FAILED;
        }
    spool_append_result result = SPOOL_APPENDED;
    while (s->bytes + record.size() > s->options.max_bytes && s->segments.size() > 1) {
        drop_oldest(s);
        result = SPOOL_APPENDED_DROPPING;
    }
    spool_segment &seg = s->segments.back();
    if (!spool_write_all(s->write_fd, record.data(), record.size())) {
        int err = errno;
        // A part written would be read as a torn record: cut it off.
        if (ftruncate(s->write_fd, (off_t)seg.bytes) != 0) seg.bytes = ~0ull >> 1;
        s->dropped++;
        errno = err;
        return SPOOL_WRITE_FAILED;
    }
    seg.bytes += record.size();
    seg.end_seq++;
    s->bytes += record.size();
    s->next_seq++;
    s->unsynced = true;
    return result;
}

bool spool_next(spool *s, spool_line *out) {
    while (spool_has_unsent(s)) {
        spool_position &c = s->cursor;
        auto seg = std::find_if(s->segments.begin(), s->segments.end(),
                                [&](const spool_segment &g) { return g.first_seq == c.segment; });
        if (seg == s->segments.end()) return false;
        if (c.seq == seg->end_seq) { // on to the next segment
            if (seg + 1 == s->segments.end()) return false;
            c = spool_position{(seg + 1)->first_seq, (seg + 1)->first_seq, 0};
            continue;
        }
        spool_record_view r;
        if (!spool_read_at(s, c.segment, c.offset, &r) || r.seq != c.seq) return false;
        out->seq = r.seq;
        out->topic.assign(r.topic, r.topic_len);
        out->line.assign(r.line, r.line_len);
        spool_flight f;
        f.at = c;
        s->flight.push_back(f);
        c.offset += r.bytes;
        c.seq++;
        return true;
    }
    return false;
}

void spool_sent(spool *s, uint64_t seq, int mid) {
    for (auto f = s->flight.rbegin(); f != s->flight.rend(); ++f)
        if (f->at.seq == seq) {
            f->mid = mid;
            return;
        }
}

bool spool_acked(spool *s, int mid) {
    auto f = std::find_if(s->flight.begin(), s->flight.end(),
                          [&](const spool_flight &g) { return g.mid == mid && !g.acked; });
    if (f == s->flight.end()) return false;
    f->acked = true;
    while (!s->flight.empty() && s->flight.front().acked)
        s->flight.pop_front();
    return true;
}

void spool_rewind(spool *s) {
    if (!s->flight.empty()) s->cursor = s->flight.front().at;
    s->flight.clear();
}

// Removes the segments wholly acknowledged, but the one being written.
static void remove_acknowledged(spool *s) {
    uint64_t first = s->acked_written;
    while (s->segments.size() > 1 && s->segments.front().end_seq <= first) {
        const spool_segment &seg = s->segments.front();
        spool_read_forget(s, seg.first_seq);
        unlink(spool_segment_path(s, seg.first_seq).c_str());
        s->bytes -= seg.bytes;
        s->segments.pop_front();
    }
}

bool spool_sync_needed(const spool *s) {
    return s->unsynced || s->dir_unsynced || spool_first_unacked(s) != s->acked_written;
}

bool spool_sync(spool *s) {
    // The lines first: an acknowledgement recorded never points past lines
    // a power cut could still take.
    if (s->unsynced) {
        if (!spool_durable(s, s->write_fd)) return false;
        s->unsynced = false;
    }
    if (s->dir_unsynced) {
        if (!spool_dir_durable(s)) return false;
        s->dir_unsynced = false;
    }
    uint64_t first = spool_first_unacked(s);
    if (first != s->acked_written) {
        if (!spool_ack_file_write(s, first)) return false;
        s->acked_written = first;
    }
    remove_acknowledged(s);
    return true;
}
