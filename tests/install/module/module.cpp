// A module of one's own, built from outside the project against the
// installed busprobe-bus: joins the bus as module ID, prints the first
// message it receives ("msg 24008 from 61: 0a0b") and leaves.
#include "bus_host.h"
#include "zq_event.h"
#include "zq_module.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

extern "C" uint64_t get_tick_count(int) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static bool done;

class probe_target : public zq_module {
  public:
    probe_target() : zq_module(51, 0, 16, 16, 0) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) == 0) fprintf(stderr, "module: joined\n");
    }

    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t from, rpc_addr_t, rpc_msg_t *msg,
               void *data, int len) override {
        printf("msg %u from %d: ", (unsigned)msg->id, (int)from);
        for (int i = 0; i < len; i++)
            printf("%02x", ((unsigned char *)data)[i]);
        printf("\n");
        fflush(stdout);
        done = true;
        return 0;
    }
};

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: module ID\n");
        return 1;
    }
    auto *mod = new probe_target;
    if (mod->create((unsigned)atoi(argv[1]), nullptr) < 0) return 2;
    while (!done)
        zq_event_schedule(zq_mod_base::get_evt_base());
    mod->destroy();
    zq_module::terminate();
}
