#include "spool_files.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum {
    ACK_ENTRY_BYTES = 16,     // the seq, and its complement as a check
    ACK_FILE_MAX = 64 * 1024, // written anew beyond this
    READ_CHUNK = 256 * 1024,  // a read takes this much at once, records in a row
    SEGMENT_NAME_DIGITS = 16,
};
static const uint64_t ACK_CHECK = 0xFFFFFFFFFFFFFFFFull;

std::string spool_segment_path(const spool *s, uint64_t first_seq) {
    char name[40];
    snprintf(name, sizeof name, "/%016" PRIx64 ".spool", first_seq);
    return s->dir + name;
}

bool spool_segment_name(const char *name, uint64_t *first) {
    if (strlen(name) != SEGMENT_NAME_DIGITS + 6 ||
        strcmp(name + SEGMENT_NAME_DIGITS, ".spool") != 0)
        return false;
    uint64_t v = 0;
    for (int i = 0; i < SEGMENT_NAME_DIGITS; i++) {
        char c = name[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | (uint64_t)d;
    }
    *first = v;
    return true;
}

bool spool_durable(const spool *s, int fd) {
    return (s->options.sync_fd ? s->options.sync_fd(fd) : fdatasync(fd)) == 0;
}

bool spool_dir_durable(const spool *s) {
    int fd = open(s->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = s->options.sync_fd ? s->options.sync_fd(fd) == 0 : fsync(fd) == 0;
    close(fd);
    return ok;
}

static void ack_entry(uint64_t seq, char out[ACK_ENTRY_BYTES]) {
    uint64_t check = seq ^ ACK_CHECK;
    memcpy(out, &seq, 8);
    memcpy(out + 8, &check, 8);
}

uint64_t spool_ack_file_read(const std::string &dir) {
    int fd = open((dir + "/acked").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t found = 0;
    char e[ACK_ENTRY_BYTES];
    // Entries are whole or missing: a kill in the middle of one leaves a
    // tail shorter than an entry, or one whose check does not match.
    while (read(fd, e, sizeof e) == (ssize_t)sizeof e) {
        uint64_t seq, check;
        memcpy(&seq, e, 8);
        memcpy(&check, e + 8, 8);
        if ((seq ^ ACK_CHECK) != check) break;
        found = seq;
    }
    close(fd);
    return found;
}

bool spool_write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The ack file written anew with one entry, then renamed over the old one:
// the old one stays whole until the new one is.
static bool ack_file_renew(spool *s, const char *entry) {
    std::string fresh = s->dir + "/acked.new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!spool_write_all(fd, entry, ACK_ENTRY_BYTES) || !spool_durable(s, fd) ||
        rename(fresh.c_str(), (s->dir + "/acked").c_str()) != 0 || !spool_dir_durable(s)) {
        close(fd);
        return false;
    }
    if (s->ack_fd >= 0) close(s->ack_fd);
    s->ack_fd = fd;
    s->ack_file_bytes = ACK_ENTRY_BYTES;
    return true;
}

bool spool_ack_file_write(spool *s, uint64_t first_unacked) {
    char e[ACK_ENTRY_BYTES];
    ack_entry(first_unacked, e);
    if (s->ack_fd < 0 || s->ack_file_bytes + ACK_ENTRY_BYTES > ACK_FILE_MAX)
        return ack_file_renew(s, e);
    if (!spool_write_all(s->ack_fd, e, sizeof e) || !spool_durable(s, s->ack_fd)) return false;
    s->ack_file_bytes += ACK_ENTRY_BYTES;
    return true;
}

void spool_read_forget(spool *s, uint64_t segment) {
    if (s->read_fd >= 0 && s->read_fd_segment == segment) {
        close(s->read_fd);
        s->read_fd = -1;
    }
    if (s->read_segment == segment) s->read_length = 0;
}

// Fills the read buffer from offset in the segment with at least need bytes
// when the file has them: false when it cannot be read.
static bool fill(spool *s, uint64_t segment, uint64_t offset, size_t need) {
    if (s->read_fd < 0 || s->read_fd_segment != segment) {
        if (s->read_fd >= 0) close(s->read_fd);
        s->read_fd = open(spool_segment_path(s, segment).c_str(), O_RDONLY | O_CLOEXEC);
        s->read_fd_segment = segment;
        if (s->read_fd < 0) return false;
    }
    size_t want = need > (size_t)READ_CHUNK ? need : (size_t)READ_CHUNK;
    if (s->read_buffer.size() < want) s->read_buffer.resize(want);
    ssize_t n;
    do
        n = pread(s->read_fd, s->read_buffer.data(), want, (off_t)offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    s->read_segment = segment;
    s->read_offset = offset;
    s->read_length = (size_t)n;
    return true;
}

// The bytes at offset already read: how many, pointed to by *p.
static size_t buffered(const spool *s, uint64_t segment, uint64_t offset, const char **p) {
    if (s->read_segment != segment || offset < s->read_offset ||
        offset >= s->read_offset + s->read_length)
        return 0;
    *p = s->read_buffer.data() + (offset - s->read_offset);
    return (size_t)(s->read_offset + s->read_length - offset);
}

bool spool_read_at(spool *s, uint64_t segment, uint64_t offset, spool_record_view *r) {
    const char *p = nullptr;
    size_t have = buffered(s, segment, offset, &p);
    spool_record_state st = spool_record_read(p, have, r);
    if (st == SPOOL_RECORD_SHORT) {
        size_t need =
            have >= SPOOL_HEADER_BYTES ? spool_record_size(p) : (size_t)SPOOL_HEADER_BYTES;
        if (!need || !fill(s, segment, offset, need)) return false;
        have = buffered(s, segment, offset, &p);
        st = spool_record_read(p, have, r);
        if (st == SPOOL_RECORD_SHORT && have >= SPOOL_HEADER_BYTES) {
            // The header says more than the first read took.
            if (!fill(s, segment, offset, spool_record_size(p))) return false;
            have = buffered(s, segment, offset, &p);
            st = spool_record_read(p, have, r);
        }
    }
    return st == SPOOL_RECORD_WHOLE;
}
