#include "waiting_sends.h"

// A sender waits for each send (send_msg) or for a few at a time
// (send_msg_async), so this many cover a busy bus; past it the oldest goes.
enum { KEPT = 256 };

struct waiting_send {
    bool used;
    int from, to;
    uint32_t seq;
    int64_t at_us;
};

static waiting_send kept[KEPT];
static int next_slot; // the oldest, once every slot has been used

static waiting_send *find(int from, int to, uint32_t seq) {
    for (waiting_send &w : kept)
        if (w.used && w.from == from && w.to == to && w.seq == seq) return &w;
    return nullptr;
}

void send_shown(int from, int to, uint32_t seq, int64_t at_us) {
    waiting_send *w = find(from, to, seq);
    if (!w) {
        w = &kept[next_slot];
        next_slot = (next_slot + 1) % KEPT;
    }
    *w = {true, from, to, seq, at_us};
}

int64_t send_acknowledged(int receiver, int sender, uint32_t seq, int64_t at_us) {
    waiting_send *w = find(sender, receiver, seq);
    if (!w) return -1;
    w->used = false;
    return at_us - w->at_us;
}
