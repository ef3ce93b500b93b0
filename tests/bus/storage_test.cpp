// The platform takes its name lists and module state from its start-up
// arena, and from the heap once the arena is spent. These tests cross that
// boundary and check that nothing is lost, reordered or shared on the way.
#include "bus.h"
#include "bus_host.h"
#include "rpc_names.h"
#include "zq_module.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> walked;
int collect(int id, const char *name) {
    walked.emplace_back(id, name);
    return 0;
}

// Far more names than the device has, registered in turns so that neither
// list can grow where it lies: both move through the arena to the heap.
TEST(Storage, NameListsKeepEveryEntryPastTheirFirstBlock) {
    const int first = 900000, count = 5000;
    static std::vector<std::string> names; // registered names must live on
    for (int i = 0; i < count; i++)
        names.push_back("NAME_" + std::to_string(i));
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(rpc_add_msg_name(first + i, names[i].c_str()), 0);
        ASSERT_EQ(rpc_add_mod_name(first + i, names[i].c_str()), 0);
    }
    for (auto walk : {rpc_foreach_msg_name, rpc_foreach_mod_name}) {
        walked.clear();
        walk(collect);
        std::vector<std::pair<int, std::string>> ours;
        for (auto &e : walked)
            if (e.first >= first) ours.push_back(e);
        ASSERT_EQ(ours.size(), (size_t)count);
        for (int i = 0; i < count; i++)
            ASSERT_EQ(ours[i], std::make_pair(first + i, names[i])) << "entry " << i;
    }
    for (int i : {0, 127, 128, 1023, 1024, 4999}) {
        EXPECT_EQ(rpc_msg_name(first + i), names[i]);
        EXPECT_EQ(rpc_mod_name(first + i), names[i]);
    }
}

class probe_module : public zq_module {
  public:
    probe_module() : zq_module(51, 0, 16, 16, 0) {}
    std::string state() {
        int fds[2];
        if (pipe(fds) != 0) return "no pipe";
        int len = 0;
        dump(fds[1], &len);
        close(fds[1]);
        std::string s(len > 0 ? (size_t)len : 0, '\0');
        if (len > 0 && read(fds[0], &s[0], s.size()) != len) s = "short read";
        close(fds[0]);
        return s;
    }
    int joined() { return zq_bus_joined(priv_); }
};

class storage_bus : public bus_test {};

// Several modules in one process, made and deleted in turn, each with its
// state from the arena: each keeps its own connection and id throughout.
// Posts do not wait for their verdicts: a module that leaves waits for
// them, and says the one that failed.
TEST_F(storage_bus, ModulesInOneProcessKeepTheirOwnState) {
    setenv("ZQBUS_SOCKET", sock.c_str(), 1);
    testing::internal::CaptureStderr();
    auto *a = new probe_module, *b = new probe_module;
    ASSERT_EQ(a->create(70, nullptr), 0);
    ASSERT_EQ(b->create(71, nullptr), 0);
    ASSERT_EQ(a->joined(), 0);
    ASSERT_EQ(b->joined(), 0);
    EXPECT_EQ(a->post_msg(70, 4, 1, nullptr, 0), 0);
    EXPECT_EQ(b->post_msg(71, 4, 1, nullptr, 0), 0);
    EXPECT_EQ(a->post_msg(71, 5, 1, nullptr, 0), 0);
    delete a;
    auto *c = new probe_module;
    ASSERT_EQ(c->create(72, nullptr), 0);
    ASSERT_EQ(c->joined(), 0);
    EXPECT_EQ(c->post_msg(72, 4, 1, nullptr, 0), 0);
    EXPECT_EQ(c->post_msg(71, 6, 1, nullptr, 0), 0);
    EXPECT_EQ(b->post_msg(72, 7, 1, nullptr, 0), 0);
    EXPECT_EQ(c->post_msg(70, 8, 1, nullptr, 0), 0); // a has left: its verdict says so
    EXPECT_EQ(c->state().find("module 72"), 0u) << c->state();
    EXPECT_EQ(b->state().find("module 71"), 0u) << b->state();
    delete b;
    delete c;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bus_tests: post message 8 to module 70: no such module on the bus\n");
    unsetenv("ZQBUS_SOCKET");
}

} // namespace
