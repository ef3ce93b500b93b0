// The name registry: call order, repeats, unknown ids.
#include "rpc_names.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

// Filled by the callbacks below and cleared before each walk, so it holds exactly what one
// rpc_foreach_msg_name call visited.
static std::vector<std::pair<int, std::string>> seen;
static int collect(int id, const char *name) {
    seen.emplace_back(id, name);
    return 0;
}
static int stop_at_second(int id, const char *) {
    seen.emplace_back(id, "");
    // Returns 7 on its second call; the test expects the walk to stop there and hand that 7 back.
    return seen.size() == 2 ? 7 : 0;
}

TEST(Registry, KeepsOrderAndRepeatsAndFirstNameWins) {
    rpc_add_msg_name(30001, "MSG_FIRST");
    rpc_add_msg_name(5, "MSG_FIVE");
    // Adding the same id or pair again is kept as a repeat, but rpc_msg_name still answers with
    // the first name.
    rpc_add_msg_name(30001, "MSG_SECOND");
    rpc_add_msg_name(5, "MSG_FIVE");
    rpc_add_mod_name(81, "PLYM");

    seen.clear();
    EXPECT_EQ(rpc_foreach_msg_name(collect), 0);
    std::vector<std::pair<int, std::string>> want = {
        {30001, "MSG_FIRST"}, {5, "MSG_FIVE"}, {30001, "MSG_SECOND"}, {5, "MSG_FIVE"}};
    EXPECT_EQ(seen, want);
    EXPECT_STREQ(rpc_msg_name(30001), "MSG_FIRST");
    // Modules and messages are separate vocabularies.
    EXPECT_STREQ(rpc_mod_name(81), "PLYM");
    // 81 is registered only as a module, so the message lookup falls back to its decimal text.
    EXPECT_STREQ(rpc_msg_name(81), "81");

    seen.clear();
    EXPECT_EQ(rpc_foreach_msg_name(stop_at_second), 7);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Registry, UnknownIdsReadAsNumbersThatStayValid) {
    const char *a = rpc_mod_name(1001);
    const char *b = rpc_mod_name(-7);
    const char *c = rpc_msg_name(424242);
    char line[64];
    // All three names are formatted after the last lookup, so each returned string must outlive
    // the later calls.
    snprintf(line, sizeof line, "%s %s %s", a, b, c);
    EXPECT_STREQ(line, "1001 -7 424242");
}
