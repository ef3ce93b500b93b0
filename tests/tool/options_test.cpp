// The command line end to end: what the options leave for the bus, the
// help text, errors and refusals.
#include "tool_bus.h"

#include <ctype.h>
#include <set>

namespace {

// Twenty characters, the length -u requires (a 19-character uid is refused naming 20).
const char UID20[] = "ABCDEFGHIJKLMNOPQRST";
// The payload, in hex, that the -u shortcut is expected to send for UID20.
const char UID20_BLOCK[] = "4142434445464748494a4b4c4d4e4f50"
                           "00"
                           "51525354"
                           "00";

// One run of busprobe: args follow the program name, and want is what the listener at module
// listener must print first.
struct order_case {
    const char *name;
    std::vector<std::string> args;
    int listener; // the module that receives it
    arrival want;
};
// Lets gtest print a case as its name instead of its raw bytes.
void PrintTo(const order_case &c, std::ostream *os) {
    *os << c.name;
}

} // namespace

class order_rule : public bus_test, public ::testing::WithParamInterface<order_case> {};

// A number given to -t or -c always replaces the field; a name fills it only while it is still
// unset. So "-t 81 -t CONF" stays 81, "-t CONF -t PLYM" stays 101, and "-t CONF -t 81" becomes 81.
TEST_P(order_rule, LastWordOnAFieldWinsAndNamesOnlyFillUnsetFields) {
    const order_case &c = GetParam();
    child *to = listen({std::to_string(c.listener), "--show-secrets"}); // the bytes as sent
    ASSERT_TRUE(to);
    auto r = probe(c.args);
    // Status 0 even where an unknown name was given, when a number or a shortcut already decided
    // the field.
    EXPECT_EQ(r.status, 0) << r.err;
    expect_arrival(line_at(to, 0), c.want);
}

// Eight bytes of 0xff: the -g all payload, level then mask.
static const std::string ALL8 = "ffffffffffffffff";
// Four bytes of 0xff: the mask half of a -g err payload.
static const std::string ALL_ONES = "ffffffff";

