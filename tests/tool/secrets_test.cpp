// The Wi-Fi password: off the command line while a run waits, read from
// standard input with -w -, shown as zeros by the listener and the monitor,
// and never in the bus's diagnostics.
#include "payloads.h"
#include "tool_bus.h"

#include <fstream>
#include <sstream>

using secret = bus_test;

namespace {

const char PASSWORD[] = "S3cretPw";
const char PASSWORD_HEX[] = "5333637265745077";

// "home" and PASSWORD in their two 128-byte fields, as sent.
std::string wifi_block(const std::string &password_hex) {
    return zero_filled("686f6d65", 128) + zero_filled(password_hex, 128);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

TEST_F(secret, CommandLineShowsNoPasswordWhileTheRunWaits) {
    if (emulated())
        GTEST_SKIP() << "under an emulator, /proc shows the emulator's own copy of the arguments";
    child *link = listen({"LINK", "--no-ack"}); // the probe waits for an acknowledgement
    ASSERT_TRUE(link);
    const std::string text = std::string("home:") + PASSWORD;
    const std::vector<std::vector<std::string>> forms = {{"-w", text}, {"-w" + text}};
    size_t n = 0;
    for (const auto &args : forms) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {program("busprobe")};
        argv.insert(argv.end(), args.begin(), args.end());
        child *probe = spawn(argv, {"ZQBUS_TIMEOUT_MS=5000"});
        ASSERT_TRUE(wait_lines(link, ++n)); // the request is out: the probe is waiting
        std::string cmdline = read_file("/proc/" + std::to_string(probe->pid) + "/cmdline");
        EXPECT_NE(cmdline.find("home:"), std::string::npos) << "not the running probe's";
        EXPECT_EQ(cmdline.find(PASSWORD), std::string::npos);
        stop(probe);
    }
}

TEST_F(secret, PasswordFromStandardInput) {
    child *link = listen({"LINK", "--show-secrets"});
    ASSERT_TRUE(link);
    const std::string line = std::string("home:") + PASSWORD;
    const struct {
        std::string input;
        int status;
        std::string err; // for a refusal: what the line says
    } cases[] = {
        {line + "\n", 0, ""},
        {line, 0, ""},                    // no line end
        {line + "\r\n", 0, ""},           // a line end from another system
        {line + "\nother:line\n", 0, ""}, // one line only
        {"", 1, "expected SSID:PASSWORD but found no ':'"},
        {std::string("home;") + PASSWORD + "\n", 1, "expected SSID:PASSWORD but found no ':'"},
        {"home:" + std::string(251, 'p') + "\n", 1,
         "-w -: the line on standard input has more than 255 characters"},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        child_io io;
        io.input = &c.input;
        auto r = probe({"-w", "-"}, {}, io);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find(PASSWORD), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(PASSWORD), std::string::npos) << r.out;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.out, "optarg:home:" + std::string(wifi_password_mask) +
                             "\npost msg :MSG_NETWORK_WIFI_CMDSET to LINK ssid:home pwd:" +
                             wifi_password_mask + "\n\n\n");
        expect_arrival(line_at(link, n++), {"send", 110, 10017, 1, wifi_block(PASSWORD_HEX)});
    }
    EXPECT_EQ(lines(link->out).size(), n);
}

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
            std::string line = message_at(l, n);
            EXPECT_EQ(json_field(line, "data"), c.printed);
            EXPECT_EQ(json_field(line, "redacted"), c.redacted);
            EXPECT_EQ(json_field(line, "len"), std::to_string(c.sent.size() / 2));
        }
        std::string line = message_at(shown, n++);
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
