// The busy bus busbridge carries in bench/bridge_rate.sh: one module posts
// COUNT messages of SIZE bytes to the bridge's module as fast as the bus
// takes them (a window of 256), then waits for every verdict.
// Usage: bridge_load TO COUNT SIZE   (the router from $ZQBUS_SOCKET)
#include "bus_host.h"
#include "zq_event.h"
#include "zq_module.h"

#include <stdio.h>
#include <stdlib.h>
#include <vector>

enum { LOAD_ID = 90, LOAD_MSG = 24008 };

static int to;
static long count;
static int size;

class load : public zq_module {
  public:
    load() : zq_module(51, 0, 16, 256, 0) {}
    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *, void *,
               int) override {
        return 0;
    }
    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) exit(2); // said why
        std::vector<char> data((size_t)size);
        for (int i = 0; i < size; i++)
            data[(size_t)i] = (char)('a' + i % 26);
        long failed = 0;
        for (long i = 0; i < count; i++)
            failed += post_msg(to, LOAD_MSG, 1, data.data(), size) != 0;
        long settled = zq_bus_settle(ctx);
        if (settled > 0) failed += settled;
        if (failed) fprintf(stderr, "bridge_load: %ld of %ld posts failed\n", failed, count);
        exit(failed ? 2 : 0);
    }
};

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bridge_load TO COUNT SIZE\n");
        return 1;
    }
    to = atoi(argv[1]);
    count = atol(argv[2]);
    size = atoi(argv[3]);
    load m;
    if (m.create(LOAD_ID, nullptr) < 0) return 2;
    for (;;)
        if (zq_event_turn(1000) < 0) return 2; // off the bus before it was done
}
