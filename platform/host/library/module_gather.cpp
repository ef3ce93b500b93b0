// Frames written together. Within a turn of the loop, a single-threaded
// program's posts, broadcasts, async sends and acknowledgements are
// gathered and written in one go: when the gathered bytes would pass
// GATHER_BYTES, before the process waits for anything (its own wait, or
// the loop's), before the turn ends, and before any other frame of the
// module goes out, so that the frames keep their order and nothing waits
// on a frame not yet written. A producer of many small messages then makes
// one system call for a window of them, not one each.
#include "arena.h"
#include "bus_socket.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <errno.h>
#include <string.h>

enum { GATHER_BYTES = 64 * 1024, GATHER_FRAME = 4096 };

static int turns;             // turns of the loop under way on its thread
static unsigned turn;         // which turn, counted from 1
static zq_mod_priv *to_flush; // the modules with gathered frames

void gather_turn(int delta) {
    if (delta > 0 && !turns) turn++; // a new turn: nothing written in it yet
    turns += delta;
}

void note_written(zq_mod_priv *p) {
    p->wrote_turn = turn;
}

// Only frames behind others of the module's on their way are gathered: the
// first goes at once, so a module that writes one now and then (a one-shot
// program's request) neither waits for the turn's end nor takes a buffer.
bool may_gather(zq_mod_priv *p, size_t size) {
    if (!turns || lib_threaded() || p->writing || p->fd < 0 || size > GATHER_FRAME) return 0;
    if (!p->gather_len && !p->n_flight && !p->n_async && p->wrote_turn != turn) return 0;
    if (p->gather_len + size > GATHER_BYTES) return 0; // the write that follows takes them first
    if (!p->gather) p->gather = (char *)arena_alloc(GATHER_BYTES);
    return p->gather != nullptr;
}

void gather(zq_mod_priv *p, bus_frame *f, const char *data, int len) {
    size_t size = sizeof *f + (size_t)len;
    f->len = (uint32_t)len;
    memcpy(p->gather + p->gather_len, f, sizeof *f);
    if (len) memcpy(p->gather + p->gather_len + sizeof *f, data, (size_t)len);
    p->gather_len += size;
    if (!p->to_flush) {
        p->to_flush = true;
        p->flush_next = to_flush;
        to_flush = p;
    }
}

int write_gathered(zq_mod_priv *p, struct timeval *left) {
    size_t len = p->gather_len;
    if (!len) return 0;
    p->gather_len = 0;
    int fd = p->fd;
    fd_use();
    lib_unlock();
    int r = bus_write_frame(fd, p->gather, len, nullptr, 0, left);
    int err = errno;
    lib_lock();
    fd_unuse();
    if (r == 0) return 0;
    if (p->fd >= 0) { // said as the first of them fails
        bus_frame first;
        memcpy(&first, p->gather, sizeof first);
        say_send_failure(p, &first, err);
        lose_bus(p, true);
    }
    return fail_with(err == EPIPE ? ECONNRESET : err);
}

static void flush(zq_mod_priv *p) {
    if (!p->gather_len || p->fd < 0) {
        p->gather_len = 0;
        return;
    }
    struct timeval left = bus_time_left(default_timeout_ms());
    if (begin_write(p, &left) < 0) return; // takes them out first
    p->writing = false;
    lib_wake_all();
}

void flush_gathered(void) {
    while (zq_mod_priv *p = to_flush) {
        to_flush = p->flush_next;
        p->to_flush = false;
        flush(p);
    }
}

void forget_gathered(zq_mod_priv *p) {
    flush(p);
    for (zq_mod_priv **pp = &to_flush; p->to_flush && *pp; pp = &(*pp)->flush_next) {
        if (*pp != p) continue;
        *pp = p->flush_next;
        p->to_flush = false;
        break;
    }
    arena_free(p->gather);
    p->gather = nullptr;
}
