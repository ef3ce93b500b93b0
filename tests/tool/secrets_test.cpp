// The Wi-Fi password: shown as zeros by the listener and the monitor, and
// never in the bus's diagnostics.
#include "tool_bus.h"

using secret = bus_test;

namespace {

const char PASSWORD[] = "S3cretPw";
const char PASSWORD_HEX[] = "5333637265745077";

// "home" and PASSWORD in their two 128-byte fields, as sent.
std::string wifi_block(const std::string &password_hex) {
    return zero_filled("686f6d65", 128) + zero_filled(password_hex, 128);
}

} // namespace

TEST_F(secret, ListenerAndMonitorShowThePasswordAsZeros) {
    child *link = listen({"LINK"});
    child *monitor = listen({"--monitor"});
    child *shown = listen({"--monitor", "--show-secrets"});
    ASSERT_TRUE(link && monitor && shown);
    const std::string zeros = repeat("00", 128);
    const struct {
        std::vector<std::string> args;
        std::string sent, printed, redacted;
    } cases[] = {
        {{"-w", std::string("home:") + PASSWORD}, wifi_block(PASSWORD_HEX), wifi_block(""), "true"},
        // The password field by message id, whoever built the payload, and
        // as much of it as a short payload holds.
        {{"-t", "LINK", "-c", "MSG_NETWORK_WIFI_CMDSET", "-m", zeros + "abcd", "-p"},
         zeros + "abcd",
         zeros + "0000",
         "true"},
        {{"-t", "LINK", "-c", "MSG_NETWORK_WIFI_CMDSET", "-m", zeros, "-p"},
         zeros,
         zeros,
         "<missing>"},
        // Other messages are shown as they are, whatever their size.
        {{"-t", "LINK", "-c", "7", "-m", repeat("ab", 256), "-p"},
         repeat("ab", 256),
         repeat("ab", 256),
         "<missing>"},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = probe(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (child *l : {link, monitor}) {
            std::string line = line_at(l, n);
            EXPECT_EQ(json_field(line, "data"), c.printed);
            EXPECT_EQ(json_field(line, "redacted"), c.redacted);
            EXPECT_EQ(json_field(line, "len"), std::to_string(c.sent.size() / 2));
        }
        std::string line = line_at(shown, n++);
        EXPECT_EQ(json_field(line, "data"), c.sent);
        EXPECT_EQ(json_field(line, "redacted"), "<missing>");
    }
}

// Every frame logged, by the router (-vv) and by both modules (ZQBUS_LOG=4):
// headers only, never a payload.
TEST_F(secret, DiagnosticsNeverShowThePayload) {
    ASSERT_NO_FATAL_FAILURE(restart_router({}, {}, {"-vv"}));
    child *link = spawn({program("buslisten"), "LINK"}, {"ZQBUS_LOG=4"});
    ASSERT_TRUE(wait_err(link, "buslisten: joined")) << link->err;
    auto r = probe({"-w", std::string("home:") + PASSWORD}, {"ZQBUS_LOG=4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_err(router, "len 256")) << router->err;
    EXPECT_TRUE(wait_err(link, "len 256")) << link->err;
    EXPECT_NE(r.err.find("msg 10017"), std::string::npos) << r.err; // the acknowledgement
    for (const std::string *err : {&router->err, &link->err, &r.err}) {
        EXPECT_EQ(err->find(PASSWORD), std::string::npos) << *err;
        EXPECT_EQ(err->find(PASSWORD_HEX), std::string::npos) << *err;
        EXPECT_EQ(err->find("home"), std::string::npos) << *err;
    }
}
