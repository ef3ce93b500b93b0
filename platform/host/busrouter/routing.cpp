// Routing messages: a post or send to one module, a broadcast to every other
// one, and a receiver's answer back to its sender.
#include "router_state.h"

#include <stdlib.h>

client *find_module(const router *r, int id) {
    return (client *)index_find(&r->modules, id);
}

// A message whose sender has stopped waiting is answered so, not handed over.
static int expired(client *c, const bus_frame *f) {
    if (ms_until(c->r, (uint32_t)f->status) > 0) return 0;
    zq_log(ZQ_LOG_INFO, "message %u from module %d expired before it was handed over", f->msg,
           c->id);
    reply(c, BUS_VERDICT, f, BUS_EXPIRED, nullptr);
    return 1;
}

frame_result unicast(client *c, bus_frame *f, const char *payload) {
    router *r = c->r;
    client *to = find_module(r, f->to);
    if (!to) {
        reply(c, BUS_VERDICT, f, BUS_NO_MODULE, nullptr);
        return frame_done;
    }
    if (expired(c, f)) return frame_done;
    if (f->type == BUS_SEND) {
        // The sender waits in its own input, never its receiver (S6, S7):
        // for one of its sends to end, or for room for the answer.
        send_room sr = sender_room(c);
        if (sr != send_room_ok) {
            hold(c, sr == send_room_none_left ? c : nullptr, f);
            c->sends_wait = sr == send_room_none_left;
            return frame_held;
        }
    }
    // A latest post needs no room where it takes an earlier one's place (P4).
    if (replace_latest(to, f, payload) == latest_replaced) {
        copy_to_monitors(r, f, payload);
        delivered(c, f);
        return frame_done;
    }
    size_t size = sizeof *f + f->len;
    if (!room_for_message(to, size)) {
        client *b = blocker(to, size);
        if (b && b->id == c->gave_up_id && b->drained == c->gave_up_drained) {
            reply(c, BUS_VERDICT, f, BUS_OVERLOADED, not_reading(r, b->id));
            return frame_done;
        }
        hold(c, b, f);
        return frame_held;
    }
    // A send is answered by its receiver, or the router says what became of
    // it (sends.cpp); the receiver and monitors see its ticket.
    if (f->type == BUS_SEND && !start_send(c, to, f)) {
        reply(c, BUS_VERDICT, f, BUS_OVERLOADED, "the bus router is out of memory");
        return frame_done;
    }
    queue(to, f, payload);
    copy_to_monitors(r, f, payload);
    if (f->type == BUS_POST) delivered(c, f);
    return frame_done;
}

static int owe(client *c, int id) {
    if (c->n_owed == c->owed_cap) {
        int cap = c->owed_cap ? 2 * c->owed_cap : 16;
        int *o = (int *)realloc(c->owed, (size_t)cap * sizeof *o);
        if (!o) return -1;
        c->owed = o;
        c->owed_cap = cap;
        account(c); // charged as it is allocated
    }
    c->owed[c->n_owed++] = id;
    return 0;
}

// Every other module gets the message as soon as it has room; the verdict
// waits for the last of them.
frame_result broadcast(client *c, bus_frame *f, const char *payload) {
    router *r = c->r;
    f->to = 0;
    if (expired(c, f)) return frame_done;
    size_t size = sizeof *f + f->len;
    if (!c->held) {
        c->n_owed = 0;
        for (client *o = r->clients; o; o = o->next) {
            r->visits++;
            if (o->kind != MODULE || o->dead || o == c) continue;
            if (room_for_message(o, size))
                queue(o, f, payload);
            else if (owe(c, o->id) < 0)
                zq_log(ZQ_LOG_ERR, "out of memory: a broadcast skips module %d", o->id);
        }
        copy_to_monitors(r, f, payload);
    } else {
        int kept = 0;
        for (int i = 0; i < c->n_owed; i++) {
            client *o = find_module(r, c->owed[i]);
            if (!o) continue; // it left the bus
            if (room_for_message(o, size))
                queue(o, f, payload);
            else
                c->owed[kept++] = c->owed[i];
        }
        c->n_owed = kept;
    }
    if (c->n_owed == 0) {
        delivered(c, f);
        return frame_done;
    }
    hold(c, blocker(find_module(r, c->owed[0]), size), f);
    return frame_held;
}

// An answer is never held for room: its sender's room was reserved when
// the send was taken (S6).
frame_result acknowledge(client *c, bus_frame *f, const char *payload) {
    answer_send(c, f, payload);
    return frame_done;
}
