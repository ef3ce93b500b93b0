// See sim_inspect.h. Reads the router's own records (router_state.h).
#include "sim_inspect.h"

#include "router_state.h"

#include <string.h>

// The messages in c's queue not gone out whole (counting stops past most),
// and their bytes not yet written.
static size_t count_messages(const client *c, size_t most, size_t *bytes) {
    size_t n = 0;
    *bytes = 0;
    // Frames lie header then payload, back to back, from next_start up to len. Bytes before off
    // are already written, so a frame counts while its end is past off. For example, a frame at
    // 100 ending at 150 with off 120 adds 30 bytes; with off 40 it adds all 50. Counting stops
    // once n reaches most, so message_bytes covers only the counted frames.
    for (size_t at = c->next_start; at < c->len && n < most;) {
        bus_frame f;
        // The header is copied out because the bytes in out need not be aligned for bus_frame.
        memcpy(&f, c->out + at, sizeof f);
        size_t end = at + sizeof f + f.len;
        // Frames that are not messages, such as verdicts and answers, are stepped over but not
        // counted.
        if (end > c->off && is_message(f.type)) {
            n++;
            *bytes += end - (at > c->off ? at : c->off);
        }
        at = end;
    }
    return n;
}

void sim_inspect(const router *r, sim_router_view *v) {
    v->pool = r->pool;
    v->pool_used = r->pool_used;
    v->floor = FLOOR;
    // The vector is cleared and reused, so each call gives a fresh view in the order of the
    // router's client list.
    v->clients.clear();
    for (const client *c = r->clients; c; c = c->next) {
        sim_client_view cv = {};
        cv.fd = c->w.fd;
        cv.dead = c->dead != 0;
        cv.module = c->kind == MODULE;
        cv.id = c->kind == MODULE ? c->id : -1;
        cv.charged = c->used;
        cv.queued = pending(c);
        cv.unread = c->rd.end - c->rd.start;
        // This sums the output buffer's capacity, the input reader's capacity and the owed array's
        // capacity in bytes. The record itself is reported apart, in record.
        cv.allocated = c->cap + c->rd.cap + (size_t)c->owed_cap * sizeof *c->owed;
        cv.record = sizeof *c;
        // Counting to 1025, one past the 1024-message bound, is enough to see the bound broken
        // without walking a longer queue.
        cv.messages = count_messages(c, 1025, &cv.message_bytes);
        cv.held = c->held != 0;
        cv.input_cap = c->rd.cap;
        cv.first_frame = bus_reader_first_size(&c->rd);
        cv.in_line = c->in_line != 0;
        v->clients.push_back(cv);
    }
}

// Whether c's queue holds a frame of this type not gone out whole whose
// msg (or seq) is key.
static bool holds(const router *r, int fd, uint16_t type, uint32_t key, bool by_seq) {
    for (const client *c = r->clients; c; c = c->next) {
        // Only a live client on fd is searched; a dead record on the same fd never matches.
        if (c->w.fd != fd || c->dead) continue;
        for (size_t at = c->next_start; at < c->len;) {
            bus_frame f;
            memcpy(&f, c->out + at, sizeof f);
            // at is moved to the frame's end before the test, so the next line's at > c->off asks
            // whether any of the frame is still unwritten.
            at += sizeof f + f.len;
            // BUS_SEND here stands for any type is_message accepts, so a post or broadcast with
            // that msg also matches.
            bool match = type == BUS_SEND ? is_message(f.type) : f.type == type;
            if (at > c->off && match && (by_seq ? f.seq : f.msg) == key) return true;
        }
    }
    return false;
}

bool sim_queue_holds(const router *r, int fd, uint32_t msg) {
    return holds(r, fd, BUS_SEND, msg, false);
}

bool sim_queue_holds_verdict(const router *r, int fd, uint32_t seq) {
    return holds(r, fd, BUS_VERDICT, seq, true);
}

bool sim_queue_holds_answer(const router *r, int fd, uint32_t seq) {
    return holds(r, fd, BUS_ACK, seq, true);
}

int sim_module_fd(const router *r, int id) {
    // The fd is found through the router's own lookup by id, not through the view, so the oracle
    // can compare the two.
    const client *c = find_module(r, id);
    return c ? c->w.fd : -1;
}
