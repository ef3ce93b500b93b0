// The event loop hands over every event of one wait together. A handler
// may remove another watcher whose event is in the same batch (a module
// deleting another, the router dropping a client): that event must not
// reach it.
#include "event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct pair_watch {
    int fds[2];
    evl_fd w;
    int calls;
    pair_watch *victim; // removed by this one's handler
};

void on_event(evl_fd *w, unsigned) {
    auto *p = (pair_watch *)w->arg;
    p->calls++;
    char c;
    (void)!read(p->fds[0], &c, 1);
    if (p->victim && p->victim->w.fd >= 0) {
        evl_remove(&p->victim->w);
        p->victim->w.fd = -1; // as good as freed
    }
}

TEST(EventBatch, AWatcherRemovedInTheBatchHearsNothingMore) {
    pair_watch p[2] = {};
    for (auto &x : p) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, x.fds), 0);
        x.w = {};
        x.w.fd = x.fds[0];
        x.w.cb = on_event;
        x.w.arg = &x;
        ASSERT_EQ(evl_add(&x.w, EPOLLIN), 0);
    }
    // Whichever is handled first removes the other.
    p[0].victim = &p[1];
    p[1].victim = &p[0];
    evl_turn(0); // registers them
    for (auto &x : p)
        ASSERT_EQ(write(x.fds[1], "x", 1), 1);
    for (int turns = 0; turns < 5 && p[0].calls + p[1].calls == 0; turns++)
        evl_turn(100);
    EXPECT_EQ(p[0].calls + p[1].calls, 1) << "both ready in one wait, one removed by the other";
    for (auto &x : p) {
        if (x.w.fd >= 0) evl_remove(&x.w);
        close(x.fds[0]);
        close(x.fds[1]);
    }
}

} // namespace
