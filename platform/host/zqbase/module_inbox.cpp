// Received messages on their way to filter(): kept in order, handed over
// in batches of rx_depth, so that the loop reads the connection between
// batches and the router sees the module make room at its own pace, not
// only once everything read has been through filter().
#include "arena.h"
#include "bus_host.h"
#include "labels.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <string.h>

void queue_message(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    auto *item = (inbox_item *)arena_alloc(sizeof(inbox_item) + f->len);
    if (!item) {
        zq_log(ZQ_LOG_ERR, "out of memory: %s from %s dropped", msg_label(f->msg),
               mod_label(f->from));
        return;
    }
    item->f = *f;
    item->next = nullptr;
    item->data = (char *)(item + 1);
    if (f->len) memcpy(item->data, payload, f->len);
    p->in_bytes += sizeof *item + f->len;
    if (p->in_tail)
        p->in_tail->next = item;
    else
        p->in_head = item;
    p->in_tail = item;
    mark_ready(p);
}

static inbox_item *take_first(zq_mod_priv *p) {
    inbox_item *item = p->in_head;
    p->in_head = item->next;
    if (!p->in_head) p->in_tail = nullptr;
    p->in_bytes -= sizeof *item + item->f.len;
    return item;
}

// How filter() is told what a frame is; only a monitor is given acknowledgements.
static ZQ_RPC_FLAG_E frame_flag(uint16_t type) {
    switch (type) {
    case BUS_POST:
        return ZQ_RPC_FLAG_POST;
    case BUS_BROADCAST:
        return ZQ_RPC_FLAG_BROADCAST;
    case BUS_ACK:
        return (ZQ_RPC_FLAG_E)ZQBUS_FLAG_ACK;
    default:
        return ZQ_RPC_FLAG_SEND;
    }
}

// One message through filter(), the lock released around it. A send's
// token is filter()'s seq: zq_bus_reply() answers with it.
static void hand_over(zq_mod_priv *p, inbox_item *item) {
    bus_frame *f = &item->f;
    int answering = f->type == BUS_SEND && !p->monitor && p->fd >= 0;
    int token = answering ? owe_reply(p, f) : (int)f->seq;
    // An acknowledgement's status is shown to a monitor in the mask.
    uint32_t mask = f->type == BUS_ACK ? (uint32_t)f->status : f->mask;
    rpc_msg_t msg = {f->msg, mask, f->seq, (int32_t)f->len};
    zq_mod_base *self = p->self;
    lib_unlock();
    int r = self->filter(p, p, token, frame_flag(f->type), f->from, f->to, &msg, item->data,
                         (int)f->len);
    lib_lock();
    if (answering) answer_after_filter(p, f, token, r);
}

int run_batch(zq_mod_priv *p) {
    if (!p->in_head || !p->self) return 0;
    p->draining++;
    zq_mod_base *self = p->self;
    lib_unlock();
    self->on_prepare();
    lib_lock();
    for (int n = 0; n < p->rx_depth && p->in_head && p->self; n++) {
        inbox_item *item = take_first(p);
        hand_over(p, item);
        arena_free(item);
    }
    if (p->self) {
        self = p->self;
        lib_unlock();
        self->on_finished();
        lib_lock();
    }
    p->draining--;
    match_reading(p); // room again: the connection is read on
    if (p->in_head) mark_ready(p);
    return 1;
}

void drop_inbox(zq_mod_priv *p) {
    while (p->in_head)
        arena_free(take_first(p));
}
