// busfleet against two devices on one private mosquitto: each device a
// private router of its own with its busbridge and a listener.
#include "bridge_fixture.h"

#include <algorithm>

// Two buses behind one broker (mq). Bus 1 is bridge_test's router on sock; bus 2 is a second
// busrouter on sock2. Each device started here is a busbridge on one of them, and a subscriber
// watches the broker's zqbus/ tree.
class fleet_test : public bridge_test {
  protected:
    void SetUp() override {
        bridge_test::SetUp();
        // If the base SetUp skipped or failed, there is no broker or bus 1 to build on, so nothing
        // more is started.
        if (IsSkipped() || HasFatalFailure()) return;
        // The second device's bus: its own router on its own socket.
        sock2 = dir + "/bus2.sock";
        child *router2 = start({program("busrouter")}, bus_env(2));
        children.push_back(router2);
        // Bus 2's router must be listening before any bridge or player joins it; otherwise their
        // connect would fail.
        ASSERT_TRUE(wait_err(router2, "listening on")) << router2->err;
        // The subscriber starts before any test starts a device, so device() can look for each
        // device's "online" status in its output.
        statuses = subscribe();
    }

    // Any bus number other than 1 gives bus 2's socket.
    std::vector<std::string> bus_env(int bus) const {
        return {"ZQBUS_SOCKET=" + (bus == 1 ? sock : sock2)};
    }

    // The bridge of device name on bus 1 or 2, once it is on the bus and the
    // broker holds its status "online".
    child *device(const std::string &name, int bus, const std::vector<std::string> &args) {
        // The device name becomes the topic level under zqbus/, as the status topic checked below
        // shows.
        std::vector<std::string> argv = {program("busbridge"), "--unix", mq, "--device", name};
        argv.insert(argv.end(), args.begin(), args.end());
        child *c = start(argv, bus_env(bus));
        children.push_back(c);
        // EXPECT rather than ASSERT: gtest's fatal assertions need a function returning void, and
        // this one returns the child.
        EXPECT_TRUE(wait_err(c, "joined the bus")) << c->err;
        // Waiting for the retained "online" makes sure a busfleet started afterwards sees this
        // device as online.
        EXPECT_NE(line_with(statuses, "zqbus/" + name + "/status online"), "") << statuses->out;
        return c;
    }

    // A bridge that carries out posts and sends of 24008 to PLYM and 90.
    child *allowing_device(const std::string &name, int bus) {
        // Every allowing device in a test writes the same file with the same lines, so a later
        // call leaves the contents unchanged.
        std::string allow = dir + "/allow";
        // Modules and messages are each given once by name and once by number, so both spellings
        // are read.
        std::ofstream(allow) << "module PLYM\nmodule 90\nmessage MSG_PLAY_STATUS\nmessage 60001\n";
        return device(name, bus, {"--allow-requests", "--allow", allow});
    }

    // buslisten as PLYM on bus 1 or 2, once it has joined.
    child *player(int bus) {
        child *c = start({program("buslisten"), "PLYM"}, bus_env(bus));
        children.push_back(c);
        // The player must have joined before anything is posted to PLYM, or the post finds no
        // module.
        EXPECT_TRUE(wait_err(c, "joined")) << c->err;
        return c;
    }

    // 20000 ms is the limit for one busfleet run; extra_env is passed on to it, as the password
    // cases need.
    run_result fleet(const std::vector<std::string> &args,
                     const std::vector<std::string> &extra_env = {}) {
        std::vector<std::string> argv = {program("busfleet"), "--unix", mq};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, extra_env, 20000);
    }

    std::string sock2;
    // Owned like the other children; the subscription itself happens in SetUp.
    child *statuses = nullptr; // every message under zqbus/
};

// Devices answer in whatever order they reply, so lines are sorted before being compared with a
// fixed list.
static std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> l = lines(text);
    std::sort(l.begin(), l.end());
    return l;
}

