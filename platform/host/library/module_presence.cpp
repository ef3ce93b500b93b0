// Presence (bus_host.h, zq_bus_watch, zq_bus_members): requests to the
// router's own service, sent as any send is and answered by the router with
// status 0 and a payload (docs/bus.md, V1-V4).
#include "bus_frame.h"
#include "bus_host.h"
#include "labels.h"
#include "log.h"
#include "module_lock.h"
#include "module_priv.h"

#include <algorithm>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static_assert((unsigned)ZQBUS_MSG_PRESENCE == (unsigned)BUS_MSG_PRESENCE &&
                  (unsigned)ZQBUS_MSG_WATCH == (unsigned)BUS_MSG_WATCH &&
                  (unsigned)ZQBUS_MSG_MEMBERS == (unsigned)BUS_MSG_MEMBERS,
              "the router's message ids are part of the wire format");
static_assert((int)ZQBUS_PRESENCE_JOINED == (int)BUS_PRESENCE_JOINED &&
                  (int)ZQBUS_PRESENCE_LEFT == (int)BUS_PRESENCE_LEFT &&
                  (int)ZQBUS_PRESENCE_PRESENT == (int)BUS_PRESENCE_PRESENT &&
                  (int)ZQBUS_PRESENCE_CUT == (int)BUS_PRESENCE_CUT,
              "the notices' events are part of the wire format");
static_assert(sizeof(zq_bus_presence) == sizeof(bus_presence), "a notice's payload");

// The module's object, for a request, and the router's id; null (errno
// EINVAL) for no module or a monitor, which sends nothing.
static zq_mod_base *requester(void *ctx, unsigned *router_id) {
    auto *p = (zq_mod_priv *)ctx;
    lib_locked hold;
    note_thread();
    if (!p || !p->self || p->monitor) {
        fail_with(EINVAL);
        return nullptr;
    }
    *router_id = p->router_id;
    return p->self;
}

// Asks the router msg with mask; its reply into reply (room bytes), its
// length into *len. 0, or -1 as send_msg() (said).
static int ask(void *ctx, unsigned msg, unsigned mask, char *reply, int room, int *len) {
    unsigned router_id = 0;
    zq_mod_base *self = requester(ctx, &router_id);
    if (!self) return -1;
    *len = room;
    return self->send_msg(ctx, (rpc_addr_t)router_id, msg, mask, nullptr, 0, reply, len, 0);
}

// A router whose answer is not what its service gives (an older one, or a
// module in its place): said, EPROTO.
static int odd_answer(unsigned msg, int len) {
    zq_fail("%s to the bus router: an answer of %d bytes, not the router's own", msg_label(msg),
            len);
    return fail_with(EPROTO);
}

int zq_bus_watch(void *ctx, int on) {
    int32_t result;
    int len;
    if (ask(ctx, ZQBUS_MSG_WATCH, on ? 1 : 0, (char *)&result, sizeof result, &len) < 0) return -1;
    if (len != (int)sizeof result) return odd_answer(ZQBUS_MSG_WATCH, len);
    if (result == BUS_WATCH_FULL) {
        zq_fail("cannot watch who joins and leaves the bus: it has its most watchers already");
        return fail_with(EUSERS);
    }
    if (result == BUS_WATCH_NO_ROOM) {
        zq_fail("cannot watch who joins and leaves the bus: no room for who is on it now");
        return fail_with(ENOBUFS);
    }
    if (result != BUS_WATCH_OK) return odd_answer(ZQBUS_MSG_WATCH, len);
    lib_locked hold;
    ((zq_mod_priv *)ctx)->watching = on != 0; // renewed when it rejoins
    return 0;
}

int zq_bus_members(void *ctx, int *ids, int max) {
    if (max < 0 || (max > 0 && !ids)) return fail_with(EINVAL);
    enum { MOST = ZQBUS_REPLY_MAX / (int)sizeof(int32_t) };
    auto *answer = (int32_t *)malloc(ZQBUS_REPLY_MAX);
    if (!answer) return fail_with(ENOMEM);
    int len;
    int r = ask(ctx, ZQBUS_MSG_MEMBERS, 0, (char *)answer, ZQBUS_REPLY_MAX, &len);
    if (r == 0 && (len < (int)sizeof(int32_t) || len % (int)sizeof(int32_t) || len > MOST * 4))
        r = odd_answer(ZQBUS_MSG_MEMBERS, len);
    if (r < 0) {
        free(answer);
        return -1;
    }
    int carried = len / (int)sizeof(int32_t) - 1;
    std::sort(answer + 1, answer + 1 + carried);
    int n = carried < max ? carried : max;
    for (int i = 0; i < n; i++)
        ids[i] = answer[1 + i];
    int total = answer[0];
    free(answer);
    return total;
}
