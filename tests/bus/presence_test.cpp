// Modules that rejoin by themselves, and presence on the bus: who joins and
// leaves, told to watching modules, and who is on the bus now (bus_host.h;
// docs/bus.md, V1-V4). Real routers and modules (presence_mod.cpp).
#include "bus.h"
#include "raw_client.h"

#include <algorithm>
#include <signal.h>
#include <time.h>
#include <unistd.h>

using presence = bus_test;

namespace {

void sleep_ms(int ms) {
    timespec ts = {ms / 1000, ms % 1000 * 1000000L};
    nanosleep(&ts, nullptr);
}

// How long a router may be away: long enough that waits which double
// without a cap would have grown to seconds by its return.
const int ROUTER_AWAY_MS = 2500;
// A module that rejoins is back this soon after its router listens again,
// under every preset (asan, and armhf under an emulator, included): its
// waits between tries are at most 250 ms, and a try takes a connection and
// the router's answer.
const long long BACK_WITHIN_MS = 1000;

std::vector<std::string> said(const child *c) {
    return lines(c->out);
}

std::vector<std::string> errors(const child *c) {
    return lines(c->err);
}

} // namespace

class presence_bus : public presence {
  protected:
    // Posts message msg to module to from a connection of the test's own,
    // module 60, which joins at the first post and stays.
    void post(int to, int msg) {
        if (poster < 0) poster = raw_join(sock, 60);
        ASSERT_GE(poster, 0);
        ASSERT_TRUE(send_all(poster, frame(BUS_POST, 60, to, (uint32_t)msg)));
    }
    void TearDown() override {
        if (poster >= 0) close(poster);
        presence::TearDown();
    }
    child *module(int id, const std::string &mode, size_t ready_lines = 1) {
        child *c = spawn({program("presence_mod"), std::to_string(id), mode});
        EXPECT_TRUE(wait_lines(c, ready_lines)) << c->err;
        return c;
    }
    void router_away() {
        if (poster >= 0) close(poster);
        poster = -1;
        stop(router);
        delete router;
        router = nullptr;
    }
    int poster = -1;
};

TEST_F(presence_bus, a_module_with_rejoining_on_comes_back_soon_after_its_router) {
    child *m = module(70, "rejoin");
    router_away();
    ASSERT_TRUE(wait_lines(m, 2)) << m->err; // its on_release()
    sleep_ms(ROUTER_AWAY_MS);
    ASSERT_NO_FATAL_FAILURE(restart_router({}));
    long long listening = now_ms();
    ASSERT_TRUE(wait_lines(m, 3, 5000)) << m->err; // its on_run() again
    long long back_ms = now_ms() - listening;
    printf("back %lld ms after the router\n", back_ms);
    EXPECT_LE(back_ms, BACK_WITHIN_MS);
    EXPECT_EQ(said(m), (std::vector<std::string>{"run", "release", "run"}));

    // Back on the bus: it takes messages, and its end is a good one.
    ASSERT_NO_FATAL_FAILURE(post(70, 99));
    ASSERT_TRUE(wait_exit(m));
    EXPECT_EQ(m->status, 0) << m->err;
    // The loss and the return, once each, whatever the tries between.
    std::vector<std::string> err = errors(m);
    ASSERT_EQ(err.size(), 2u) << m->err;
    EXPECT_NE(err[0].find("lost the connection to the bus router"), std::string::npos) << err[0];
    EXPECT_NE(err[1].find("joined the bus at " + sock + " again"), std::string::npos) << err[1];
}

// What becomes of a module that does not come back: the loss is a failure.
struct staying_away {
    const char *mode;
    std::vector<std::string> said;
    const char *error; // on its standard error
};

