// Backpressure a module can use (docs/bus.md, P4): a post that fails at once
// rather than waiting for room, a post of which only the latest matters,
// and how many of the module's messages wait for a destination.
//
// A latest post that finds no room among those on their way is kept here,
// in place of an earlier kept one of the same destination and message id,
// and written when a verdict makes room (from the loop), before the next
// post of the module, or before the module leaves or the program ends: so
// the producer never waits while its reading could be replaced, and the
// readings it keeps are at most one per destination and message id.
#include "arena.h"
#include "bus_host.h"
#include "module_lock.h"
#include "module_priv.h"

#include <errno.h>
#include <string.h>

// The most latest posts a module keeps at once; one more waits for room as
// any post does.
enum { PARKED_MAX = 16 };

static void forget(zq_mod_priv *p, int i) {
    arena_free(p->parked[i].data);
    memmove(&p->parked[i], &p->parked[i + 1], (size_t)(p->n_parked - i - 1) * sizeof *p->parked);
    p->n_parked--;
}

void unpark(zq_mod_priv *p, const bus_frame *f) {
    for (int i = 0; i < p->n_parked; i++)
        if (p->parked[i].to == f->to && p->parked[i].msg == f->msg) {
            forget(p, i);
            return;
        }
}

int park(zq_mod_priv *p, bus_frame *f, const char *data, int len) {
    if (!p->parked) p->parked = (parked_post *)arena_alloc(PARKED_MAX * sizeof *p->parked);
    if (!p->parked || p->n_parked == PARKED_MAX) return -1;
    char *copy = len ? (char *)arena_alloc((size_t)len) : nullptr;
    if (len && !copy) return -1;
    if (len) memcpy(copy, data, (size_t)len);
    p->parked[p->n_parked++] = {f->to, f->msg, f->mask, len, len, copy};
    return 0;
}

int write_parked(zq_mod_priv *p, bool wait) {
    while (p->n_parked && p->fd >= 0) {
        parked_post k = p->parked[0];
        if (!wait && !flight_fits(p, (int)sizeof(bus_frame) + k.len)) return 0;
        // Taken off first: the write lets go of the lock, and another
        // thread's post may keep a newer one meanwhile, behind this one.
        p->parked[0].data = nullptr;
        forget(p, 0);
        bus_frame f = {};
        f.type = BUS_POST;
        f.flags = BUS_F_LATEST;
        f.from = p->id;
        f.to = k.to;
        f.msg = k.msg;
        f.mask = k.mask;
        int r = post_now(p, &f, k.data, k.len);
        arena_free(k.data);
        if (r < 0) return -1;
    }
    return 0;
}

int drop_parked(zq_mod_priv *p) {
    int n = p->n_parked;
    while (p->n_parked)
        forget(p, p->n_parked - 1);
    arena_free(p->parked);
    p->parked = nullptr;
    return n;
}

int zq_bus_post_nowait(void *ctx, rpc_addr_t to, unsigned msg, unsigned mask, char *data, int len) {
    if (!ctx) return fail_with(EINVAL);
    return post_via((zq_mod_priv *)ctx, to, msg, mask, data, len, POST_NOWAIT);
}

int zq_bus_post_latest(void *ctx, rpc_addr_t to, unsigned msg, unsigned mask, char *data, int len) {
    if (!ctx) return fail_with(EINVAL);
    return post_via((zq_mod_priv *)ctx, to, msg, mask, data, len, POST_LATEST);
}

// The posts and broadcasts on their way whose verdict has not come: the
// router holds them, or has not read them yet. A delivered one is the
// receiver's, and is no longer counted.
int zq_bus_backlog(void *ctx, rpc_addr_t to) {
    auto *p = (zq_mod_priv *)ctx;
    lib_locked hold;
    if (!p) return fail_with(EINVAL);
    if (p->fd < 0 || p->monitor) return fail_with(ENOTCONN);
    int n = 0;
    for (int i = 0; i < p->n_flight; i++) {
        const in_flight *r = &p->flight[(p->flight_head + i) % p->flight_depth];
        n += r->seq && (r->to == to || r->type == BUS_BROADCAST);
    }
    for (int i = 0; i < p->n_parked; i++)
        n += p->parked[i].to == to;
    return n;
}
