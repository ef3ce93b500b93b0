// Resolving -t and -c names: the registry walk's callbacks, on a small
// hand-made walk and on the device's real vocabulary.
#include "names.h"
#include "options.h"
#include "request.h"
#include "rpc_names.h"
#include "suggest.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

class name_walk : public ::testing::Test {
  protected:
    void SetUp() override {
        request.target = -1;
        request.message = 0;
        request.target_name[0] = 0;
        request.message_name[0] = 0;
    }
    static void want_module(const char *name) {
        snprintf(request.target_name, sizeof request.target_name, "%s", name);
    }
    static void want_message(const char *name) {
        snprintf(request.message_name, sizeof request.message_name, "%s", name);
    }
};

TEST_F(name_walk, FirstMatchingEntryWins) {
    want_module("DUPL");
    EXPECT_EQ(match_mod_name(7, "OTHR"), 0);
    EXPECT_EQ(request.target, -1);
    EXPECT_EQ(match_mod_name(5, "DUPL"), 0);
    EXPECT_EQ(match_mod_name(6, "DUPL"), 0);
    EXPECT_EQ(request.target, 5);

    want_message("MSG_TWICE");
    match_msg_name(300, "MSG_TWICE");
    match_msg_name(400, "MSG_TWICE");
    EXPECT_EQ(request.message, 300);
}

TEST_F(name_walk, NameNeverReplacesAValueAlreadySet) {
    request.target = 81;
    want_module("CONF");
    match_mod_name(101, "CONF");
    EXPECT_EQ(request.target, 81);

    request.message = 6;
    want_message("MSG_APP_DUMP");
    match_msg_name(7, "MSG_APP_DUMP");
    EXPECT_EQ(request.message, 6);
}

TEST_F(name_walk, OnlyEqualNamesMatch) {
    want_module("PLY");
    match_mod_name(81, "PLYM"); // a prefix is not the name
    want_message("MSG_APP_DUMPX");
    match_msg_name(7, "MSG_APP_DUMP");
    EXPECT_EQ(request.target, -1);
    EXPECT_EQ(request.message, 0);

    // No name given: even an empty registered name does not match.
    request.target_name[0] = 0;
    request.message_name[0] = 0;
    match_mod_name(3, "");
    match_msg_name(3, "");
    EXPECT_EQ(request.target, -1);
    EXPECT_EQ(request.message, 0);
}

TEST_F(name_walk, ComparesTheFirstSixtyThreeCharacters) {
    std::string head(63, 'N');
    want_module((head + "tail").c_str()); // kept as its first 63 characters
    ASSERT_EQ(strlen(request.target_name), 63u);
    match_mod_name(9, (head + "other tail").c_str());
    EXPECT_EQ(request.target, 9);

    std::string differs = head;
    differs[62] = 'X';
    want_message(head.c_str());
    match_msg_name(10, differs.c_str());
    EXPECT_EQ(request.message, 0);
    match_msg_name(11, head.c_str());
    EXPECT_EQ(request.message, 11);
}

// The real vocabulary, registered once per process as the tool does.
class vocabulary : public name_walk {
  protected:
    static void SetUpTestSuite() { register_names(); }
    static int message_id(const char *name) {
        request.message = 0;
        want_message(name);
        EXPECT_EQ(rpc_foreach_msg_name(match_msg_name), 0); // the walk runs to its end
        return request.message;
    }
    static int module_id(const char *name) {
        request.target = -1;
        want_module(name);
        EXPECT_EQ(rpc_foreach_mod_name(match_mod_name), 0);
        return request.target;
    }
};

TEST_F(vocabulary, NamesResolveToTheirIds) {
    EXPECT_EQ(module_id("PLYM"), 81);
    EXPECT_EQ(module_id("PRBE"), 61);
    EXPECT_EQ(module_id("ROUT"), 51);
    EXPECT_EQ(module_id("BCST"), 0);
    EXPECT_EQ(module_id("FILE_MGR"), 147);
    EXPECT_EQ(module_id("plym"), -1);
    EXPECT_EQ(module_id("NOPE"), -1);

    EXPECT_EQ(message_id("MSG_APP_EXEC"), 1);
    EXPECT_EQ(message_id("MSG_PLAY_STATUS"), 24008);
    EXPECT_EQ(message_id("MSG_SYSTEM_LOG_REPORT"), 50001);
    EXPECT_EQ(message_id("MSG_ISP_WL_STATE_INGNORE"), 9003);
    EXPECT_EQ(message_id("MSG_PUSH_CREATE_LISTERNERS"), 19012);
    EXPECT_EQ(message_id("MSG_CFG_PARTION_STAT_NOTIFY"), 2001);
    EXPECT_EQ(message_id("MSG_IPS_CBW_MODIFY"), 9103);
    EXPECT_EQ(message_id("MSG_DEV_INFO_GET"), 1003); // a late entry of an old family
    EXPECT_EQ(message_id("MSG_ISP_WL_STATE_IGNORE"), 0);
}

TEST_F(vocabulary, BothNamesOfThirtyThousandOneResolve) {
    EXPECT_EQ(message_id("MSG_BUSPROBE_DEBUG"), 30001);
    EXPECT_EQ(message_id("MSG_DIAG_BUZZER_START"), 30001);
    EXPECT_STREQ(rpc_msg_name(30001), "MSG_BUSPROBE_DEBUG");
}

// A refused name comes with the closest registered one, two edits away at
// most: a letter changed, added, dropped, two neighbours swapped, any case.
TEST_F(vocabulary, MistypedNamesSuggestTheClosestWithinTwoEdits) {
    const struct {
        const char *typed, *meant; // meant: null when nothing is close enough
    } modules[] =
        {
            {"PLMY", "PLYM"},     {"plym", "PLYM"},   {"PLYMXX", "PLYM"},
            {"PLYMXXX", nullptr}, {"XYZZY", nullptr}, {"", nullptr},
        },
      messages[] = {
          {"MSG_PLAY_STATSU", "MSG_PLAY_STATUS"},
          {"msg_play_status", "MSG_PLAY_STATUS"},
          {"MSG_PLAY_STAT", "MSG_PLAY_START"}, // one edit beats MSG_PLAY_STATUS's two
          {"MSG_APP_DUMPXY", "MSG_APP_DUMP"},
          {"MSG_APP_DUMPXYZ", nullptr},
          {"MSG_SYSTEM_LOG_REPORTS", "MSG_SYSTEM_LOG_REPORT"},
      };
    for (const auto &c : modules) {
        SCOPED_TRACE(c.typed);
        const char *got = closest_mod_name(c.typed);
        EXPECT_STREQ(got, c.meant);
    }
    for (const auto &c : messages) {
        SCOPED_TRACE(c.typed);
        const char *got = closest_msg_name(c.typed);
        EXPECT_STREQ(got, c.meant);
    }
}

TEST_F(vocabulary, ConsoleNamesOfTheToolsOwnIds) {
    EXPECT_STREQ(rpc_mod_name(-1), "INVL");
    EXPECT_STREQ(rpc_mod_name(0), "BCST");
    EXPECT_STREQ(rpc_mod_name(61), "PRBE");
    EXPECT_STREQ(rpc_mod_name(51), "ROUT");
    EXPECT_STREQ(rpc_msg_name(6), "MSG_APP_SETLOG");
}

} // namespace
