// What busbridge says about its command line and the files it names, before
// it reaches for the broker: the usage on standard output with status 0; a
// mistake in one line on standard error, status 1. No broker is needed: the
// broker's address is a socket nobody listens on, and the bus is the test's
// own, should a case be taken for a good command line after all.
#include "bus.h"

#include <fstream>
#include <regex>

namespace {

// One busbridge run and what it must answer. The test puts "--unix <dir>/no-broker.sock" before
// args, so a case taken for a good command line meets a socket nobody listens on and runs until
// the five-second limit.
struct bridge_case {
    // The case's name, used by PrintTo and by the name generator at the end. gtest needs each
    // generated name to be unique and made of letters, digits and underscores only.
    const char *name;
    std::vector<std::string> args; // "@DIR@": the test's own directory
    std::string allow;             // when not empty, written to @DIR@/allow first
    // The exit status expected: 0 for --help, 1 for every mistake.
    int status;
    // Matched with std::regex_match, so the pattern has to cover the output from its first
    // character to its last. An empty pattern matches only an empty output.
    const char *out; // a regular expression for the whole of standard output
    // Compared whole with EXPECT_EQ, so the trailing newline belongs to the text.
    std::string err; // the whole of standard error, "@DIR@" put in
};

// Replaces every "@DIR@" with dir; 5 is the length of "@DIR@". For example, "@DIR@/none" with dir
// "/tmp/t" gives "/tmp/t/none".
std::string put_in(std::string text, const std::string &dir) {
    // Each pass searches again from the start, after the previous replacement.
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
        text.replace(at, 5, dir);
    return text;
}

// gtest finds this overload by argument-dependent lookup, since it sits in bridge_case's
// namespace. A failing case then prints its name instead of the struct's raw bytes.
void PrintTo(const bridge_case &c, std::ostream *os) {
    *os << c.name;
}

} // namespace

// bus_test supplies dir, program, run and env; WithParamInterface supplies GetParam with one
// bridge_case per instance.
class bridge_command_line : public bus_test, public ::testing::WithParamInterface<bridge_case> {};