// The shortcuts -u, -w and -a each set a message (14013, 10017, 23004), channel 1, a fixed payload
// and, unless -t gives a number, a module of their own (115, 110, 75); a later name does not move
// them. Followed by -s, -p or -b they become plain requests: channel from -n or ffffffff, payload
// from -m. -g sets message 6 and an 8-byte payload that only a message number or a later -m
// replaces; the mode and destination stay. Without -c the message is 0.
INSTANTIATE_TEST_SUITE_P(
    tool, order_rule,
    ::testing::Values(
        order_case{"NameThenNumber", {"-t", "PLYM", "-c", "7", "-p"}, 81, {"post", 81, 7, ~0u, ""}},
        order_case{"NumberKeptOverLaterName",
                   {"-t", "81", "-t", "CONF", "-p"},
                   81,
                   {"post", 81, 0, ~0u, ""}},
        order_case{
            "FirstNameKept", {"-t", "CONF", "-t", "PLYM", "-p"}, 101, {"post", 101, 0, ~0u, ""}},
        order_case{"LaterNumberReplacesName",
                   {"-t", "CONF", "-t", "81", "-p"},
                   81,
                   {"post", 81, 0, ~0u, ""}},
        order_case{
            "LeadingDigitsOnly", {"-t", "81x", "-c", "7abc", "-p"}, 81, {"post", 81, 7, ~0u, ""}},
        // A name that matches nothing is harmless where a value wins anyway.
        order_case{"UnknownNameAfterNumber",
                   {"-t", "81", "-t", "PLMY", "-c", "7", "-p"},
                   81,
                   {"post", 81, 7, ~0u, ""}},
        order_case{"UnknownNameBeforeNumber",
                   {"-t", "PLMY", "-t", "81", "-c", "7", "-p"},
                   81,
                   {"post", 81, 7, ~0u, ""}},
        order_case{"UnknownMessageNameAfterNumber",
                   {"-t", "PLYM", "-c", "9", "-c", "MSG_NO_SUCH", "-p"},
                   81,
                   {"post", 81, 9, ~0u, ""}},
        order_case{"UnknownMessageNameAfterLogLevel",
                   {"-t", "PLYM", "-g", "all", "-c", "MSG_NO_SUCH"},
                   81,
                   {"send", 81, 6, ~0u, ALL8}},
        order_case{"UnknownNameThenShortcut",
                   {"-t", "NOPE", "-u", UID20},
                   115,
                   {"send", 115, 14013, 1, UID20_BLOCK}},
        order_case{"BroadcastUsesNoDestination",
                   {"-t", "NOPE", "-c", "7", "-b"},
                   81,
                   {"broadcast", 0, 7, ~0u, ""}},
        order_case{"MessageNumberKeptOverLaterName",
                   {"-t", "PLYM", "-c", "9", "-c", "MSG_APP_DUMP", "-p"},
                   81,
                   {"post", 81, 9, ~0u, ""}},
        order_case{"LaterMessageNumberReplacesName",
                   {"-t", "PLYM", "-c", "MSG_APP_DUMP", "-c", "9", "-p"},
                   81,
                   {"post", 81, 9, ~0u, ""}},
        order_case{"BuzzerStartName",
                   {"-t", "PLYM", "-c", "MSG_DIAG_BUZZER_START", "-p"},
                   81,
                   {"post", 81, 30001, ~0u, ""}},
        order_case{"BusprobeDebugName",
                   {"-t", "PLYM", "-c", "MSG_BUSPROBE_DEBUG", "-p"},
                   81,
                   {"post", 81, 30001, ~0u, ""}},
        order_case{"UidRedirectedByNumber",
                   {"-u", UID20, "-t", "81"},
                   81,
                   {"send", 81, 14013, 1, UID20_BLOCK}},
        order_case{"UidNotRedirectedByName",
                   {"-u", UID20, "-t", "PLYM"},
                   115,
                   {"send", 115, 14013, 1, UID20_BLOCK}},
        order_case{"WifiRedirectedByNumber",
                   {"-w", "ab:cd", "-t", "81"},
                   81,
                   {"send", 81, 10017, 1, zero_filled("6162", 128) + zero_filled("6364", 128)}},
        order_case{"UpdateRedirectedByNumber",
                   {"-a", "/x", "-t", "81"},
                   81,
                   {"send", 81, 23004, 1, zero_filled("2f78", 128)}},
        order_case{"UpdateNotRedirectedByName",
                   {"-a", "/x", "-t", "PLYM"},
                   75,
                   {"send", 75, 23004, 1, zero_filled("2f78", 128)}},
        order_case{"LogLevelThenMessageNameKeepsSix",
                   {"-t", "PLYM", "-g", "all", "-c", "MSG_APP_DUMP"},
                   81,
                   {"send", 81, 6, ~0u, ALL8}},
        order_case{"MessageNameThenLogLevel",
                   {"-t", "PLYM", "-c", "MSG_APP_DUMP", "-g", "all"},
                   81,
                   {"send", 81, 6, ~0u, ALL8}},
        order_case{"LogLevelThenMessageNumber",
                   {"-t", "PLYM", "-g", "err", "-c", "7"},
                   81,
                   {"send", 81, 7, ~0u, "01000000" + ALL_ONES}},
        order_case{"LogLevelKeepsModeAndDestination",
                   {"-p", "-g", "none", "-t", "PLYM"},
                   81,
                   {"post", 81, 6, ~0u, "0000000000000000"}},
        order_case{"LaterPayloadReplacesLogLevel",
                   {"-t", "PLYM", "-g", "all", "-m", "01"},
                   81,
                   {"send", 81, 6, ~0u, "01"}},
        order_case{"LaterLogLevelReplacesPayload",
                   {"-t", "PLYM", "-m", "0102", "-g", "none"},
                   81,
                   {"send", 81, 6, ~0u, "0000000000000000"}},
        order_case{"UidThenSendIsPlain",
                   {"-u", UID20, "-m", "0a0b", "-s"},
                   115,
                   {"send", 115, 14013, ~0u, "0a0b"}},
        order_case{"ShortUidThenPostIsPlain",
                   {"-u", "short", "-n", "5", "-p"},
                   115,
                   {"post", 115, 14013, 5, ""}},
        order_case{"WifiWithoutColonThenBroadcastIsPlain",
                   {"-w", "nocolon", "-m", "01", "-b"},
                   81,
                   {"broadcast", 0, 10017, ~0u, "01"}},
        order_case{"UpdateThenPostIsPlain", {"-a", "/x", "-p"}, 75, {"post", 75, 23004, ~0u, ""}},
        order_case{"LastModeWins", {"-t", "PLYM", "-b", "-s", "-p"}, 81, {"post", 81, 0, ~0u, ""}},
        order_case{"DebugOptionIgnored",
                   {"-t", "PLYM", "-d", "cmd=x:a=1", "-c", "7", "-p"},
                   81,
                   {"post", 81, 7, ~0u, ""}}),
    [](const ::testing::TestParamInfo<order_case> &info) { return std::string(info.param.name); });