TEST_F(fleet_test, ARequestGoesToEveryOnlineDeviceAndEachAnswers) {
    child *plym1 = player(1), *plym2 = player(2);
    allowing_device("cam-1", 1);
    allowing_device("cam-2", 2);
    // Devices whose retained status is not online are not asked.
    for (std::string status : {"offline", "no-bus"})
        ASSERT_EQ(run_native({"mosquitto_pub", "--unix", mq, "-r", "-t",
                              "zqbus/cam-" + status + "/status", "-m", status})
                      .status,
                  0);
    // With no -D, busfleet asks every device whose status is online: here cam-1 and cam-2.
    run_result r = fleet({"-p", "-t", "PLYM", "-c", "MSG_PLAY_STATUS", "-m", "0a0b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{"cam-1: delivered", "cam-2: delivered"}))
        << r.out;
    // Each bus's player gets exactly the one post, with the same sender id and the payload
    // unchanged.
    for (child *plym : {plym1, plym2}) {
        ASSERT_TRUE(wait_lines(plym, 1)) << plym->err;
        std::string l = lines(plym->out)[0];
        EXPECT_EQ(json_field(l, "kind"), "post");
        EXPECT_EQ(json_field(l, "from"), "66");
        EXPECT_EQ(json_field(l, "data"), "0a0b");
    }
}

TEST_F(fleet_test, DAsksTheDevicesItNamesOnly) {
    child *plym1 = player(1), *plym2 = player(2);
    allowing_device("cam-1", 1);
    allowing_device("cam-2", 2);
    // -p comes last here, so the order of options does not matter.
    run_result r = fleet({"-D", "cam-2", "-t", "PLYM", "-c", "24008", "-m", "0c", "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cam-2: delivered\n");
    ASSERT_TRUE(wait_lines(plym2, 1));
    EXPECT_EQ(json_field(plym2->out, "data"), "0c");
    // Gives a post that should not come 300 ms to arrive; the result is ignored and only the empty
    // output counts.
    wait_lines(plym1, 1, 300);
    EXPECT_EQ(plym1->out, "");
}

TEST_F(fleet_test, ADeviceThatRefusesIsSaidAndTheRunFails) {
    child *plym1 = player(1), *plym2 = player(2);
    allowing_device("cam-1", 1);
    device("cam-2", 2, {"--allow-requests"}); // and no allow list: refuses every request
    run_result r = fleet({"-t", "PLYM", "-c", "24008", "-p"});
    // One refusal among the answers makes the run end with status 2, while cam-1's delivery is
    // still printed.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{
                  "cam-1: delivered", "cam-2: refused: module 81 (PLYM) is not on the allow list"}))
        << r.out;
    EXPECT_TRUE(wait_lines(plym1, 1));
    // As above: waits briefly for a post that the refusal must have kept from the player.
    wait_lines(plym2, 1, 300);
    EXPECT_EQ(plym2->out, "");
}

TEST_F(fleet_test, ADeviceThatIsNotThereIsSaidOnceTheDeadlineHasPassed) {
    allowing_device("cam-1", 1);
    child *gone = allowing_device("cam-2", 2);
    // stop() ends the bridge, and the broker is expected to publish its status as offline.
    stop(gone); // its status: offline
    ASSERT_NE(line_with(statuses, "zqbus/cam-2/status offline"), "") << statuses->out;
    // Both an offline device and one that never existed are named with -D. Each is asked
    // regardless of status, and each gets the same "no answer" line once 1000 ms have passed.
    for (std::string absent : {"cam-2", "cam-never"}) {
        long long start = now_ms();
        run_result r =
            fleet({"-D", "cam-1", "-D", absent, "-t", "PLYM", "-c", "24008", "--timeout", "1000"});
        long long took = now_ms() - start;
        EXPECT_EQ(r.status, 2) << absent << ": " << r.err;
        // PLYM is not on cam-1's bus: the bridge says busprobe's reason.
        ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
        EXPECT_EQ(lines(r.out)[0].find("cam-1: not delivered: "), 0u) << r.out;
        EXPECT_EQ(lines(r.out)[1], absent + ": no answer within 1000 ms");
        // The elapsed time shows busfleet waited the whole --timeout before giving up on the
        // absent device.
        EXPECT_GE(took, 1000); // it waited for the deadline
    }
}