TEST_F(presence_bus, a_module_that_stays_off_the_bus_ends_with_status_2) {
    const staying_away cases[] = {
        {"stay", {"run"}, "lost the connection to the bus router"},
        {"rejoin-once", {"run", "release"}, "stays off the bus: rejoining was turned off"},
    };
    for (const staying_away &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_NO_FATAL_FAILURE(restart_router({}));
        child *m = module(70, c.mode);
        router_away();
        ASSERT_TRUE(wait_exit(m)) << m->err;
        EXPECT_EQ(m->status, 2) << m->err;
        EXPECT_EQ(said(m), c.said);
        EXPECT_NE(m->err.find(c.error), std::string::npos) << m->err;
    }
}

// A module that joins, one that leaves, one killed, and an id taken again
// the moment its holder hangs up: the watcher is told each once, in order,
// after those that were on the bus when it began.
TEST_F(presence_bus, a_watcher_is_told_each_join_and_leave_once_in_order) {
    module(71, "stay");
    ASSERT_NO_FATAL_FAILURE(post(71, 1)); // the test's own module joins
    child *w = module(70, "watch", 3);    // watching, and the two present
    size_t seen = 3;
    auto next = [&](size_t more) {
        seen += more;
        ASSERT_TRUE(wait_lines(w, seen)) << w->out << w->err;
    };

    child *b = module(72, "stay");
    ASSERT_NO_FATAL_FAILURE(next(1));
    ASSERT_NO_FATAL_FAILURE(post(72, 99)); // it ends by itself
    ASSERT_TRUE(wait_exit(b));
    ASSERT_NO_FATAL_FAILURE(next(1));

    child *c = module(73, "stay");
    kill(c->pid, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(next(2));

    // Module 74 hangs up and another connection takes its id at once.
    int first = raw_join(sock, 74);
    ASSERT_GE(first, 0);
    ASSERT_NO_FATAL_FAILURE(next(1));
    int second = raw_connect(sock);
    ASSERT_GE(second, 0);
    close(first);
    ASSERT_TRUE(send_all(second, frame(BUS_HELLO, 74, 51)));
    EXPECT_EQ(read_frame(second, 3000).type, BUS_WELCOME);
    ASSERT_NO_FATAL_FAILURE(next(2));

    ASSERT_NO_FATAL_FAILURE(post(70, 98));
    ASSERT_NO_FATAL_FAILURE(next(1));
    ASSERT_NO_FATAL_FAILURE(post(70, 99));
    ASSERT_TRUE(wait_exit(w));
    close(second);
    EXPECT_EQ(w->status, 0) << w->err;
    std::vector<std::string> told = said(w);
    ASSERT_GE(told.size(), 3u);
    std::sort(told.begin() + 1, told.begin() + 3); // those present come in no order of their own
    EXPECT_EQ(told, (std::vector<std::string>{
                        "watching",
                        "presence 60 present",
                        "presence 71 present",
                        "presence 72 joined",
                        "presence 72 left",
                        "presence 73 joined",
                        "presence 73 left",
                        "presence 74 joined",
                        "presence 74 left",
                        "presence 74 joined",
                        "members 4: 60 70 71 74",
                    }));
}

// A watcher that rejoins watches again by itself: it is told who joins the
// router it came back to.
TEST_F(presence_bus, a_watcher_that_rejoins_watches_again) {
    module(71, "stay");
    child *w = module(70, "watch-rejoin", 2); // watching, and module 71 present
    router_away();
    ASSERT_TRUE(wait_lines(w, 3)) << w->err; // its on_release()
    ASSERT_NO_FATAL_FAILURE(restart_router({}));
    ASSERT_TRUE(wait_lines(w, 4, 5000)) << w->err; // back
    module(72, "stay");
    ASSERT_TRUE(wait_lines(w, 5)) << w->out << w->err;
    ASSERT_NO_FATAL_FAILURE(post(70, 99));
    ASSERT_TRUE(wait_exit(w));
    EXPECT_EQ(w->status, 0) << w->err;
    EXPECT_EQ(said(w),
              (std::vector<std::string>{"watching", "presence 71 present", "release", "back",
                                        "presence 72 joined", "presence 60 joined"}));
}
