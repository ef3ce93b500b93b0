// The highlight of the request lines reaches a terminal and nothing else,
// unless NO_COLOR says otherwise; ZQBUS_COLOR decides over both.
#include "tool_bus.h"

using colour = bus_test;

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
