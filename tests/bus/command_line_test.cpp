// What busrouter and buslisten say about their command line and their
// settings: the usage and version on standard output with status 0; a
// mistake in one line on standard error, naming the fix where there is one,
// with status 1 (2 for a bus that cannot be joined).
#include "bus.h"

#include <regex>

namespace {

// One run of a program: its arguments and environment, the status expected, the whole of standard
// output as a regular expression, and the whole of standard error as exact text.
struct command_case {
    const char *name;
    const char *program;
    // env entries are "NAME=value" strings. A case with none still gets ZQBUS_SOCKET pointing at
    // the test's socket.
    std::vector<std::string> args, env; // "@DIR@": the test's own directory
    int status;
    // regex_match must cover all of the output, so an empty pattern means the output must be
    // empty.
    const char *out; // a regular expression for the whole of standard output
    std::string err; // the whole of standard error, "@DIR@" and "@SOCK@" put in
};

// text is taken by value, so the case stays untouched. Each mark is replaced wherever it occurs,
// @DIR@ first: with dir /tmp/x, "ZQBUS_SOCKET=@DIR@/none.sock" becomes
// "ZQBUS_SOCKET=/tmp/x/none.sock".
std::string put_in(std::string text, const std::string &dir, const std::string &sock) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"@DIR@", dir}, {"@SOCK@", sock}})
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    return text;
}

// "/tmp/" plus 103 letters is 108 bytes, one more than the 107 that RouterPathTooLong's message
// names as the most.
const std::string long_path = "/tmp/" + std::string(103, 'a');

// Google Test finds this by argument-dependent lookup, because it is in the same namespace as
// command_case. A failing case is then printed by its name alone, not as raw bytes.
void PrintTo(const command_case &c, std::ostream *os) {
    *os << c.name;
}

} // namespace

// Each instance gets the fixture's own directory and socket. RouterSecond and the status cases
// expect a router already listening on that socket.
class command_line : public bus_test, public ::testing::WithParamInterface<command_case> {};

TEST_P(command_line, SaysWhatItShould) {
    const command_case &c = GetParam();
    // The environment starts empty, and only the case's entries and ZQBUS_SOCKET are added to it.
    std::vector<std::string> argv = {program(c.program)}, environment;
    for (const std::string &a : c.args)
        argv.push_back(put_in(a, dir, sock));
    for (const std::string &e : c.env)
        environment.push_back(put_in(e, dir, sock));
    // Only the first entry is checked, so a case that sets its own ZQBUS_SOCKET must put it first,
    // as RouterInMissingDirectory, RouterPathTooLong and ListenerLogLevelWrong do. rfind from
    // position 0 is a prefix test.
    if (c.env.empty() || c.env[0].rfind("ZQBUS_SOCKET=", 0) != 0)
        environment.push_back("ZQBUS_SOCKET=" + sock); // unless the case sets its own
    auto r = run(argv, environment);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The pattern is compiled on each run, with the default ECMAScript grammar. There [^]* matches
    // any character, newlines included, so "Usage: busrouter [^]*" accepts any help text that
    // begins this way.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    // Compared exactly after the marks are replaced, so a change of one character in a message
    // fails its case.
    EXPECT_EQ(r.err, put_in(c.err, dir, sock));
}

// Adjacent string literals are joined: VERSION_LINE("busrouter") becomes "busrouter "
// BUSPROBE_VERSION "\n", so BUSPROBE_VERSION must expand to a string literal.
#define VERSION_LINE(program) program " " BUSPROBE_VERSION "\n"

