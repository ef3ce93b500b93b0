// The highlight of the request lines reaches a terminal and nothing else,
// unless NO_COLOR says otherwise; ZQBUS_COLOR decides over both. ZQBUS_LOG
// sets which of the platform's own lines a run shows.
#include "tool_bus.h"

using colour = bus_test;
using log_setting = bus_test;

TEST_F(colour, HighlightOnlyWhereItCanShow) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    const std::string highlighted =
        "\x1b[1;33mpost msg :MSG_PLAY_STATUS to :PLYM, paramlen :2\n\x1b[0m\n\n";
    const std::string plain = request_line("MSG_PLAY_STATUS", "PLYM", 2);
    const struct {
        const char *name;
        bool terminal;
        std::vector<std::string> env; // what is not given here is unset
        bool coloured;
        std::string err;
    } cases[] = {
        {"pipe", false, {}, false, ""},
        {"terminal", true, {}, true, ""},
        {"terminal, NO_COLOR", true, {"NO_COLOR=1"}, false, ""},
        {"terminal, NO_COLOR empty", true, {"NO_COLOR="}, true, ""},
        {"terminal, never", true, {"ZQBUS_COLOR=never"}, false, ""},
        {"pipe, always", false, {"ZQBUS_COLOR=always"}, true, ""},
        {"pipe, always over NO_COLOR", false, {"ZQBUS_COLOR=always", "NO_COLOR=1"}, true, ""},
        {"terminal, auto", true, {"ZQBUS_COLOR=auto"}, true, ""},
        {"pipe, auto", false, {"ZQBUS_COLOR=auto"}, false, ""},
        {"terminal, a mistyped setting",
         true,
         {"ZQBUS_COLOR=alwyas"},
         true,
         "busprobe: ZQBUS_COLOR is 'alwyas', not always, never or auto: taken as auto\n"},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The test's own environment says nothing about colour here.
        std::vector<std::string> env = c.env;
        for (const std::string key : {"NO_COLOR=", "ZQBUS_COLOR="}) {
            bool given = false;
            for (const std::string &e : c.env)
                given |= e.compare(0, key.size(), key) == 0;
            if (!given) env.push_back(key);
        }
        child_io io;
        io.terminal = c.terminal;
        auto r = probe({"-t", "PLYM", "-c", "MSG_PLAY_STATUS", "-m", "0a0b", "-p"}, env, io);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.coloured ? highlighted : plain);
        EXPECT_EQ(r.err, c.err);
        expect_arrival(line_at(plym, n++), {"post", 81, 24008, 0xFFFFFFFFu, "0a0b"});
    }
}

// A level from 0 to 4 is taken; anything else is said in one line, once in
// a run however many lines the platform considers, and level 1 (errors) is
// taken. A wrong ZQBUS_COLOR is the error line that shows it.
TEST_F(log_setting, LevelOutsideZeroToFourIsSaidOnceAndTakenAsErrors) {
    child *plym = spawn({program("buslisten"), "PLYM"}, {"ZQBUS_LOG=9"});
    ASSERT_TRUE(wait_err(plym, "buslisten: joined")) << plym->err;
    const std::string colour_line =
        "busprobe: ZQBUS_COLOR is 'bogus', not always, never or auto: taken as auto\n";
    auto said = [](const std::string &value) {
        return "busprobe: ZQBUS_LOG is '" + value + "', not a level from 0 to 4: taken as 1\n";
    };
    const struct {
        std::string value, err; // err: what stderr starts with
        bool frames;            // and then every frame, as level 4 shows them
    } cases[] = {
        {"abc", said("abc") + colour_line, false},
        {"9", said("9") + colour_line, false},
        {"-1", said("-1") + colour_line, false},
        {"2x", said("2x") + colour_line, false},
        {" 1", said(" 1") + colour_line, false},
        {"", colour_line, false},
        {"1", colour_line, false},
        {"01", colour_line, false},
        {"0", "", false},
        {"4", colour_line, true},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("ZQBUS_LOG=" + c.value);
        // A send: the reply to the join and the acknowledgement are two frames.
        auto r =
            probe({"-t", "PLYM", "-c", "7", "-s"}, {"ZQBUS_LOG=" + c.value, "ZQBUS_COLOR=bogus"});
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.frames) {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            EXPECT_NE(r.err.find("busprobe: frame ", c.err.size()), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("ZQBUS_LOG"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        expect_arrival(line_at(plym, n++), {"send", 81, 7, ~0u, ""});
    }
    // The listener read a frame for each of those messages: it said its
    // setting once, and showed none of them.
    stop(plym);
    EXPECT_EQ(plym->err, "buslisten: ZQBUS_LOG is '9', not a level from 0 to 4: taken as 1\n"
                         "buslisten: joined the bus as module 81 (PLYM)\n");
}
