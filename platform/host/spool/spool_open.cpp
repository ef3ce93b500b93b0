// Opening a spool, and reading back what an earlier process left in it.
#include "spool.h"
#include "spool_files.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The segments' first seqs in dir, in order.
static std::vector<uint64_t> segment_names(const std::string &dir) {
    std::vector<uint64_t> found;
    DIR *d = opendir(dir.c_str());
    if (!d) return found;
    while (dirent *e = readdir(d)) {
        uint64_t first;
        if (spool_segment_name(e->d_name, &first)) found.push_back(first);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

// Reads one segment's records from its start: each must be whole, in
// sequence from its name. What follows the last good one is cut off, and
// said in *found (the first time). The segment's records end at end_seq;
// *unacked_at is set to the offset of the record of first_unacked when the
// segment holds it.
static spool_segment scan_segment(spool *s, uint64_t first, uint64_t first_unacked,
                                  spool_recovery *found, uint64_t *unacked_at) {
    spool_segment seg;
    seg.first_seq = seg.end_seq = first;
    std::string path = spool_segment_path(s, first);
    struct stat st;
    uint64_t size = stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    uint64_t offset = 0;
    spool_record_view r;
    while (offset < size && spool_read_at(s, first, offset, &r) && r.seq == seg.end_seq) {
        if (r.seq == first_unacked) *unacked_at = offset;
        offset += r.bytes;
        seg.end_seq++;
    }
    spool_read_forget(s, first);
    if (offset < size) {
        if (!found->torn) {
            found->torn = true;
            found->torn_file = path;
            found->torn_offset = offset;
        }
        if (truncate(path.c_str(), (off_t)offset) != 0) offset = size; // kept as it is
    }
    seg.bytes = offset;
    return seg;
}

static spool_open_result unusable(spool *s) {
    int err = errno;
    spool_close(s);
    errno = err;
    return SPOOL_UNUSABLE;
}

// Takes the directory for this process alone: false when another holds it.
static bool lock_dir(spool *s) {
    s->lock_fd = open((s->dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s->lock_fd < 0) return false;
    return flock(s->lock_fd, LOCK_EX | LOCK_NB) == 0;
}

spool_open_result spool_open(spool *s, const spool_options *o, spool_recovery *found) {
    *found = spool_recovery();
    s->dir = o->dir;
    s->options = *o;
    if (mkdir(o->dir, 0700) != 0 && errno != EEXIST) return unusable(s);
    if (!lock_dir(s)) {
        if (errno != EWOULDBLOCK) return unusable(s);
        spool_close(s);
        return SPOOL_BUSY;
    }
    uint64_t first_unacked = spool_ack_file_read(s->dir);
    s->acked_written = first_unacked;
    bool cursor_set = false;
    for (uint64_t first : segment_names(s->dir)) {
        // Segments follow each other: one that begins before the one before it
        // ends is no segment this spool wrote.
        if (first < s->next_seq) {
            unlink(spool_segment_path(s, first).c_str());
            continue;
        }
        uint64_t unacked_at = 0;
        spool_segment seg = scan_segment(s, first, first_unacked, found, &unacked_at);
        if (seg.end_seq == seg.first_seq || seg.end_seq <= first_unacked) {
            unlink(spool_segment_path(s, first).c_str()); // empty, or wholly acknowledged
            continue;
        }
        if (!cursor_set) {
            s->cursor.segment = first;
            s->cursor.seq = std::max(first, first_unacked);
            s->cursor.offset = first_unacked > first ? unacked_at : 0;
            cursor_set = true;
        }
        s->segments.push_back(seg);
        s->bytes += seg.bytes;
        s->next_seq = seg.end_seq;
    }
    s->next_seq = std::max(s->next_seq, first_unacked);
    if (!cursor_set) s->cursor = spool_position{s->next_seq, s->next_seq, 0};
    if (!s->segments.empty()) {
        const spool_segment &last = s->segments.back();
        s->write_fd =
            open(spool_segment_path(s, last.first_seq).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (s->write_fd < 0) return unusable(s);
    }
    found->lines = s->next_seq - s->cursor.seq;
    found->first_seq = s->cursor.seq;
    return SPOOL_OPENED;
}
