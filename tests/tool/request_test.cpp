// Plain requests end to end: busprobe, a router and listeners as processes
// on the test's own socket.
#include "tool_bus.h"

using request_e2e = bus_test;

// -m 0a0b gives two payload bytes, hence the length 2 on stdout; PLYM and MSG_PLAY_STATUS reach
// the listener as module 81 and message 24008, with the channel mask left at all ones.
TEST_F(request_e2e, TypicalPostArrivesAndIsAnnounced) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    auto r = probe({"-t", "PLYM", "-c", "MSG_PLAY_STATUS", "-m", "0a0b", "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, request_line("MSG_PLAY_STATUS", "PLYM", 2));
    expect_arrival(line_at(plym, 0), {"post", 81, 24008, 0xFFFFFFFFu, "0a0b"});
}

// The listener is registered by number; one argument set names PLYM and MSG_APP_DUMP, the other
// gives 81 and 7, yet both print the same names and arrive as the same send.
TEST_F(request_e2e, SendIsAcknowledgedAndAnnouncedAsPost) {
    child *plym = listen({"81"});
    ASSERT_TRUE(plym);
    // Send is the default; an explicit -s after -p selects it again.
    for (auto args : {std::vector<std::string>{"-t", "PLYM", "-c", "MSG_APP_DUMP", "-m", "00ff"},
                      std::vector<std::string>{"-p", "-t", "81", "-c", "7", "-m", "00ff", "-s"}}) {
        auto r = probe(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, request_line("MSG_APP_DUMP", "PLYM", 2));
    }
    // Each probe adds one line to the listener, in run order.
    expect_arrival(line_at(plym, 0), {"send", 81, 7, 0xFFFFFFFFu, "00ff"});
    expect_arrival(line_at(plym, 1), {"send", 81, 7, 0xFFFFFFFFu, "00ff"});
}

TEST_F(request_e2e, BroadcastReachesEveryOtherModule) {
    child *plym = listen({"PLYM"});
    child *conf = listen({"CONF"});
    ASSERT_TRUE(plym && conf);
    // The arrival shows module 0 rather than PLYM's 81 and the -n value 3 as mask, and stdout
    // takes the broadcast form with two blank lines instead of request_line.
    auto r = probe({"-t", "PLYM", "-c", "MSG_APP_DUMP", "-m", "0102", "-n", "3", "-b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "broadcast msg :MSG_APP_DUMP, paramlen :2\n\n\n");
    expect_arrival(line_at(plym, 0), {"broadcast", 0, 7, 3, "0102"});
    expect_arrival(line_at(conf, 0), {"broadcast", 0, 7, 3, "0102"});
}

// With no options the request keeps its defaults of send, message 0 and module -1, which the bus
// does not know, so the run ends with status 2.
TEST_F(request_e2e, WithoutArgumentsSendsMessageZeroToNoModule) {
    auto r = probe({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, request_line("0", "INVL", 0));
    EXPECT_EQ(r.err, "busprobe: send message 0 to module -1 (INVL): no such module on the bus; it "
                     "was not handed over, so not carried out\n");
}

TEST_F(request_e2e, AbsentDestinationEndsWithStatusTwo) {
    // For a post the error line stops after "no such module on the bus", without the remark about
    // hand-over that a send gets; the printed length is 0 because no -m is given.
    auto r = probe({"-t", "99", "-c", "MSG_APP_DUMP", "-p"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, request_line("MSG_APP_DUMP", "99", 0));
    EXPECT_EQ(r.err, "busprobe: post MSG_APP_DUMP to module 99: no such module on the bus\n");
}

// The cases pin the conversion: a 0x prefix is accepted, reading stops at the first non-hex
// character (12zz gives 0x12), -2 wraps to 0xFFFFFFFE and a value above 32 bits becomes all ones.
TEST_F(request_e2e, ChannelMaskIsReadAsThirtyTwoBitHexadecimal) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    const struct {
        const char *arg; // nullptr: no -n
        unsigned mask;
    } cases[] = {
        {nullptr, 0xFFFFFFFFu},
        {"5", 5},
        {"ffffffff", 0xFFFFFFFFu},
        {"80000000", 1u << 31},
        {"0x10", 16},
        {"12zz", 0x12}, // as far as it converts
        {"-2", 0xFFFFFFFEu},
        {"100000000", 0xFFFFFFFFu},
    };
    // Line n of the listener belongs to case n, since each probe delivers one post.
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(none)");
        std::vector<std::string> args = {"-t", "PLYM", "-c", "7", "-p"};
        if (c.arg) args.insert(args.end(), {"-n", c.arg});
        auto r = probe(args);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_arrival(line_at(plym, n++), {"post", 81, 7, c.mask, ""});
    }
}

TEST_F(request_e2e, PayloadTextConvertsPairByPair) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    // An odd digit count is completed with a trailing 0 (f0a arrives as f0a0), and capital digits
    // arrive in lower case; len follows from data, so abc0 is 2 bytes.
    const struct {
        const char *text, *data;
    } cases[] = {
        {"0a0b", "0a0b"}, {"0102", "0102"}, {"", ""},
        {"f0a", "f0a0"},  {"abc", "abc0"},  {"FfEe", "ffee"},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-m \"") + c.text + "\"");
        auto r = probe({"-t", "PLYM", "-c", "7", "-m", c.text, "-p"});
        EXPECT_EQ(r.status, 0) << r.err;
        int len = (int)strlen(c.data) / 2;
        EXPECT_EQ(r.out, request_line("MSG_APP_DUMP", "PLYM", len));
        expect_arrival(line_at(plym, n++), {"post", 81, 7, 0xFFFFFFFFu, c.data});
    }
}