TEST_F(fleet_test, ASendsReplyIsPrinted) {
    // The example module answers a send of 60001 with its payload.
    child *echo = start({program("echo_module"), "serve", "90"}, bus_env(1));
    children.push_back(echo);
    ASSERT_TRUE(wait_err(echo, "serving")) << echo->err;
    allowing_device("cam-1", 1);
    // -s sends and waits for a reply; its payload is printed as hex after "replied".
    run_result r = fleet({"-D", "cam-1", "-s", "-t", "90", "-c", "60001", "-m", "0a0b0c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cam-1: replied 0a0b0c\n");
}

TEST_F(fleet_test, JsonLinesCarryTheDeviceAndTheAnswersFields) {
    // Without jq nothing reads the JSON, so the test is skipped rather than failed.
    if (installed("jq").empty()) GTEST_SKIP() << "jq is not installed: nothing to read JSON with";
    child *echo = start({program("echo_module"), "serve", "90"}, bus_env(1));
    children.push_back(echo);
    ASSERT_TRUE(wait_err(echo, "serving")) << echo->err;
    allowing_device("cam-1", 1);
    device("cam-2", 2, {"--allow-requests"});
    // -D takes a comma-separated list. cam-3 has no bridge, so its line comes only at the 1000 ms
    // deadline.
    run_result r = fleet({"--json", "-D", "cam-1,cam-2,cam-3", "-t", "90", "-c", "60001", "-m",
                          "0a0b", "--timeout", "1000"});
    EXPECT_EQ(r.status, 2) << r.err;
    child_io io;
    // busfleet's output becomes jq's standard input. jq prints null for any field a line lacks, as
    // for cam-3's status.
    io.input = &r.out;
    // Each line parses as JSON; its fields as they are.
    run_result q = run_native({"jq", "-c", "[.device, .status, .reply, .reason]"}, {}, 10000, io);
    ASSERT_EQ(q.status, 0) << q.err << r.out;
    EXPECT_EQ(sorted_lines(q.out), (std::vector<std::string>{
                                       R"j(["cam-1",0,"0a0b",null])j",
                                       R"j(["cam-2",1,null,"module 90 is not on the allow list"])j",
                                       R"j(["cam-3",null,null,"no answer within 1000 ms"])j"}))
        << r.out;
}

// A device of the test's own, answering its request with answer: busfleet
// run with args and -D fake, to its end.
static run_result faked(const std::string &mq, const std::vector<std::string> &args,
                        const std::string &answer) {
    child_io terminal; // its debug lines, SUBACK among them, come as they are written
    terminal.terminal = true;
    // -C 1 ends the subscriber after one request, and -F %R prints that request's response topic.
    // -d adds debug lines, among them SUBACK.
    child *device = start_native({"mosquitto_sub", "--unix", mq, "-V", "5", "-d", "-C", "1", "-t",
                                  "zqbus/fake/request", "-F", "%R"},
                                 {}, terminal);
    run_result r;
    // busfleet starts only after the subscription is acknowledged, so its request cannot be
    // published before anyone listens for it.
    if (line_with(device, "SUBACK") == "") {
        ADD_FAILURE() << "the fake device did not subscribe: " << device->out;
    } else {
        std::vector<std::string> argv = {program("busfleet"), "--unix", mq, "-D", "fake"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Started rather than run, because the test must answer while busfleet waits.
        child *fleet = start(argv);
        // The response topic, under zqbus-fleet/, read from the subscriber's output.
        std::string response = line_with(device, "zqbus-fleet/");
        EXPECT_NE(response, "") << device->out;
        // The answer goes back with correlation data "fake", the device's name.
        run_native({"mosquitto_pub", "--unix", mq, "-V", "5", "-t", response, "-D", "publish",
                    "correlation-data", "fake", "-m", answer});
        EXPECT_TRUE(wait_exit(fleet, 10000));
        r.status = fleet->status;
        r.out = fleet->out;
        r.err = fleet->err;
        // These children are not in children, so faked stops and deletes them itself.
        stop(fleet);
        delete fleet;
    }
    stop(device);
    delete device;
    return r;
}

TEST_F(fleet_test, AnswersFromElsewhereAreReadStrictlyAndEachStaysOneLine) {
    if (installed("jq").empty()) GTEST_SKIP() << "jq is not installed: nothing to read JSON with";
    // answer is what the fake device replies; line and json are what busfleet must print in text
    // and what jq must read from --json. In text, a tab, newline or ESC shows as '?', and JSON
    // escapes are decoded. A status given as a string is not busbridge's answer, while an unknown
    // field such as "took" is accepted.
    struct {
        std::string answer, line, json;
        int status;
    } cases[] = {
        {R"({"status":2,"reason":"a \"quoted\"\tline \u00e9\ud83d\ude00 \/"})",
         "fake: not delivered: a \"quoted\"?line é😀 /",
         R"j(["fake",2,null,"a \"quoted\"\tline é😀 /"])j", 2},
        {"not json\n\x1b[31m", "fake: an answer that is not busbridge's: not json??[31m",
         R"j(["fake",null,null,"an answer that is not busbridge's: not json??[31m"])j", 2},
        {R"({"status":"0"})", R"(fake: an answer that is not busbridge's: {"status":"0"})",
         R"j(["fake",null,null,"an answer that is not busbridge's: {\"status\":\"0\"}"])j", 2},
        {R"({"status":0,"reply":"0a","took":1.5e3})", "fake: replied 0a",
         R"j(["fake",0,"0a",null])j", 0},
    };
    for (const auto &c : cases) {
        // Each answer is tried twice, once plain and once with --json, with a fresh fake device
        // each time.
        run_result text = faked(mq, {"-b", "-c", "24008"}, c.answer);
        EXPECT_EQ(text.status, c.status) << text.err;
        EXPECT_EQ(text.out, c.line + "\n") << c.answer;
        run_result json = faked(mq, {"-b", "-c", "24008", "--json"}, c.answer);
        EXPECT_EQ(json.status, c.status) << json.err;
        child_io io;
        io.input = &json.out;
        run_result q =
            run_native({"jq", "-c", "[.device, .status, .reply, .reason]"}, {}, 10000, io);
        EXPECT_EQ(q.status, 0) << q.err << json.out;
        EXPECT_EQ(q.out, c.json + "\n") << json.out;
    }
}

TEST_F(fleet_test, BadCommandLinesAreRefusedInOneLineAndNothingIsSent) {
    child *plym = player(1);
    allowing_device("cam-1", 1);
    // 32770 hex characters, two over the 32768 limit (16384 bytes).
    std::string too_long(32770, 'a');
    struct {
        std::vector<std::string> args;
        std::string said;
        bool as_busprobe; // busprobe refuses the same words with the same line
    } cases[] = {
        {{"-p", "-t", "PLYN", "-c", "24008"},
         "-t: no module is named 'PLYN'; did you mean PLYM?",
         true},
        {{"-p", "-t", "NOSUCHMODULE", "-c", "24008"},
         "-t: no module is named 'NOSUCHMODULE' (busprobe -l lists them)",
         true},
        {{"-p", "-t", "PLYM", "-c", "MSG_PLAY_STATSU"},
         "-c: no message is named 'MSG_PLAY_STATSU'; did you mean MSG_PLAY_STATUS?",
         true},
        {{"-p", "-t", "PLYM", "-c", "24008", "-n", "zz"},
         "-n: 'zz' holds no hexadecimal digit",
         true},
        {{"-p", "-t", "PLYM", "-c", "24008", "-m", "0a0g"},
         "-m: character 4 of '0a0g' is not a hexadecimal digit",
         true},
        {{"-p", "-t", "PLYM", "-c", "24008", "-m", too_long},
         "-m: 32770 hexadecimal characters are more than the payload's limit of 32768 (16384 "
         "bytes)",
         true},
        {{"-p", "-t", "PLYM"}, "no message: -c names one, by id or name", false},
        {{"-p", "-c", "24008"}, "a post needs a destination: -t names one, by id or name", false},
        {{"-p", "-t", "PLYM", "-c", "24008", "-D", "cam-1,cam/2"},
         "-D: the device 'cam/2' cannot be a topic level",
         false},
        {{"-p", "-t", "PLYM", "-c", "24008", "--timeout", "3s"},
         "--timeout needs a whole number of milliseconds from 1 to 3600000, not '3s'",
         false},
        {{"-p", "-t", "PLYM", "-c", "24008", "--password", "s3cret"},
         "no password on the command line: give --password-file or ZQBUS_MQTT_PASSWORD",
         false},
        // fleet() gives --unix: the broker's options are checked together.
        {{"-p", "-t", "PLYM", "-c", "24008", "--cafile", "/dev/null"},
         "TLS (--cafile, --capath, --cert, --key) is not for a Unix socket (--unix)",
         false},
        {{"-p", "-t", "PLYM", "-c", "24008", "-x"},
         "unknown option '-x' (busfleet --help lists them)",
         false},
        {{"-p", "cam-1", "-t", "PLYM", "-c", "24008"},
         "word 4 of the command line, after -p, is no option and no option's value (busfleet "
         "--help)",
         false},
        {{"-p", "-t", "PLYM", "-c", "24008", "cam-1"},
         "word 8 of the command line is no option and no option's value (busfleet --help)",
         false},
    };
    // Every case must end with status 1 and a single line on standard error, with nothing on
    // standard output. Words count from busfleet as word 0, after --unix and mq: "cam-1" after -p
    // is word 4, and after 24008 it is word 8.
    for (const auto &c : cases) {
        run_result r = fleet(c.args);
        EXPECT_EQ(r.status, 1) << c.said;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "busfleet: " + c.said + "\n");
        if (!c.as_busprobe) continue;
        // The cases marked as_busprobe are run through busprobe as well, which must refuse them
        // with the same words.
        run_result p = probe(c.args);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, "busprobe: " + c.said + "\n");
    }
    // One wait after all cases: any case that was sent anyway would have reached the player by
    // now.
    wait_lines(plym, 1, 300);
    EXPECT_EQ(plym->out, ""); // no case was sent
}

