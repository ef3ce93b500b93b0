// How a module's process ends, whatever the module object's storage: every
// way out ends the process, none waits for ever.
//   ending STORAGE WAY ID LIVE
//       the module lives as STORAGE:
//         global     a global object, destroyed by exit() (the program
//                    ending_global, built from this file, has it)
//         static     a static object of a function, destroyed by exit()
//         heap       new, never deleted
//         placement  constructed in a buffer of its own, never destroyed
//       joins as ID and, from on_run(), posts one stamped message to LIVE
//       (posted), then ends by WAY:
//         terminate  zq_module::terminate() at once, the verdict on its way
//         exit       exit(0) at once
//         return     main() returns once on_run() has run
//         worker     a thread of its own posts to LIVE without a pause,
//                    through a second module (ID + 1000) on the heap;
//                    once it has posted 100, zq_module::terminate(); a
//                    global or static module's destructor then says how
//                    many posts returned while it waited 100 ms
//                    (posts_during_exit)
//         silent     once it has joined, stops its router (SIGSTOP),
//                    posts 16 more and calls
//                    zq_module::terminate(): no verdict comes; the process
//                    ends after one wait for them all
//         wait       says "ready" once the verdict has come and turns the
//                    loop with zq_event_schedule() for ever: the test ends
//                    it (a signal, or its router stopped)
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <atomic>
#include <new>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

static const char *way;
static rpc_addr_t live;
static bool ran;
static std::atomic<long> worker_posts;

// Stops the router at ZQBUS_SOCKET, found by the peer of a connection of
// our own: 0, or -1.
static int stop_router() {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const char *path = getenv("ZQBUS_SOCKET");
    if (!path || strlen(path) >= sizeof addr.sun_path) return -1;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ucred peer = {};
    socklen_t len = sizeof peer;
    int r = fd < 0 || connect(fd, (sockaddr *)&addr, sizeof addr) < 0 ||
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0
                ? -1
                : kill(peer.pid, SIGSTOP);
    if (fd >= 0) close(fd);
    return r;
}

class helper_module : public zq_module {
  public:
    helper_module() : zq_module(51, 0, 16, 16, 0) {}
};

static unsigned own_id;

class ending_module : public zq_module {
  public:
    ending_module() : zq_module(51, 0, 16, 16, 0) {}
    // exit() destroys a global or static module: with a worker, how many
    // of its posts returned while this one waited 100 ms here.
    ~ending_module() override {
        if (!way || strcmp(way, "worker")) return;
        long before = worker_posts;
        usleep(100000);
        say("posts_during_exit", "%ld", worker_posts - before);
    }

    void on_run(void *ctx) override {
        ran = true;
        stamp s = make_stamp(0, 0);
        int r = post_msg(live, 1, 0, (char *)&s, sizeof s);
        say_call("posted", r, errno);
        if (!strcmp(way, "terminate")) zq_module::terminate();
        if (!strcmp(way, "exit")) exit(0);
        if (!strcmp(way, "worker")) {
            // Through a module of its own on the heap: a thread that calls
            // the module exit() destroys would race with its destructor.
            auto *other = new helper_module();
            say_call("helper", other->create(own_id + 1000, nullptr), errno);
            std::thread(post_for_ever, other).detach();
            while (worker_posts < 100)
                usleep(1000);
            zq_module::terminate();
        }
        if (!strcmp(way, "silent")) {
            {
                int got = zq_bus_joined(ctx);
                say_call("joined", got, errno);
            }
            {
                int got = stop_router();
                say_call("router_stopped", got, errno);
            }
            for (uint32_t n = 1; n <= 16; n++) {
                stamp more = make_stamp(0, n);
                post_msg(live, 1, 0, (char *)&more, sizeof more);
            }
            zq_module::terminate();
        }
        if (!strcmp(way, "wait")) {
            {
                int got = zq_bus_settle(ctx);
                say_call("settle", got, errno);
            }
            say("ready", "1");
        }
    }

  private:
    static void post_for_ever(zq_module *through) {
        for (uint32_t n = 1;; n++) {
            stamp s = make_stamp(1, n);
            if (through->post_msg(live, 1, 0, (char *)&s, sizeof s) == 0) worker_posts++;
        }
    }
};

// Only the program built as ending_global has a global module: in the
// others none is constructed, nor destroyed by exit().
#ifdef ENDING_GLOBAL
ending_module global_module;
#endif

[[maybe_unused]] static ending_module *static_module() {
    static ending_module module;
    return &module;
}

[[maybe_unused]] static ending_module *placed_module() {
    alignas(ending_module) static unsigned char room[sizeof(ending_module)];
    return new (room) ending_module();
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: ending global|static|heap|placement "
                        "terminate|exit|return|worker|silent|wait ID LIVE\n");
        return 1;
    }
    [[maybe_unused]] const char *storage = argv[1];
    way = argv[2];
    live = atoi(argv[4]);
#ifdef ENDING_GLOBAL
    ending_module *m = &global_module;
#else
    ending_module *m = !strcmp(storage, "static") ? static_module()
                       : !strcmp(storage, "heap") ? new ending_module()
                                                  : placed_module();
#endif
    own_id = (unsigned)atoi(argv[3]);
    if (m->create(own_id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    if (!strcmp(way, "return")) {
        turn_until_ran(ran);
        return 0;
    }
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}