TEST_P(bridge_command_line, SaysWhatItShould) {
    const bridge_case &c = GetParam();
    // The temporary ofstream is flushed and closed at the end of this statement, before busbridge
    // starts and reads the file.
    if (!c.allow.empty()) std::ofstream(dir + "/allow") << c.allow;
    // The socket option comes first, so each case's words follow it. In ArgumentTooMany, cam-17 is
    // argv[3] after busbridge, --unix and the socket path, which is why the message says word 3.
    std::vector<std::string> argv = {program("busbridge"), "--unix", dir + "/no-broker.sock"};
    for (const std::string &a : c.args)
        argv.push_back(put_in(a, dir));
    // 5000 ms is the run's limit: a command line that is refused must end well before it.
    run_result r = run(argv, env(), 5000);
    // Fatal, so a run cut short is not checked further. Its standard error is shown, since the
    // bridge may have said what it is waiting for.
    ASSERT_FALSE(r.timed_out) << "it took the command line and ran: " << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    // The output is printed on failure, as the pattern alone would not show what came instead.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    // The expected text gets "@DIR@" replaced the same way, so paths in messages such as
    // AllowListMissing match the real directory.
    EXPECT_EQ(r.err, put_in(c.err, dir));
    // The cases' password: said nowhere, whichever way it was given.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    // Both streams are checked, as the password may be given either way, joined or as the next
    // word.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    bridge, bridge_command_line,
    ::testing::Values(
        bridge_case{"Help", {"--help"}, "", 0, "Usage: busbridge [^]*--allow FILE [^]*", ""},
        bridge_case{"UnknownOption",
                    {"--bogus"},
                    "",
                    1,
                    "",
                    "busbridge: unknown option '--bogus' (busbridge --help lists them)\n"},
        bridge_case{"FlagGivenAValue",
                    {"--monitor=yes"},
                    "",
                    1,
                    "",
                    "busbridge: --monitor takes no value (busbridge --help)\n"},
        bridge_case{"ValueMissing",
                    {"--device"},
                    "",
                    1,
                    "",
                    "busbridge: --device needs a value (busbridge --help)\n"},
        bridge_case{"ArgumentTooMany",
                    {"cam-17"},
                    "",
                    1,
                    "",
                    "busbridge: word 3 of the command line is no option and no option's value "
                    "(busbridge --help)\n"},
        bridge_case{"PortOutOfRange",
                    {"--port", "65536"},
                    "",
                    1,
                    "",
                    "busbridge: --port needs a positive number, not '65536'\n"},
        bridge_case{"QueueNotANumber",
                    {"--queue", "5k"},
                    "",
                    1,
                    "",
                    "busbridge: --queue needs a positive number, not '5k'\n"},
        // 51: the router's own id.
        bridge_case{"IdNoModuleMayTake",
                    {"--id", "51"},
                    "",
                    1,
                    "",
                    "busbridge: --id '51' is no module id a module may take\n"},
        bridge_case{"IdUnknownTag",
                    {"--id", "PLYN"},
                    "",
                    1,
                    "",
                    "busbridge: --id 'PLYN' is no module id a module may take\n"},
        bridge_case{"DeviceWithATopicSeparator",
                    {"--device", "cams/17"},
                    "",
                    1,
                    "",
                    "busbridge: the device 'cams/17' cannot be a topic level\n"},
        bridge_case{"DeviceWithAWildcard",
                    {"--device", "cam+"},
                    "",
                    1,
                    "",
                    "busbridge: the device 'cam+' cannot be a topic level\n"},
        bridge_case{"DeviceEmpty",
                    {"--device", ""},
                    "",
                    1,
                    "",
                    "busbridge: the device '' cannot be a topic level\n"},
        bridge_case{"PasswordOnTheCommandLine",
                    {"--password", "s3cret"},
                    "",
                    1,
                    "",
                    "busbridge: no password on the command line: give --password-file or "
                    "ZQBUS_MQTT_PASSWORD\n"},
        bridge_case{"PasswordOnTheCommandLineJoined",
                    {"--password=s3cret"},
                    "",
                    1,
                    "",
                    "busbridge: --password takes no value (busbridge --help)\n"},
        // Short for --password and --password-file both: taken for neither.
        bridge_case{"PasswordOnTheCommandLineAbbreviated",
                    {"--passw", "s3cret"},
                    "",
                    1,
                    "",
                    "busbridge: unknown option '--passw' (busbridge --help lists them)\n"},
        // Short for --cafile and --capath both: taken for neither.
        bridge_case{"BrokerOptionAbbreviatedAmbiguously",
                    {"--ca", "@DIR@/ca.pem"},
                    "",
                    1,
                    "",
                    "busbridge: unknown option '--ca' (busbridge --help lists them)\n"},
        bridge_case{"PasswordFileMissing",
                    {"--password-file", "@DIR@/none.pw"},
                    "",
                    1,
                    "",
                    "busbridge: cannot read the password file (--password-file): No such file "
                    "or directory\n"},
        bridge_case{"AllowListMissing",
                    {"--allow-requests", "--allow", "@DIR@/none"},
                    "",
                    1,
                    "",
                    "busbridge: cannot read the allow list @DIR@/none: No such file or "
                    "directory\n"},
        bridge_case{"AllowListKindMistyped",
                    {"--allow", "@DIR@/allow"},
                    "# the player only\nmodul PLYM\nmessage MSG_PLAY_STATUS\n",
                    1,
                    "",
                    "busbridge: @DIR@/allow:2: 'modul PLYM' is not 'module' or 'message' and a "
                    "known name or id\n"},
        bridge_case{"AllowListUnknownModule",
                    {"--allow", "@DIR@/allow"},
                    "module PLYM\n\n  module PLYN  \n",
                    1,
                    "",
                    "busbridge: @DIR@/allow:3: 'module PLYN' is not 'module' or 'message' and a "
                    "known name or id\n"},
        bridge_case{"AllowListUnknownMessage",
                    {"--allow", "@DIR@/allow"},
                    "message MSG_PLAY_STATU\n",
                    1,
                    "",
                    "busbridge: @DIR@/allow:1: 'message MSG_PLAY_STATU' is not 'module' or "
                    "'message' and a known name or id\n"},
        bridge_case{"AllowListNothingNamed",
                    {"--allow", "@DIR@/allow"},
                    "module PLYM\nmessage\n",
                    1,
                    "",
                    "busbridge: @DIR@/allow:2: 'message' is not 'module' or 'message' and a "
                    "known name or id\n"}),
    [](const ::testing::TestParamInfo<bridge_case> &info) { return std::string(info.param.name); });