// A broker whose access control lets anyone ask cam-1 alone.
class fleet_acl_test : public fleet_test {
  protected:
    std::string broker_conf() override {
        // Each topic line here comes before any "user" line, so in mosquitto's acl file they apply
        // to anonymous clients. Writing a request is allowed for zqbus/cam-1/request alone.
        std::ofstream(dir + "/acl") << "topic read zqbus/#\n"
                                       "topic write zqbus/+/status\n"
                                       "topic write zqbus/+/traffic/#\n"
                                       "topic write zqbus/+/dropped\n"
                                       "topic readwrite zqbus-fleet/#\n"
                                       "topic write zqbus/cam-1/request\n";
        return "acl_file " + dir + "/acl\n";
    }
};

TEST_F(fleet_acl_test, ARequestTheBrokerRefusesIsSaidAtOnce) {
    allowing_device("cam-1", 1);
    allowing_device("cam-2", 2);
    player(1);
    // --timeout 60000 is beyond fleet()'s 20000 ms run limit, so a run that waited for cam-2's
    // deadline would be cut short.
    run_result r = fleet({"-t", "PLYM", "-c", "24008", "-p", "--timeout", "60000"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(r.timed_out); // cam-2's line did not wait for the deadline
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{"cam-1: delivered",
                                        "cam-2: the broker refused the request: Not authorized"}))
        << r.out;
}