// Runs that must end before the bus is joined.
class option_e2e : public bus_test {
  protected:
    // A socket without a router: a run that tried to join would say so.
    std::string no_router_env() const { return "ZQBUS_SOCKET=" + dir + "/no-router.sock"; }
};

// The eight bytes are the level and then the mask, each 32 bits little-endian, e.g.
// "level=12345678:mask=9abcdef0" gives 78563412 f0debc9a; they are always sent to message 6 on
// channel ffffffff.
TEST_F(option_e2e, EachLogLevelFormIsEightLittleEndianBytesToMessageSix) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    const struct {
        const char *arg, *data;
    } cases[] = {
        {"all", "ffffffffffffffff"},
        {"none", "0000000000000000"},
        {"err", "01000000ffffffff"},
        {"level=00000001:mask=ffffffff", "01000000ffffffff"},
        {"level=12345678:mask=9abcdef0", "78563412f0debc9a"},
        {"level=1f", "1f00000000000000"},               // partial: the mask stays 0
        {"level=100000000:mask=1", "ffffffff01000000"}, // a 32-bit %x saturates
        {"level=0x:mask=5", "0000000005000000"},
    };
    // One listener gets every case in turn, so case n is its line n.
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        auto r = probe({"-t", "PLYM", "-g", c.arg});
        EXPECT_EQ(r.status, 0) << r.err;
        // The request line on stdout names MSG_APP_SETLOG and 8 payload bytes whatever the -g
        // form.
        EXPECT_EQ(r.out, request_line("MSG_APP_SETLOG", "PLYM", 8));
        expect_arrival(line_at(plym, n++), {"send", 81, 6, 0xFFFFFFFFu, c.data});
    }
}