// Status 2 is expected only in the cases whose ZQBUS_SOCKET points at a socket with no router;
// mistakes in usage give 1. ListenerLogLevelWrong also fixes the order: the level warning comes
// before the connection error. RouterLeavesTheModulesLogSetting expects only the already-listening
// error, so ZQBUS_LOG=abc draws no complaint from the router.
INSTANTIATE_TEST_SUITE_P(
    bus, command_line,
    ::testing::Values(
        command_case{"RouterHelp", "busrouter", {"--help"}, {}, 0, "Usage: busrouter [^]*", ""},
        command_case{"RouterShortHelp", "busrouter", {"-h"}, {}, 0, "Usage: busrouter [^]*", ""},
        command_case{
            "RouterVersion", "busrouter", {"--version"}, {}, 0, VERSION_LINE("busrouter"), ""},
        command_case{"RouterUnknownOption",
                     "busrouter",
                     {"--bogus"},
                     {},
                     1,
                     "",
                     "busrouter: unknown option '--bogus' (busrouter --help lists them)\n"},
        command_case{"RouterUnknownLetter",
                     "busrouter",
                     {"-vx"},
                     {},
                     1,
                     "",
                     "busrouter: unknown option '-x' (busrouter --help lists them)\n"},
        command_case{"RouterHelpGivenAValue",
                     "busrouter",
                     {"--help=all"},
                     {},
                     1,
                     "",
                     "busrouter: --help takes no value (busrouter --help)\n"},
        // Its level is -v's: a log setting of the modules' is not its own.
        command_case{"RouterLeavesTheModulesLogSetting",
                     "busrouter",
                     {},
                     {"ZQBUS_LOG=abc"},
                     1,
                     "",
                     "busrouter: a bus router is already listening on @SOCK@; stop it, or set "
                     "ZQBUS_SOCKET to another path\n"},
        command_case{"RouterGivenAPath",
                     "busrouter",
                     {"@DIR@/other.sock"},
                     {},
                     1,
                     "",
                     "busrouter: takes no arguments, not '@DIR@/other.sock'; ZQBUS_SOCKET sets "
                     "the socket\n"},
        command_case{"RouterSecond",
                     "busrouter",
                     {},
                     {},
                     1,
                     "",
                     "busrouter: a bus router is already listening on @SOCK@; stop it, or set "
                     "ZQBUS_SOCKET to another path\n"},
        command_case{"RouterInMissingDirectory",
                     "busrouter",
                     {},
                     {"ZQBUS_SOCKET=@DIR@/none/bus.sock"},
                     1,
                     "",
                     "busrouter: cannot open @DIR@/none/bus.sock.lock: No such file or directory; "
                     "set ZQBUS_SOCKET to a path in a directory you can write\n"},
        command_case{"RouterPathTooLong",
                     "busrouter",
                     {},
                     {"ZQBUS_SOCKET=" + long_path},
                     1,
                     "",
                     "busrouter: bus socket path too long (at most 107 bytes): " + long_path +
                         "; set ZQBUS_SOCKET to a shorter one\n"},
        command_case{"RouterStallLimitZero",
                     "busrouter",
                     {},
                     {"ZQBUS_STALL_MS=0"},
                     1,
                     "",
                     "busrouter: ZQBUS_STALL_MS must be a number of milliseconds from 1 to "
                     "86400000, not '0'\n"},
        command_case{"RouterMemoryNotANumber",
                     "busrouter",
                     {},
                     {"ZQBUS_MEMORY_MB=64M"},
                     1,
                     "",
                     "busrouter: ZQBUS_MEMORY_MB must be a number of MiB from 1 to 1024, not "
                     "'64M'\n"},
        command_case{"RouterPollingLongerThanAMillisecond",
                     "busrouter",
                     {},
                     {"ZQBUS_POLL_US=1001"},
                     1,
                     "",
                     "busrouter: ZQBUS_POLL_US must be a number of microseconds from 0 to 1000, "
                     "not '1001'\n"},
        command_case{"RouterStatusOfAnEmptyBus",
                     "busrouter",
                     {"--status"},
                     {},
                     0,
                     "ID +NAME +PID +USER +IN +OUT +QUEUED +BEHIND\n0 modules, 0 monitors\n",
                     ""},
        command_case{
            "RouterStatusInJsonOfAnEmptyBus", "busrouter", {"--status", "--json"}, {}, 0, "", ""},
        command_case{"RouterStatusWithoutRouter",
                     "busrouter",
                     {"--status"},
                     {"ZQBUS_SOCKET=@DIR@/none.sock"},
                     2,
                     "",
                     "busrouter: no bus router at @DIR@/none.sock: No such file or directory; "
                     "start busrouter, or set ZQBUS_SOCKET to a running router's socket\n"},
        command_case{"RouterWaitForWithoutRouter",
                     "busrouter",
                     {"--wait-for", "PLYM"},
                     {"ZQBUS_SOCKET=@DIR@/none.sock"},
                     2,
                     "",
                     "busrouter: no bus router at @DIR@/none.sock: No such file or directory; "
                     "start busrouter, or set ZQBUS_SOCKET to a running router's socket\n"},
        command_case{"RouterWaitForUnknownModule",
                     "busrouter",
                     {"--wait-for", "PLMY"},
                     {},
                     1,
                     "",
                     "busrouter: 'PLMY' is neither a module id nor a module name (see busprobe "
                     "-l)\n"},
        command_case{"RouterWaitForWithoutModule",
                     "busrouter",
                     {"--wait-for"},
                     {},
                     1,
                     "",
                     "busrouter: --wait-for needs a value (busrouter --help)\n"},
        command_case{"RouterTimeoutNotSeconds",
                     "busrouter",
                     {"--wait-for", "81", "--timeout", "10s"},
                     {},
                     1,
                     "",
                     "busrouter: --timeout takes seconds from 0.001 to 86400, not '10s'\n"},
        command_case{"RouterTimeoutWithoutWaitFor",
                     "busrouter",
                     {"--timeout", "3"},
                     {},
                     1,
                     "",
                     "busrouter: --timeout goes with --wait-for (busrouter --help)\n"},
        command_case{"RouterJsonWithoutStatus",
                     "busrouter",
                     {"--json"},
                     {},
                     1,
                     "",
                     "busrouter: --json goes with --status (busrouter --help)\n"},
        command_case{"RouterStatusAndWaitFor",
                     "busrouter",
                     {"--status", "--wait-for", "81"},
                     {},
                     1,
                     "",
                     "busrouter: --status and --wait-for do not go together (busrouter --help)\n"},
        command_case{"ListenerHelp", "buslisten", {"--help"}, {}, 0, "Usage: buslisten [^]*", ""},
        command_case{"ListenerShortHelp", "buslisten", {"-h"}, {}, 0, "Usage: buslisten [^]*", ""},
        command_case{
            "ListenerVersion", "buslisten", {"--version"}, {}, 0, VERSION_LINE("buslisten"), ""},
        command_case{"ListenerUnknownOption",
                     "buslisten",
                     {"--bogus", "81"},
                     {},
                     1,
                     "",
                     "buslisten: unknown option '--bogus' (buslisten --help lists them)\n"},
        command_case{"ListenerMonitorGivenAValue",
                     "buslisten",
                     {"--monitor=yes"},
                     {},
                     1,
                     "",
                     "buslisten: --monitor takes no value (buslisten --help)\n"},
        // The letter, not the long option before the word getopt is still reading.
        command_case{"ListenerUnknownLetterAfterLongValue",
                     "buslisten",
                     {"--to=81", "-vn1", "81"},
                     {},
                     1,
                     "",
                     "buslisten: unknown option '-v' (buslisten --help lists them)\n"},
        command_case{"ListenerCountMissing",
                     "buslisten",
                     {"81", "-n"},
                     {},
                     1,
                     "",
                     "buslisten: -n needs a value (buslisten --help)\n"},
        command_case{"ListenerNoModule",
                     "buslisten",
                     {"--no-ack"},
                     {},
                     1,
                     "",
                     "buslisten: no module to join: give its ID or TAG (such as PLYM), or "
                     "--monitor\n"},
        command_case{"ListenerTwoModules",
                     "buslisten",
                     {"81", "82"},
                     {},
                     1,
                     "",
                     "buslisten: one module at a time: '82' is one argument too many\n"},
        command_case{"ListenerMonitorAndModule",
                     "buslisten",
                     {"--monitor", "81"},
                     {},
                     1,
                     "",
                     "buslisten: --monitor joins no module: '81' is one argument too many\n"},
        command_case{"ListenerMistypedTag",
                     "buslisten",
                     {"PLYN"},
                     {},
                     1,
                     "",
                     "buslisten: 'PLYN' is neither a module id nor a module name; did you mean "
                     "PLYM?\n"},
        command_case{"ListenerTagNothingLike",
                     "buslisten",
                     {"XYZZY"},
                     {},
                     1,
                     "",
                     "buslisten: 'XYZZY' is neither a module id nor a module name (see busprobe "
                     "-l)\n"},
        command_case{"ListenerWithoutRouter",
                     "buslisten",
                     {"81"},
                     {"ZQBUS_SOCKET=@DIR@/none.sock"},
                     2,
                     "",
                     "buslisten: no bus router at @DIR@/none.sock: No such file or directory; "
                     "start busrouter, or set ZQBUS_SOCKET to a running router's socket\n"},
        // A wrong log level is said before the failure it might have hidden.
        command_case{"ListenerLogLevelWrong",
                     "buslisten",
                     {"81"},
                     {"ZQBUS_SOCKET=@DIR@/none.sock", "ZQBUS_LOG=2x"},
                     2,
                     "",
                     "buslisten: ZQBUS_LOG is '2x', not a level from 0 to 4: taken as 1\n"
                     "buslisten: no bus router at @DIR@/none.sock: No such file or directory; "
                     "start busrouter, or set ZQBUS_SOCKET to a running router's socket\n"},
        // Level 0 silences the failure too; the status still tells it.
        command_case{"ListenerLogLevelNone",
                     "buslisten",
                     {"81"},
                     {"ZQBUS_SOCKET=@DIR@/none.sock", "ZQBUS_LOG=0"},
                     2,
                     "",
                     ""}),
    [](const ::testing::TestParamInfo<command_case> &info) {
        // The case's name becomes the test's name, so every name must be unique and made only of
        // letters, digits and underscores, as Google Test requires.
        return std::string(info.param.name);
    });