// A broker that takes only a user with a password.
class fleet_password_test : public fleet_test {
  protected:
    // Tells bridge_test to start the broker requiring a user and the password held in
    // broker_password.
    bool with_password() const override { return true; }
};

TEST_F(fleet_password_test, ThePasswordComesFromAFileOrTheEnvironmentAndIsNeverSaid) {
    std::string good = dir + "/good.pw", bad = dir + "/bad.pw";
    std::ofstream(good) << broker_password << "\n";
    std::ofstream(bad) << "not-" << broker_password << "\n";
    struct {
        std::vector<std::string> args, env;
        int status;
        std::string said;
    } cases[] = {
        // In: nothing is online on this broker.
        {{"--user", "cam17", "--password-file", good}, {}, 2, "no device online"},
        {{"--password-file", good}, {"ZQBUS_MQTT_USER=cam17"}, 2, "no device online"},
        {{},
         {"ZQBUS_MQTT_USER=cam17", "ZQBUS_MQTT_PASSWORD=" + broker_password},
         2,
         "no device online"},
        {{"--user", "cam17", "--password-file", bad}, {}, 3, "refused the connection"},
        {{"--user", "cam17"}, {}, 3, "refused the connection"},
        {{"--password-file", dir + "/none.pw"}, {}, 1, "cannot read the password file"},
    };
    for (const auto &c : cases) {
        // -b and -c 24008 are the same for each case; only the credentials vary, through arguments
        // or the environment.
        std::vector<std::string> args = {"-b", "-c", "24008"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = fleet(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Exactly one line on standard error, whatever the outcome.
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The password must not show up in any message, even when the wrong one is given.
        EXPECT_EQ(r.err.find(broker_password), std::string::npos) << r.err;
    }
}

// Nothing listens at no-broker.sock, so busfleet ends with status 3 and the system's reason for
// the failed connect.
TEST_F(fleet_test, ABrokerThatCannotBeReachedIsSaid) {
    run_result r =
        run({program("busfleet"), "--unix", dir + "/no-broker.sock", "-b", "-c", "24008"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "busfleet: cannot reach the broker at " + dir +
                         "/no-broker.sock: No such file or directory\n");
}
