// A module for the tests of rejoining and presence (presence_test.cpp).
//   presence_mod ID stay        joins and stays; prints "run" once it has joined
//   presence_mod ID rejoin      joins with rejoining on; prints "run" at each
//                               on_run() and "release" at each on_release(),
//                               where it also posts (to fail at once, quietly,
//                               while it is away: else it prints "posted")
//   presence_mod ID rejoin-once as rejoin, but turns rejoining off in its
//                               first on_release(): it stays off the bus
//   presence_mod ID watch       watches who joins and leaves; prints
//                               "watching" once the router has answered,
//                               then "presence ID EVENT" for each notice
//   presence_mod ID watch-rejoin as watch, with rejoining on: watches once,
//                               prints "release" when it loses the router and
//                               "back" when it has joined again
// Every mode prints "members N: ID..." (zq_bus_members) for a post of
// message 98, and ends (terminate) at a post of message 99.
#include "bus_host.h"
#include "console.h"
#include "zq_event.h"
#include "zq_module.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

enum { MSG_MEMBERS = 98, MSG_END = 99 };

static const char *mode = "stay";

static void say(const char *line) {
    __wrap_printf("%s\n", line);
    fflush(stdout);
}

static const char *event_name(int32_t event) {
    switch (event) {
    case ZQBUS_PRESENCE_JOINED:
        return "joined";
    case ZQBUS_PRESENCE_LEFT:
        return "left";
    case ZQBUS_PRESENCE_PRESENT:
        return "present";
    case ZQBUS_PRESENCE_CUT:
        return "cut";
    }
    return "?";
}

static void print_members(void *ctx) {
    int ids[64];
    int n = zq_bus_members(ctx, ids, 64);
    std::string line = "members " + std::to_string(n) + ":";
    for (int i = 0; i < n && i < 64; i++)
        line += " " + std::to_string(ids[i]);
    say(line.c_str());
}

class presence_mod : public zq_module {
    int runs = 0;

  public:
    presence_mod() : zq_module(51, 0, 16, 16, 0) {}

    int filter(void *ctx, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t from, rpc_addr_t, rpc_msg_t *msg,
               void *data, int len) override {
        if (from == 51 && msg->id == ZQBUS_MSG_PRESENCE && len == sizeof(zq_bus_presence)) {
            zq_bus_presence p;
            memcpy(&p, data, sizeof p);
            char line[64];
            snprintf(line, sizeof line, "presence %d %s", p.id, event_name(p.event));
            say(line);
        } else if (msg->id == MSG_MEMBERS) {
            print_members(ctx);
        } else if (msg->id == MSG_END) {
            terminate();
        }
        return 0;
    }

    void on_run(void *ctx) override {
        if (!strncmp(mode, "watch", 5)) {
            if (!strcmp(mode, "watch-rejoin")) zq_bus_set_rejoin(ctx, 1);
            if (runs++)
                say("back"); // watching again, by the library
            else if (zq_bus_watch(ctx, 1) == 0)
                say("watching");
            return;
        }
        if (!strncmp(mode, "rejoin", 6)) zq_bus_set_rejoin(ctx, 1);
        if (zq_bus_joined(ctx) == 0) say("run");
    }

    void on_release() override {
        if (!strcmp(mode, "stay") || !strcmp(mode, "watch")) return;
        if (post_msg(60, 1, 0, nullptr, 0) == 0 || errno != ENOTCONN) say("posted");
        say("release");
        if (!strcmp(mode, "rejoin-once")) zq_bus_set_rejoin(priv_, 0);
    }
};

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: presence_mod ID [stay|rejoin|rejoin-once|watch]\n");
        return 1;
    }
    if (argc > 2) mode = argv[2];
    auto *m = new presence_mod;
    if (m->create((unsigned)strtoul(argv[1], nullptr, 0), nullptr) < 0) return 1;
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}
