// Monitors: a copy of every message routed and every answer passed on, or
// cut off and told why (docs/bus.md, W1-W3). A monitor never holds what a
// module needs: one the pool cannot take a copy for, or that holds pool
// bytes a module waits for, is cut off.
#include "router_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Cuts a monitor off: what waits for it goes, but for a frame part written,
// and it is told why before its connection is closed.
void cut_off(client *m, const char *why) {
    router *r = m->r;
    zq_log_limited(&r->rate_monitor, ZQ_LOG_WARN, "a monitor %s; cut off", why);
    m->len = boundary(m);
    m->n_sends = m->n_messages = 0;
    if (m->cap > MIN_QUEUE) { // what went is given back at once
        size_t cap = m->len + 256;
        if (char *b = (char *)realloc(m->out, cap)) m->out = b, m->cap = cap;
        account(m);
    }
    bus_frame f = {};
    f.type = BUS_REFUSE;
    f.from = r->own_id;
    f.status = -1;
    char text[96];
    snprintf(text, sizeof text, "the bus router cut this monitor off: it %s", why);
    f.len = (uint32_t)strlen(text);
    queue(m, &f, text);
    m->closing = 1;
    watch(m);
}

// A monitor whose socket took nothing of its queue for its stall limit:
// cut off and told why (W1). What waited for it has gone, so the refusal is
// all it holds; it is closed once its socket takes that, or when a second
// stall limit passes without it (one that reads nothing cannot be told).
void monitor_stalled(client *m, int limit_ms) {
    char why[64];
    snprintf(why, sizeof why, "left its queue unread for %d ms", limit_ms);
    cut_off(m, why);
    if (!m->dead) m->full_since = now_ms(m->r, 1);
}

// Cuts off the monitors that hold pool bytes: watching never slows the bus.
int evict_monitors(router *r) {
    int cut = 0;
    for (client *m = r->monitors.first; m; m = m->monitor_link.next) {
        r->visits++;
        if (m->closing || !excess(m->used)) continue;
        cut_off(m, "fell behind while a module waited for room");
        cut = 1;
    }
    return cut;
}

void copy_to_monitors(router *r, const bus_frame *f, const char *payload) {
    size_t size = sizeof *f + f->len;
    for (client *m = r->monitors.first; m; m = m->monitor_link.next) {
        r->visits++;
        if (m->closing) continue;
        if (pending(m) + size > MONITOR_LIMIT)
            cut_off(m, "fell more than 4 MiB behind the bus");
        else if (!may_hold(m, queue_growth(m, size)))
            cut_off(m, "fell behind while the router's memory was short");
        else
            queue(m, f, payload);
    }
}