TEST_F(request_e2e, LargestPayloadIsSentWhole) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    // 32768 hex digits make 16384 bytes, which must arrive whole and in lower case.
    std::string hex = repeat("0123456789ABCDEF", 32768 / 16);
    auto r = probe({"-t", "PLYM", "-c", "7", "-m", hex, "-s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, request_line("MSG_APP_DUMP", "PLYM", 16384));
    expect_arrival(line_at(plym, 0),
                   {"send", 81, 7, 0xFFFFFFFFu, repeat("0123456789abcdef", 32768 / 16)});
}

// A wait that is not a number of milliseconds is said once, before
// anything goes out, and the default taken, as every setting of the
// library's is (zqbase(3)); unset or empty is the default, said nothing.
TEST_F(request_e2e, TimeoutSettingIsAPositiveNumberOfMilliseconds) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    const struct {
        const char *value;
        bool usable;
    } cases[] = {
        {"abc", false},  {"0", false},    {"-5", false},      {"100ms", false},
        {" 100", false}, {"+100", false}, {"3600001", false}, {"99999999999999999999", false},
        {"", true},      {"250", true},   {"0250", true},     {"3600000", true},
    };
    // Every case, refused or not, still delivers the post, so the expected line count grows by one
    // each time.
    size_t delivered = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("ZQBUS_TIMEOUT_MS=") + c.value);
        const std::string env = std::string("ZQBUS_TIMEOUT_MS=") + c.value;
        auto r = probe({"-t", "PLYM", "-c", "7", "-p"}, {env});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(wait_lines(plym, ++delivered));
        // A refused value such as 0, +100, a leading space, 3600001 or an overflowing number
        // yields this line with 3000 taken, while 0250 passes because leading zeros are allowed.
        const std::string line = "busprobe: ZQBUS_TIMEOUT_MS is '" + std::string(c.value) +
                                 "', not a number of milliseconds from 1 to 3600000: taken as "
                                 "3000\n";
        EXPECT_EQ(r.err, c.usable ? "" : line);
    }
}
