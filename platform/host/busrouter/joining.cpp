// Joining the bus: a hello takes a module id (docs/bus.md, J1-J3), or
// attaches a monitor.
#include "router_state.h"

#include <stdio.h>

// The module on the bus with this id. One that has hung up is let go now:
// a module that ended a moment ago (a script's last run) must not keep its
// id from the next one because its end was read after the newcomer's hello.
// What it sent before its end is taken first, as its own event would; it is
// read into its own buffer, the shared one holding the newcomer's frames.
static client *module_holding(router *r, int id) {
    client *old = find_module(r, id);
    if (!old) return nullptr;
    if (reading(old) && read_own(old, READ_CHUNK) < 0) kill(old);
    if (!old->dead && r->io.hung_up(r->io.ctx, old->w.fd)) kill(old);
    return old->dead ? nullptr : old;
}

void join(client *c, const bus_frame *f) {
    router *r = c->r;
    char why[96];
    int refusal = BUS_REFUSED;
    r->io.timer_cancel(r->io.ctx, &c->hello);
    if ((f->flags & BUS_F_DEADLINE) && ms_until(r, (uint32_t)f->status) <= 0) {
        // Its sender has given up (J1): nothing it sent is taken.
        snprintf(why, sizeof why, "the hello expired before the bus router read it");
    } else if ((f->flags & BUS_F_MONITOR) && r->n_monitors >= MONITORS_MAX) {
        // Each monitor costs a copy of every message (docs/bus.md, W3).
        snprintf(why, sizeof why, "the bus has %d monitors already", MONITORS_MAX);
    } else if (f->flags & BUS_F_MONITOR) {
        c->kind = MONITOR;
        r->n_monitors++;
        list_add(&r->monitors, c, &client::monitor_link);
    } else if (f->from == r->own_id || f->from == -1 || f->from == 0) {
        snprintf(why, sizeof why, "%d is not a module id that can join", f->from);
        refusal = BUS_ID_INVALID;
    } else if (module_holding(r, f->from)) {
        snprintf(why, sizeof why, "module %d is already on the bus", f->from);
        refusal = BUS_ID_TAKEN;
    } else {
        c->by_id = {f->from, c, nullptr};
        if (index_add(&r->modules, &c->by_id) == 0) {
            c->kind = MODULE;
            c->id = f->from;
            c->runs = (f->flags & BUS_F_RUN) != 0;
        } else {
            snprintf(why, sizeof why, "the bus router is out of memory");
        }
    }
    if (c->kind == PENDING) {
        zq_log(ZQ_LOG_INFO, "refused a module: %s", why);
        reply(c, BUS_REFUSE, f, refusal, why);
        c->closing = 1;
        return;
    }
    if (c->kind == MODULE) {
        zq_log(ZQ_LOG_INFO, "module %d joined", c->id);
        presence_joined(c);
    } else {
        zq_log(ZQ_LOG_INFO, "a monitor attached");
    }
    reply(c, BUS_WELCOME, f, 0, nullptr);
}

void hello_expired(evl_timer *t) {
    auto *c = (client *)t->arg;
    router *r = c->r;
    zq_log_limited(&r->rate_protocol, ZQ_LOG_WARN, "a connection said nothing for %d ms; closed",
                   HELLO_MS);
    kill(c);
    settle(r);
}