TEST_F(option_e2e, HelpPrintsTheUsageWithoutJoining) {
    const std::string p = program("busprobe");
    // The short usage, with the program path in its first line and in each example.
    const std::string usage =
        "Usage: " + p +
        " [options]\n"
        "\t-s send [default option]\n"
        "\t-p post\n"
        "\t-b broadcast\n"
        "\t-t <to> to mod, should be mod_name or mod_id\n"
        "\t\tmod name list:<ROUT> <RECM> <DECM> <NTSM> <NTCM> <CGIM> <UPDM> <ALAM> <PUSM> "
        "<FTPM> <OVFM> <RTPM> <FACM> <FTYM> <CLOUDM>...\n"
        "\t-c <cmd> should be msg_name or msg_id\n"
        "\t-n <channel mask> [default: ffffffff]\n"
        "\t-m <param in hex>\n"
        "\t-l list mod and msg\n"
        "\t-g <level=[value in hex]:mask=[value in hex]> or <all> or <err>\n"
        "\t\texample1:" +
        p +
        " -t PLYM -g level=00000001:mask=ffffffff\n"
        "\t\texample2:" +
        p +
        " -t PLYM -g all\n"
        "\t\texample3:" +
        p +
        " -t PLYM -g err\n"
        "\t\texample4:" +
        p +
        " -t PLYM -g none\n"
        "\t-d <cmd=[cmd_str]:[param_str1]=[val_str1]:[param_str2]=[val_str2]:[param_str3]=[val_"
        "str3]>\n";
    // -h wins even among a complete request, before and after other options.
    for (auto args : {std::vector<std::string>{p, "-h"},
                      std::vector<std::string>{p, "-t", "PLYM", "-m", "0a", "-h", "-p"}}) {
        // With no router on this socket, an empty stderr shows the run never tried to join.
        auto r = run(args, {no_router_env()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, usage);
    }
}

// --help tells the host's busprobe whole: every letter of the option string,
// the long options and every setting, in lines for an 80-column terminal.
TEST_F(option_e2e, LongHelpNamesEveryOptionAndSettingWithoutJoining) {
    const std::string p = program("busprobe");
    auto r = run({p, "--help"}, {no_router_env()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Unlike -h, the long help names the tool as busprobe, not by its path.
    EXPECT_EQ(r.out.rfind("Usage: busprobe ", 0), 0u) << r.out;
    // Splitting on anything but letters, digits, '-', '_' and '$' keeps "-t", "--help" and
    // "$ZQBUS_LOG" whole, and drops punctuation around them.
    std::set<std::string> words; // split where no option or setting name goes on
    std::string word;
    // The appended newline ends the last word so that it too is inserted.
    for (char ch : r.out + "\n") {
        if (isalnum((unsigned char)ch) || ch == '-' || ch == '_' || ch == '$') {
            word += ch;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    // Each name must stand as a whole word, not only as part of a longer one.
    for (const char *named : {"-s",
                              "-p",
                              "-b",
                              "-t",
                              "-c",
                              "-n",
                              "-m",
                              "-g",
                              "-u",
                              "-w",
                              "-a",
                              "-d",
                              "-l",
                              "-h",
                              "--help",
                              "--version",
                              "$ZQBUS_SOCKET",
                              "$ZQBUS_TIMEOUT_MS",
                              "$ZQBUS_COLOR",
                              "$NO_COLOR",
                              "$ZQBUS_LOG"})
        EXPECT_EQ(words.count(named), 1u) << named << " is not in:\n" << r.out;
    // At most 79 characters, so that every line fits an 80-column terminal with its newline.
    for (const std::string &line : lines(r.out))
        EXPECT_LE(line.size(), 79u) << line;

    // Where it stands among other options, and abbreviated, it is the same.
    for (auto args : {std::vector<std::string>{p, "-t", "PLYM", "--help", "-p"},
                      std::vector<std::string>{p, "--he"}}) {
        auto again = run(args, {no_router_env()});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, r.out);
    }
}

TEST_F(option_e2e, VersionIsTheProjectsWithoutJoining) {
    const std::string p = program("busprobe");
    for (auto args : {std::vector<std::string>{p, "--version"},
                      std::vector<std::string>{p, "-t", "PLYM", "-p", "--version"}}) {
        auto r = run(args, {no_router_env()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // BUSPROBE_VERSION is joined as a string literal, so it must expand to one.
        EXPECT_EQ(r.out, "busprobe " BUSPROBE_VERSION "\n");
    }
}

// One line that names the option and points to --help, status 1, nothing
// sent. An option's argument is never read as an option, long or short.
TEST_F(option_e2e, BadOptionOrMissingArgumentSaysSoInOneLine) {
    const std::string p = program("busprobe");
    const struct {
        std::vector<std::string> args;
        // The message without its "busprobe: " prefix and newline, which the check adds.
        std::string err;
    } cases[] = {
        {{"-x"}, "unknown option '-x' (busprobe --help lists them)"},
        {{"-t", "PLYM", "-p", "-z", "-c", "7"}, "unknown option '-z' (busprobe --help lists them)"},
        {{"-pqt", "PLYM"}, "unknown option '-q' (busprobe --help lists them)"},
        {{"-H"}, "unknown option '-H' (busprobe --help lists them)"},
        {{"--bogus", "-t", "PLYM"}, "unknown option '--bogus' (busprobe --help lists them)"},
        {{"--list"}, "unknown option '--list' (busprobe --help lists them)"},
        {{"--version=2"}, "--version takes no value (busprobe --help)"},
        {{"-t"}, "-t needs a value (busprobe --help)"},
        {{"-p", "-m"}, "-m needs a value (busprobe --help)"},
        {{"-t", "--help", "-c", "7"}, "-t: no module is named '--help' (busprobe -l lists them)"},
        {{"-t", "PLYM", "-m", "--version"},
         "-m: character 1 of '--version' is not a hexadecimal "
         "digit"},
    };
    // Bundled letters are read in order: in "-pqt" the -p is taken and the q is refused before the
    // t is reached.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> argv = {p};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, {no_router_env()});
        EXPECT_EQ(r.status, 1);
        // A refused command line prints nothing on stdout, help included.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "busprobe: " + c.err + "\n");
    }
}

TEST_F(option_e2e, ArgumentsThatAreNotOptionsAreNamedAndLeaveTheStatusAlone) {
    child *plym = listen({"PLYM"});
    ASSERT_TRUE(plym);
    // The single line used in place of the stray words whenever -w is in the run.
    const std::string hidden =
        "busprobe: ignoring an argument that is not an option (not shown in a run with -w)\n";
    // The status is what the request itself earned: the case with status 2 fails only because
    // module 99 is absent, after the stray word has been named.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-t", "PLYM", "extra", "-c", "7", "-p", "words"},
         0,
         "busprobe: ignoring 'extra': not an option\nbusprobe: ignoring 'words': not an option\n"},
        {{"-t", "PLYM", "-c", "7", "-p", "--", "-s"},
         0,
         "busprobe: ignoring '-s': not an option\n"},
        {{"-t", "99", "-c", "7", "-p", "extra"},
         2,
         "busprobe: ignoring 'extra': not an option\n"
         "busprobe: post MSG_APP_DUMP to module 99: no such module on the bus\n"},
        // Next to a password, a stray word may belong to it.
        {{"-w", "home:pass", "word", "-t", "81"}, 0, hidden},
    };
    // How many messages PLYM has printed so far; only runs with status 0 reach it, the -w run
    // among them, since its -t 81 is PLYM's number.
    size_t delivered = 0;
    for (const auto &c : cases) {
        // Every case has at least three arguments, and the third tells them apart.
        SCOPED_TRACE(c.args[2]);
        auto r = probe(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            // Waits for the listener's line count to reach the number of deliveries so far, so
            // each run is known to have arrived before the next one starts.
            EXPECT_TRUE(wait_lines(plym, ++delivered));
        }
    }
}

// A request that cannot be carried out as asked, or would be another than
// the one typed, is refused before the bus is joined: one line that says
// why, status 1, nothing on the bus.
namespace {

// One command line that must be refused before the bus is joined.
struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    int listener;    // where the request would have gone
    std::string why; // the limit or reason the line names
};
void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.name;
}

} // namespace

class refusal : public bus_test, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(refusal, OneLineStatusOneNothingSent) {
    const refusal_case &c = GetParam();
    // The listener at the module the request would have reached, so anything sent there would show
    // up as its first line.
    child *to = listen({std::to_string(c.listener)});
    ASSERT_TRUE(to);
    auto r = probe(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("busprobe: ", 0), 0u) << r.err;
    ASSERT_FALSE(r.err.empty());
    // The only newline is the last character: exactly one line. The check just above makes sure
    // size() - 1 is not taken on an empty string.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    // No request line on stdout: nothing was reported as sent.
    EXPECT_EQ(r.out.find("post msg"), std::string::npos) << r.out;

    // The next message the listener gets is a later, deliberate one.
    auto marker = probe({"-t", std::to_string(c.listener), "-c", "1", "-p"});
    EXPECT_EQ(marker.status, 0) << marker.err;
    expect_arrival(line_at(to, 0), {"post", c.listener, 1, ~0u, ""});
}

// Each over-limit value is one past the number its line names: repeat gives 32768 hex characters
// and the 'c' makes 32769; 128-character fields against 127; 19 uid characters against 20. A
// mistyped name gets the closest registered one, and when two names are unknown only the last is
// reported. Payload errors count characters from 1, so in "0x0a0b" the x is character 2.
INSTANTIATE_TEST_SUITE_P(
    tool, refusal,
    ::testing::Values(
        refusal_case{
            "PayloadOverLimit", {"-t", "PLYM", "-m", repeat("ab", 16384) + "c", "-p"}, 81, "32768"},
        refusal_case{"SsidOverField", {"-w", std::string(128, 's') + ":pw"}, 110, "127"},
        refusal_case{"PasswordOverField", {"-w", "ssid:" + std::string(128, 'p')}, 110, "127"},
        refusal_case{"UpdatePathOverLimit", {"-a", std::string(128, 'a')}, 75, "127"},
        refusal_case{"UidShort", {"-u", "ABCDEFGHIJKLMNOPQRS"}, 115, "20"},
        refusal_case{"UidShortRedirected", {"-u", "ABC", "-t", "81"}, 81, "20"},
        refusal_case{"WifiWithoutColon", {"-w", "nocolon"}, 110, "':'"},
        refusal_case{"MessageNameMistyped",
                     {"-t", "PLYM", "-c", "MSG_PLAY_STATSU", "-p"},
                     81,
                     "-c: no message is named 'MSG_PLAY_STATSU'; did you mean MSG_PLAY_STATUS?"},
        refusal_case{"ModuleNameMistyped",
                     {"-t", "PLMY", "-c", "7", "-p"},
                     81,
                     "-t: no module is named 'PLMY'; did you mean PLYM?"},
        refusal_case{
            "ModuleNameInLowerCase", {"-t", "plym", "-c", "7"}, 81, "'plym'; did you mean PLYM?"},
        refusal_case{"LastOfTwoUnknownNames",
                     {"-t", "PLYM", "-c", "MSG_NO_SUCH", "-c", "MSG_APP_DUMQ", "-p"},
                     81,
                     "'MSG_APP_DUMQ'; did you mean MSG_APP_DUMP?"},
        refusal_case{"ModuleNameNothingLike",
                     {"-t", "XYZZY", "-c", "7", "-p"},
                     81,
                     "-t: no module is named 'XYZZY' (busprobe -l lists them)"},
        refusal_case{"MessageNameNothingLike",
                     {"-t", "PLYM", "-c", "MSG_NO_SUCH_THING"},
                     81,
                     "-c: no message is named 'MSG_NO_SUCH_THING' (busprobe -l lists them)"},
        refusal_case{"ModuleNameEmpty", {"-t", "", "-c", "7"}, 81, "no module is named ''"},
        refusal_case{"PayloadNotHex",
                     {"-t", "PLYM", "-m", "zz", "-p"},
                     81,
                     "-m: character 1 of 'zz' is not a hexadecimal digit"},
        refusal_case{"PayloadWithPrefix",
                     {"-t", "PLYM", "-m", "0x0a0b", "-p"},
                     81,
                     "-m: character 2 of '0x0a0b'"},
        refusal_case{"PayloadWithBlank",
                     {"-t", "PLYM", "-m", "0a 0b", "-p"},
                     81,
                     "-m: character 3 of '0a 0b'"},
        refusal_case{"PayloadLateNonDigit",
                     {"-t", "PLYM", "-m", "0a0b0g", "-p"},
                     81,
                     "-m: character 6 of '0a0b0g'"},
        refusal_case{"PayloadSigned", {"-t", "PLYM", "-m", "-1", "-p"}, 81, "-m: character 1"},
        refusal_case{"MaskWithoutDigit",
                     {"-t", "PLYM", "-n", "zz", "-p"},
                     81,
                     "-n: 'zz' holds no hexadecimal digit"},
        refusal_case{"MaskEmpty", {"-t", "PLYM", "-n", "", "-p"}, 81, "-n: '' holds no"},
        refusal_case{"LogLevelUnknownWord",
                     {"-t", "PLYM", "-g", "bogus"},
                     81,
                     "-g: 'bogus' is none of all, none, err or level=<hex>:mask=<hex>"},
        refusal_case{
            "LogLevelUnreadable", {"-t", "PLYM", "-g", "level=zz:mask=5"}, 81, "'level=zz:mask=5'"},
        refusal_case{"LogLevelMaskAlone", {"-t", "PLYM", "-g", "mask=5"}, 81, "'mask=5' is none"},
        refusal_case{"LogLevelUpperCase", {"-t", "PLYM", "-g", "ALL"}, 81, "'ALL' is none"},
        refusal_case{"LogLevelEmpty", {"-t", "PLYM", "-g", ""}, 81, "-g: '' is none"}),
    [](const ::testing::TestParamInfo<refusal_case> &info) {
        // The case name becomes the test's name.
        return std::string(info.param.name);
    });
