// The UID, Wi-Fi and SD-card update requests, byte for byte through the bus.
#include "payloads.h"
#include "tool_bus.h"

using shortcut = bus_test;

namespace {

// Destination module ids, compared as decimal text with the "to" field of each arrival.
const int SYS_ = 115, LINK = 110, UPDM = 75;
// Message ids, compared likewise with the "msg" field.
const unsigned UID_SET = 14013, WIFI_CMDSET = 10017, UPDATE_SDC = 23004;

// Characters 1-16, a zero, characters 17-20, a zero.
const char UID_ALPHA[] = "4142434445464748494a4b4c4d4e4f50"
                         "00"
                         "51525354"
                         "00";
// Same layout as UID_ALPHA, holding the first 20 characters of the 25-character case.
const char UID_DIGITS[] = "30313233343536373839616263646566"
                          "00"
                          "6768696a"
                          "00";

} // namespace

// Cases of 20, 25 and 36 characters: only the first 20 reach the block, so the third case sends
// the same block as the first.
TEST_F(shortcut, UidSendsTwentyCharactersInTheirBlock) {
    child *sys = listen({"SYS_"});
    ASSERT_TRUE(sys);
    const struct {
        const char *uid, *block;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRST", UID_ALPHA},       // 20: both fields in full
        {"0123456789abcdefghijKLMNO", UID_DIGITS}, // 25: the last five dropped
        {"ABCDEFGHIJKLMNOPQRST0123456789xyzXYZ", UID_ALPHA},
    };
    // Each probe run adds exactly one listener line, so n indexes the arrival of the current case.
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uid);
        auto r = probe({"-n", "5", "-u", c.uid}); // the mask is always 1
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Standard output echoes the whole argument, even the characters that the block leaves
        // out.
        EXPECT_EQ(r.out,
                  std::string("optarg:") + c.uid + "\npost msg :MSG_SYS_UID_SET to SYS_\n\n\n");
        expect_arrival(line_at(sys, n++), {"send", SYS_, UID_SET, 1, c.block});
    }
}

// The text splits at its first ':' into an SSID and a password, each zero-filled to its own
// 128-byte field; 127 characters each is the longest case here.
TEST_F(shortcut, WifiSendsSsidAndPasswordFields) {
    // --show-secrets makes the listener print the password bytes as sent instead of zeros.
    child *link = listen({"LINK", "--show-secrets"});
    ASSERT_TRUE(link);
    const std::string s127(127, 's'), p127(127, 'p');
    const struct {
        std::string text, ssid, ssid_hex, pwd_hex;
    } cases[] = {
        {"home:secret", "home", "686f6d65", "736563726574"},
        {":secret", "", "", "736563726574"},
        {"home:", "home", "686f6d65", ""},
        {"a:b:c", "a", "61", "623a63"}, // a second ':' belongs to the password
        {s127 + ":" + p127, s127, repeat("73", 127), repeat("70", 127)},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto r = probe({"-n", "5", "-w", c.text});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Standard output carries the mask in place of the password in both places, so it is the
        // same whatever the password.
        const std::string mask = wifi_password_mask;
        EXPECT_EQ(r.out, "optarg:" + c.ssid + ":" + mask +
                             "\npost msg :MSG_NETWORK_WIFI_CMDSET to LINK ssid:" + c.ssid +
                             " pwd:" + mask + "\n\n\n");
        expect_arrival(line_at(link, n++),
                       {"send", LINK, WIFI_CMDSET, 1,
                        zero_filled(c.ssid_hex, 128) + zero_filled(c.pwd_hex, 128)});
    }
}

// The path is zero-filled to 128 bytes; an empty path sends 128 zero bytes, and standard output
// only echoes the option.
TEST_F(shortcut, UpdateSendsThePathWithoutARequestLine) {
    child *updm = listen({"UPDM"});
    ASSERT_TRUE(updm);
    const std::string p127(127, 'a');
    const struct {
        std::string path, hex;
    } cases[] = {
        {"/mnt/sd/up.bin", "2f6d6e742f73642f75702e62696e"},
        {p127, repeat("61", 127)},
        {"", ""},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto r = probe({"-n", "5", "-a", c.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "optarg:" + c.path + "\n\n\n");
        expect_arrival(line_at(updm, n++), {"send", UPDM, UPDATE_SDC, 1, zero_filled(c.hex, 128)});
    }
}

// Every way a -w run can end: sent, plain, refused, bad option, help,
// nobody there. The password shows nowhere, nor does its length.
TEST_F(shortcut, NoOutputShowsTheWifiPassword) {
    child *link = listen({"LINK"});
    ASSERT_TRUE(link);
    // The two passwords differ in length, 13 against 1 character, so equal output also shows that
    // the length is printed nowhere.
    const std::string pw = "Pw0rd-S3cret!", other = "q";
    // One character longer than the longest SSID sent in WifiSendsSsidAndPasswordFields.
    const std::string long_ssid(128, 's');
    const std::vector<std::vector<std::string>> runs = {
        {"-w", "home:" + pw},
        {"-w", ":" + pw},
        {"-w", "home:" + pw, "-s"},
        {"-w", "home:" + pw, "-b"},
        {"-w", "home:" + pw, "-t", "99"},
        {"-w", "home:" + pw, "-x"},
        {"-w", "home:" + pw, "-t"},
        {"-w", "home:" + pw, "-h"},
        {"-w", long_ssid + ":" + pw},
        {"-w", "home:" + pw + std::string(128, 'z')},
        {"-w", "home:" + pw, "-w", "nocolon"},
        {"-w", "home;" + pw},       // a mistyped separator: refused
        {"-w", "home;" + pw, "-b"}, // made plain: sent as a broadcast
        {"-w", "home:" + pw, pw},   // a stray word next to it
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] : ""));
        auto r = probe(args);
        EXPECT_EQ(r.out.find(pw), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;

        // The same run with a password of another length prints the same.
        std::vector<std::string> again = args;
        // Only the first copy in args[1] is replaced; the stray word of the last run stays as it
        // is.
        again[1].replace(again[1].find(pw), pw.size(), other);
        auto r2 = probe(again);
        // Status, standard output and standard error must all match the first run.
        EXPECT_EQ(r2.status, r.status);
        EXPECT_EQ(r2.out, r.out);
        EXPECT_EQ(r2.err, r.err);
    }
}
