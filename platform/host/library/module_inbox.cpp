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

#include <assert.h>
#include <stddef.h>
#include <string.h>

// The inbox's items lie one after another in slabs of SLAB bytes (a larger
// message in a slab of its own), and leave in the order they came: a slab
// goes once the last of its items has been through filter(), and one is
// kept for the next. So a stream of messages costs no allocation each, and
// the memory they are copied into stays warm.
static const size_t SLAB = 256 * 1024;

struct inbox_slab {
    inbox_slab *next;
    size_t used, cap;
    int live; // its items not yet through filter()
    alignas(16) char bytes[1];
};

static size_t rounded(size_t n) {
    return (n + 15) & ~(size_t)15;
}

static inbox_slab *new_slab(zq_mod_priv *p, size_t need) {
    size_t cap = need > SLAB ? need : SLAB;
    inbox_slab *s = p->slab_spare;
    if (s && s->cap >= cap) {
        p->slab_spare = nullptr;
    } else {
        s = (inbox_slab *)arena_alloc(offsetof(inbox_slab, bytes) + cap);
        if (!s) return nullptr;
        s->cap = cap;
    }
    s->next = nullptr;
    s->used = 0;
    s->live = 0;
    if (p->slab_last)
        p->slab_last->next = s;
    else
        p->slab_first = s;
    p->slab_last = s;
    return s;
}

static inbox_item *new_item(zq_mod_priv *p, uint32_t len) {
    size_t need = rounded(sizeof(inbox_item) + len);
    inbox_slab *s = p->slab_last;
    if (!s || s->used + need > s->cap) s = new_slab(p, need);
    if (!s) return nullptr;
    auto *item = (inbox_item *)(s->bytes + s->used);
    s->used += need;
    s->live++;
    item->slab = s;
    return item;
}

// The oldest slabs that hold nothing now go (one is kept for the next).
static void free_item(zq_mod_priv *p, inbox_item *item) {
    item->slab->live--;
    while (inbox_slab *s = p->slab_first) {
        if (s->live || s == p->slab_last) break;
        p->slab_first = s->next;
        if (!p->slab_spare && s->cap == SLAB)
            p->slab_spare = s;
        else
            arena_free(s);
    }
    if (p->slab_last && !p->slab_last->live && p->slab_first == p->slab_last)
        p->slab_last->used = 0; // empty: filled again from its start
}

static bool is_latest(const bus_frame *f) {
    return f->type == BUS_POST && (f->flags & BUS_F_LATEST);
}

// Where a latest post's earlier reading waits in the inbox (docs/bus.md, P4):
// the link that points at it, and whether its sender has another message
// behind it. The inbox holds at most one per sender and message id.
struct earlier_item {
    inbox_item **link; // null: none
    bool followed;
};

static earlier_item find_earlier(zq_mod_priv *p, const bus_frame *f) {
    earlier_item e = {nullptr, false};
    for (inbox_item **at = &p->in_head; *at; at = &(*at)->next) {
        const bus_frame *g = &(*at)->f;
        if (e.link && g->from == f->from) e.followed = true;
        if (is_latest(g) && g->from == f->from && g->msg == f->msg) e = {at, false};
    }
    return e;
}

// Puts item where the earlier one lies, or, when its sender sent another
// message since, behind everything (one sender's messages keep their order).
static void replace_item(zq_mod_priv *p, const earlier_item *e, inbox_item *item) {
    inbox_item *old = *e->link;
    p->in_bytes -= sizeof *old + old->f.len;
    p->in_count--;
    *e->link = old->next;
    if (p->in_tail == old) p->in_tail = nullptr;
    if (!e->followed && *e->link) { // in its place, before what followed it
        item->next = *e->link;
        *e->link = item;
    } else {
        if (!p->in_tail) // old was last: the new tail is whatever now ends the list
            for (inbox_item *i = p->in_head; i; i = i->next)
                p->in_tail = i;
        item->next = nullptr;
        if (p->in_tail)
            p->in_tail->next = item;
        else
            p->in_head = item;
        p->in_tail = item;
    }
    p->in_bytes += sizeof *item + item->f.len;
    p->in_count++;
    free_item(p, old);
}

void queue_message(zq_mod_priv *p, const bus_frame *f, const char *payload) {
    earlier_item e = {nullptr, false};
    if (is_latest(f) && !p->monitor) e = find_earlier(p, f); // a monitor sees every one
    inbox_item *item = new_item(p, f->len);
    if (!item) {
        zq_log(ZQ_LOG_ERR, "out of memory: %s from %s dropped", msg_label(f->msg),
               mod_label(f->from));
        return;
    }
    item->f = *f;
    item->next = nullptr;
    item->data = (char *)(item + 1);
    if (f->len) memcpy(item->data, payload, f->len);
    if (e.link) {
        replace_item(p, &e, item);
        mark_ready(p);
        return;
    }
    p->in_bytes += sizeof *item + f->len;
    p->in_count++;
    if (p->in_tail)
        p->in_tail->next = item;
    else
        p->in_head = item;
    p->in_tail = item;
    mark_ready(p);
}

static inbox_item *take_first(zq_mod_priv *p) {
    inbox_item *item = p->in_head;
    assert(p->in_count > 0 && p->in_bytes >= sizeof *item + item->f.len);
    p->in_head = item->next;
    if (!p->in_head) p->in_tail = nullptr;
    p->in_bytes -= sizeof *item + item->f.len;
    p->in_count--;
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
    // S2: a send reaches filter() only before its sender's deadline; its
    // sender has been told it may have been carried out, or that it was
    // not (a send read in time, answered late, never ran twice). Posts and
    // broadcasts go whenever they are read (P1).
    if (f->type == BUS_SEND && !p->monitor && send_expired(f)) {
        zq_log(ZQ_LOG_INFO, "%s: %s from %s came after its sender's deadline: dropped",
               self_label(p), msg_label(f->msg), mod_label(f->from));
        return;
    }
    bool answering = f->type == BUS_SEND && !p->monitor && p->fd >= 0;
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
        free_item(p, item);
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

// The items not yet through filter() go, and the slabs that hold nothing
// else: one whose item is in filter() now (the module deleted from its own
// filter(), say) stays until that item is done.
void drop_inbox(zq_mod_priv *p) {
    while (p->in_head)
        take_first(p)->slab->live--;
    assert(!p->in_count && !p->in_bytes);
    inbox_slab **at = &p->slab_first;
    p->slab_last = nullptr;
    while (inbox_slab *s = *at) {
        if (s->live) {
            p->slab_last = s;
            at = &s->next;
            continue;
        }
        *at = s->next;
        arena_free(s);
    }
    arena_free(p->slab_spare);
    p->slab_spare = nullptr;
}
