// busbridge as a process between a private router and a private mosquitto
// on a Unix socket, both in the test's own directory. mosquitto and its
// clients are the build machine's programs, started as they are
// (start_native, run_native); the built ones go behind the emulator of a
// cross build, as everywhere.
#include "bridge_fixture.h"

TEST_F(bridge_test, PostsAndBroadcastsArePublishedWithNamesOnTheirTopics) {
    child *sub = subscribe();
    bridge({});
    ASSERT_NE(line_with(sub, "zqbus/dev/status online"), "") << sub->out;
    ASSERT_EQ(probe({"-t", "66", "-c", "MSG_PLAY_STATUS", "-m", "0a0b", "-p"}).status, 0);
    ASSERT_EQ(probe({"-c", "MSG_PLAY_STATUS", "-m", "0c0d", "-b"}).status, 0);

    struct {
        std::string topic, kind, data, to_name;
    } cases[] = {
        {"zqbus/dev/traffic/PRBE/66/MSG_PLAY_STATUS ", "post", "0a0b", "66"},
        {"zqbus/dev/traffic/PRBE/BCST/MSG_PLAY_STATUS ", "broadcast", "0c0d", "BCST"},
    };
    for (const auto &c : cases) {
        std::string l = line_with(sub, c.topic);
        ASSERT_NE(l, "") << c.topic << " not published: " << sub->out;
        std::string json = l.substr(c.topic.size());
        EXPECT_EQ(json_field(json, "kind"), c.kind);
        EXPECT_EQ(json_field(json, "data"), c.data);
        EXPECT_EQ(json_field(json, "from_name"), "PRBE");
        EXPECT_EQ(json_field(json, "to_name"), c.to_name);
        EXPECT_EQ(json_field(json, "msg_name"), "MSG_PLAY_STATUS");
        EXPECT_EQ(json_field(json, "msg"), "24008");
    }
}

TEST_F(bridge_test, AWiFiPasswordIsNeverPublished) {
    child *sub = subscribe();
    child *b = bridge({});
    ASSERT_NE(line_with(sub, "zqbus/dev/status online"), "") << sub->out; // it is subscribed
    std::string secret = "hunter2-at-home";
    std::string input = "homenet:" + secret + "\n";
    child_io io;
    io.input = &input;
    ASSERT_EQ(probe({"-w", "-", "-t", "66"}, {}, io).status, 0);
    std::string l = line_with(sub, "zqbus/dev/traffic/PRBE/66/MSG_NETWORK_WIFI_CMDSET ");
    ASSERT_NE(l, "") << sub->out;
    EXPECT_EQ(json_field(l, "redacted"), "true");
    EXPECT_EQ(json_field(l, "data").substr(0, 14), hex("homenet")); // the SSID is not secret
    EXPECT_EQ(sub->out.find(hex(secret)), std::string::npos) << sub->out;
    EXPECT_EQ(sub->out.find(secret), std::string::npos);
    EXPECT_EQ(b->err.find(secret), std::string::npos);
}

TEST_F(bridge_test, AllowedRequestsAreCarriedOutAndAnswered) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    bridge({"--allow-requests", "--allow",
            allow_file("# what the fleet may do\nmodule PLYM\nmodule 0\nmessage 24008\n")});
    struct {
        std::string json, answer, kind, data;
    } cases[] = {
        {R"({"kind":"send","to":"PLYM","msg":"MSG_PLAY_STATUS","data":"0102"})",
         R"({"status":0,"reply":""})", "send", "0102"},
        {R"({"kind":"post","to":81,"msg":24008,"mask":5,"data":"a1"})", R"({"status":0})", "post",
         "a1"},
        {R"({"kind":"broadcast","msg":"MSG_PLAY_STATUS"})", R"({"status":0})", "broadcast", ""},
        // Names as JSON may write them: \u0059 is Y.
        {R"({"kind":"post","to":"PL\u0059M","msg":"MSG_PLAY_STATU\u0053","data":"b2"})",
         R"({"status":0})", "post", "b2"},
    };
    size_t seen = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(request(c.json), c.answer) << c.json;
        ASSERT_TRUE(wait_lines(plym, ++seen)) << c.json;
        std::string l = lines(plym->out)[seen - 1];
        EXPECT_EQ(json_field(l, "kind"), c.kind);
        EXPECT_EQ(json_field(l, "from"), "66");
        EXPECT_EQ(json_field(l, "data"), c.data);
    }
    EXPECT_EQ(json_field(lines(plym->out)[1], "mask"), "5");
}

TEST_F(bridge_test, AFailedRequestIsAnsweredWithBusprobesReason) {
    child *b = bridge({"--allow-requests", "--allow", allow_file("module 82\nmessage 24008\n")});
    std::string answer = request(R"({"kind":"send","to":82,"msg":24008})");
    EXPECT_EQ(json_field(answer, "status"), "2") << answer;
    run_result p = probe({"-t", "82", "-c", "24008", "-s"});
    ASSERT_EQ(p.status, 2);
    std::string said = lines(p.err).back();
    ASSERT_EQ(said.find("busprobe: "), 0u) << p.err;
    EXPECT_EQ(json_field(answer, "reason"), said.substr(10));
    EXPECT_TRUE(wait_err(b, "request failed: " + said.substr(10))) << b->err;
}

TEST_F(bridge_test, RefusedRequestsAreAnsweredAndLogged) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    std::string allow = allow_file("module PLYM\nmessage MSG_PLAY_STATUS\n");
    struct {
        std::vector<std::string> args;
        std::string json, reason;
    } cases[] = {
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"LINK","msg":24008})",
         "module LINK is not on the allow list"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PLYM","msg":6})",
         "message 6 (MSG_APP_SETLOG) is not on the allow list"},
        // An id is named as well; one without a name is said as it came.
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":105,"msg":24008})",
         "module 105 (AUDO) is not on the allow list"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PLYM","msg":"MSG_APP_SETLOG"})",
         "message MSG_APP_SETLOG is not on the allow list"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"66","msg":24008})",
         "module 66 is not on the allow list"},
        // Whole bytes of hex digits, nothing read leniently as busprobe's -m is.
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PLYM","msg":24008,"data":"0a0"})",
         "\"data\" is not hex bytes"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PLYM","msg":24008,"data":"0a0g"})",
         "\"data\" is not hex bytes"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PLYM","msg":24008,"data":"0\u00000a"})",
         "\"data\" is not hex bytes"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PLYM"})",
         "'' is neither a message id nor a message name"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PLYN","msg":24008})",
         "'PLYN' is neither a module id nor a module name"},
        {{"--allow-requests", "--allow", allow},
         "not json",
         "not a JSON object of strings and numbers"},
        // Read as JSON is read: a bare word is no value, \Y is no escape.
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":PLYM,"msg":24008})",
         "not a JSON object of strings and numbers"},
        {{"--allow-requests", "--allow", allow},
         R"({"kind":"post","to":"PL\YM","msg":24008})",
         "not a JSON object of strings and numbers"},
        // A raw control character inside a string: JSON has it escaped.
        {{"--allow-requests", "--allow", allow},
         "{\"kind\":\"post\",\"to\":\"PL\tYM\",\"msg\":24008}",
         "not a JSON object of strings and numbers"},
        {{"--allow-requests", "--allow", allow},
         "{\"kind\":\"post\",\"to\":\"PLYM\",\"msg\":24008,\"no\x01te\":1}",
         "not a JSON object of strings and numbers"},
    };
    for (const auto &c : cases) {
        child *b = bridge(c.args);
        std::string answer = request(c.json);
        EXPECT_EQ(json_field(answer, "status"), "1") << answer;
        EXPECT_EQ(json_field(answer, "reason"), c.reason) << c.json;
        EXPECT_TRUE(wait_err(b, "request refused: " + c.reason)) << b->err;
        stop(b);
    }
    EXPECT_EQ(plym->out, ""); // nothing refused reached the bus
    wait_lines(plym, 1, 300);
    EXPECT_EQ(plym->out, "");
}

// A send the bridge carries out waits for its receiver's acknowledgement;
// meanwhile the bridge goes on publishing traffic, more lines than may wait
// for the broker's acknowledgements at once, and takes the next request.
TEST_F(bridge_test, ARequestWaitingForItsAnswerHoldsUpNoTraffic) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    child *sub = subscribe();
    bridge({"--allow-requests", "--allow", allow_file("module PLYM\nmessage 24008\n")},
           {"ZQBUS_TIMEOUT_MS=60000"});
    ASSERT_NE(line_with(sub, "zqbus/dev/status online"), "") << sub->out;
    kill(plym->pid, SIGSTOP); // it reads nothing and acknowledges nothing
    child *rr = start_native(
        {"mosquitto_rr", "--unix", mq, "-V", "5", "-t", "zqbus/dev/request", "-e", "answers/dev",
         "-m", R"({"kind":"send","to":"PLYM","msg":24008,"data":"77"})", "-W", "60"});
    clients.push_back(rr);
    usleep(500 * 1000); // for the request to reach the bridge and its send the router
    const int posts = 100;
    for (int i = 0; i < posts; i++)
        ASSERT_EQ(probe({"-t", "66", "-c", "24008", "-m", "5a", "-p"}).status, 0);
    int seen = 0;
    for (long long end = now_ms() + 20000; seen < posts && now_ms() < end;) {
        wait_lines(sub, lines(sub->out).size() + 1, 100);
        seen = 0;
        for (const std::string &l : lines(sub->out))
            seen += l.find("zqbus/dev/traffic/PRBE/66/") == 0;
    }
    EXPECT_EQ(seen, posts) << "published while a request waited";
    EXPECT_EQ(rr->out, "") << "answered before its receiver acknowledged";
    kill(plym->pid, SIGCONT);
    EXPECT_TRUE(wait_lines(rr, 1, 20000)) << rr->err;
    EXPECT_EQ(rr->out.substr(0, rr->out.find('\n')), R"({"status":0,"reply":""})");
}

TEST_F(bridge_test, ABrokerAwayBlocksNothingAndTheLossIsCountedWhenItIsBack) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    child *b = bridge({"--queue", "5"});
    stop_broker();
    ASSERT_TRUE(wait_err(b, "lost the broker")) << b->err;
    for (int i = 0; i < 20; i++) {
        run_result r = probe({"-t", "66", "-c", "24008", "-m", hex(std::string(1, (char)i)), "-p"});
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    run_result to_other = probe({"-t", "PLYM", "-c", "24008", "-s"});
    EXPECT_FALSE(to_other.timed_out);
    EXPECT_EQ(to_other.status, 0) << to_other.err;
    run_result to_bridge = probe({"-t", "66", "-c", "24008", "-s"});
    EXPECT_EQ(to_bridge.status, 0) << to_bridge.err;

    size_t said = b->err.size();
    start_broker();
    child_io terminal; // its debug lines, SUBACK among them, come as they are written
    terminal.terminal = true;
    child *sub = start_native(
        {"mosquitto_sub", "--unix", mq, "-V", "5", "-d", "-t", "zqbus/#", "-v"}, {}, terminal);
    clients.push_back(sub);
    ASSERT_NE(line_with(sub, "SUBACK"), "") << sub->out;
    // Whether the bridge was back before the subscription: then the queued
    // lines went before it could see them (it rarely is: its backoff is a second at least).
    wait_err(b, "(never said)", 50); // reads what it has said so far
    bool back_first = b->err.find("connected to the broker", said) != std::string::npos;
    std::string l = line_with(sub, "zqbus/dev/dropped ", 40000); // retained
    ASSERT_NE(l, "") << sub->out << b->err;
    // The last four posts and the send waited in the queue; the older
    // sixteen posts were pushed out, counted by this start of the bridge.
    std::string boot = json_field(l.substr(l.find('{')), "boot");
    EXPECT_EQ(boot.size(), 16u) << l;
    EXPECT_EQ(l, "zqbus/dev/dropped {\"dropped\":16,\"boot\":\"" + boot + "\"}");
    EXPECT_NE(line_with(sub, "zqbus/dev/status online"), "") << sub->out;
    if (back_first) return; // the counts are checked; the lines went by unseen
    // The queued lines go out once the broker is back, in order.
    std::string kept;
    for (int i = 16; i < 20; i++) {
        std::string line = line_with(sub, "\"data\":\"" + hex(std::string(1, (char)i)) + "\"");
        kept += line.empty() ? "-" : "+";
    }
    EXPECT_EQ(kept, "++++") << sub->out;
    EXPECT_NE(line_with(sub, "\"kind\":\"send\""), "") << sub->out;
    EXPECT_EQ(line_with(sub, "\"data\":\"" + hex(std::string(1, (char)15)) + "\"", 300), "");
}

TEST_F(bridge_test, ALostBusIsSaidOnTheStatusAndRejoined) {
    child *b = bridge({});
    child *sub = subscribe(); // the retained status first
    ASSERT_NE(line_with(sub, "zqbus/dev/status online"), "");
    size_t said = b->err.size();
    restart_router({});
    ASSERT_NE(line_with(sub, "zqbus/dev/status no-bus"), "") << sub->out << b->err;
    for (long long end = now_ms() + 10000;
         b->err.find("joined the bus", said) == std::string::npos && now_ms() < end;)
        wait_err(b, "(never said)", 100); // reads what comes meanwhile
    ASSERT_EQ(probe({"-t", "66", "-c", "24008", "-m", "99", "-p"}).status, 0);
    EXPECT_NE(line_with(sub, "\"data\":\"99\""), "") << sub->out;
    std::vector<std::string> statuses;
    for (const std::string &l : lines(sub->out))
        if (l.find("zqbus/dev/status ") == 0) statuses.push_back(l.substr(17));
    EXPECT_EQ(statuses, (std::vector<std::string>{"online", "no-bus", "online"}));
}

TEST_F(bridge_test, StoppingSaysOfflineAsTheLastWill) {
    child *b = bridge({});
    child *sub = subscribe();
    ASSERT_NE(line_with(sub, "zqbus/dev/status online"), "");
    stop(b);
    EXPECT_NE(line_with(sub, "zqbus/dev/status offline"), "") << sub->out;
}

// A broker that takes only a user with a password.
class bridge_password_test : public bridge_test {
  protected:
    bool with_password() const override { return true; }
};

TEST_F(bridge_password_test, ThePasswordComesFromAFileOrTheEnvironmentAndIsNeverSaid) {
    std::string good = dir + "/good.pw", bad = dir + "/bad.pw";
    std::ofstream(good) << broker_password << "\n";
    std::ofstream(bad) << "not-" << broker_password << "\n";
    struct {
        std::vector<std::string> args, env;
        bool connects;
    } cases[] = {
        {{"--user", "cam17", "--password-file", good}, {}, true},
        {{"--password-file", good}, {"ZQBUS_MQTT_USER=cam17"}, true},
        {{}, {"ZQBUS_MQTT_USER=cam17", "ZQBUS_MQTT_PASSWORD=" + broker_password}, true},
        {{"--user", "cam17", "--password-file", bad}, {}, false},
        {{"--user", "cam17"}, {}, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program("busbridge"), "--unix", mq, "--device", "dev"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        child *b = spawn(argv, c.env);
        EXPECT_TRUE(wait_err(b, c.connects ? "connected to the broker" : "refused the connection"))
            << b->err;
        stop(b);
        EXPECT_EQ(b->err.find(broker_password), std::string::npos) << b->err;
        EXPECT_EQ(b->out.find(broker_password), std::string::npos);
    }
}

TEST_F(bridge_test, AnAnswerCarriesItsRequestsCorrelationData) {
    bridge({"--allow-requests"}); // and no allow list: every request refused
    child_io terminal;            // its debug lines, SUBACK among them, come as they are written
    terminal.terminal = true;
    child *answers = start_native(
        {"mosquitto_sub", "--unix", mq, "-V", "5", "-d", "-t", "answers/dev", "-F", "%D %p"}, {},
        terminal);
    clients.push_back(answers);
    ASSERT_NE(line_with(answers, "SUBACK"), "") << answers->out; // subscribed: the request may go
    run_result r = run_native({"mosquitto_rr", "--unix", mq, "-V", "5", "-t", "zqbus/dev/request",
                               "-e", "answers/dev", "-D", "publish", "correlation-data", "req-42",
                               "-m", R"({"kind":"post","to":"PLYM","msg":24008})", "-W", "8"},
                              {}, 15000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_with(answers, "req-42 "),
              "req-42 {\"status\":1,\"reason\":\"module PLYM is not on the allow list\"}")
        << answers->out;
}

TEST_F(bridge_test, AMonitoringBridgePublishesAllTrafficAndAcknowledgements) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    child *sub = subscribe();
    bridge({"--monitor"});
    ASSERT_NE(line_with(sub, "zqbus/dev/status online"), "");
    ASSERT_EQ(probe({"-t", "PLYM", "-c", "MSG_PLAY_STATUS", "-m", "0e", "-s"}).status, 0);
    std::string send = line_with(sub, "zqbus/dev/traffic/PRBE/PLYM/MSG_PLAY_STATUS ");
    ASSERT_NE(send, "") << sub->out;
    EXPECT_EQ(json_field(send, "kind"), "send");
    EXPECT_EQ(json_field(send, "data"), "0e");
    std::string ack = line_with(sub, "zqbus/dev/traffic/PLYM/PRBE/MSG_PLAY_STATUS ");
    ASSERT_NE(ack, "") << sub->out;
    EXPECT_EQ(json_field(ack, "kind"), "ack");
    EXPECT_NE(json_field(ack, "ms"), "null"); // its send was seen
    // A message to the bridge's own module is published once, by the monitor.
    ASSERT_EQ(probe({"-t", "66", "-c", "24008", "-m", "0f", "-p"}).status, 0);
    ASSERT_NE(line_with(sub, "\"data\":\"0f\""), "");
    wait_lines(sub, lines(sub->out).size() + 1, 300);
    size_t count = 0;
    for (const std::string &l : lines(sub->out))
        count += l.find("\"data\":\"0f\"") != std::string::npos;
    EXPECT_EQ(count, 1u) << sub->out;
}

TEST_F(bridge_test, ASlowBrokerBlocksNothingAndWhatDidNotFitIsCounted) {
    child *sub = subscribe();
    child *b = bridge({"--queue", "5"});
    ASSERT_NE(line_with(sub, "zqbus/dev/status online"), "") << sub->out;
    kill(broker->pid, SIGSTOP); // connected, but reading nothing
    // 64 lines in flight unacknowledged, 5 waiting in the queue, the rest
    // dropped. The last is a send: its answer comes once the bridge has
    // taken every line, all of them while the broker still reads nothing.
    for (int i = 0; i < 80; i++) {
        run_result r = probe({"-t", "66", "-c", "24008", "-m", "0a", i < 79 ? "-p" : "-s"});
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    kill(broker->pid, SIGCONT);
    std::string said = line_with(sub, "zqbus/dev/dropped ");
    ASSERT_NE(said, "") << sub->out << b->err;
    long dropped = atol(json_field(said.substr(said.find('{')), "dropped").c_str());
    wait_lines(sub, 1000, 1000);
    long lines_out = 0;
    for (const std::string &l : lines(sub->out))
        lines_out += l.find("zqbus/dev/traffic/") == 0;
    // Every line published or counted; 11 dropped, unless an acknowledgement
    // of the bridge's own status was still on its way when the broker stopped.
    EXPECT_EQ(lines_out + dropped, 80) << said;
    EXPECT_LE(lines_out, 69);
    EXPECT_GE(dropped, 11);
}

// Two devices, each with its own bus and bridge, on one broker: a fleet of two.
TEST_F(bridge_test, TwoDevicesOnOneBrokerKeepToTheirOwnTopics) {
    std::string sock_b = dir + "/bus-b.sock";
    ASSERT_NE(start_router(sock_b), nullptr);
    std::vector<std::string> on_b = {"ZQBUS_SOCKET=" + sock_b};
    child *plym_a = listen({"PLYM"}), *plym_b = listen({"PLYM"}, on_b);
    ASSERT_NE(plym_a, nullptr);
    ASSERT_NE(plym_b, nullptr);
    child *sub = subscribe();
    std::string allow = allow_file("module PLYM\nmessage 24008\n");
    bridge_as("a", {"--allow-requests", "--allow", allow});
    bridge_as("b", {"--allow-requests", "--allow", allow}, on_b);
    ASSERT_NE(line_with(sub, "zqbus/a/status online"), "") << sub->out;
    ASSERT_NE(line_with(sub, "zqbus/b/status online"), "") << sub->out;

    ASSERT_EQ(probe({"-t", "66", "-c", "24008", "-m", "0a", "-p"}).status, 0);
    ASSERT_EQ(probe({"-t", "66", "-c", "24008", "-m", "0b", "-p"}, on_b).status, 0);
    std::string from_a = line_with(sub, "zqbus/a/traffic/PRBE/66/MSG_PLAY_STATUS ");
    std::string from_b = line_with(sub, "zqbus/b/traffic/PRBE/66/MSG_PLAY_STATUS ");
    EXPECT_EQ(json_field(from_a, "data"), "0a") << sub->out;
    EXPECT_EQ(json_field(from_b, "data"), "0b") << sub->out;
    for (const std::string &l : lines(sub->out)) { // each post once, under its own device
        if (l.find("\"data\":\"0a\"") != std::string::npos) {
            EXPECT_EQ(l, from_a);
        }
        if (l.find("\"data\":\"0b\"") != std::string::npos) {
            EXPECT_EQ(l, from_b);
        }
    }

    EXPECT_EQ(request(R"({"kind":"post","to":"PLYM","msg":24008,"data":"a1"})", "a"),
              R"({"status":0})");
    ASSERT_TRUE(wait_lines(plym_a, 1)) << plym_a->err;
    EXPECT_EQ(json_field(plym_a->out, "data"), "a1");
    EXPECT_EQ(json_field(plym_a->out, "from"), "66");
    wait_lines(plym_b, 1, 300);
    EXPECT_EQ(plym_b->out, "") << "a request to device a reached b's bus";
}

// A configuration file's options come first, the command line's after them:
// the last of each wins, as getopt reads them.
TEST_F(bridge_test, AConfigurationFilesOptionsTakeEffectAndTheCommandLineOverridesThem) {
    std::string conf = dir + "/busbridge.conf";
    std::ofstream(conf) << "# the fleet's broker\n\nunix " << mq
                        << "\n   device cam-17   # the camera's name\n";
    struct {
        std::vector<std::string> args;
        std::string status;
    } cases[] = {
        {{}, "zqbus/cam-17/status online"},
        {{"--device", "dev"}, "zqbus/dev/status online"},
        {{"--device=dev", "--config", conf}, "zqbus/dev/status online"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program("busbridge"), "--config", conf};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        child *b = spawn(argv);
        ASSERT_TRUE(wait_err(b, "connected to the broker")) << b->err;
        child *sub = subscribe(); // the retained status
        EXPECT_NE(line_with(sub, c.status), "") << c.status << ": " << sub->out;
        stop(b);
    }
}

TEST_F(bridge_test, RequestsAllowedByAConfigurationFileAreCarriedOut) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    std::string conf = dir + "/busbridge.conf";
    std::ofstream(conf) << "allow-requests\nallow " << allow_file("module PLYM\nmessage 24008\n")
                        << "\n";
    bridge({"--config", conf});
    EXPECT_EQ(request(R"({"kind":"post","to":"PLYM","msg":24008,"data":"c0"})"), R"({"status":0})");
    ASSERT_TRUE(wait_lines(plym, 1));
    EXPECT_EQ(json_field(plym->out, "data"), "c0");
}

// No broker: a bad file ends the bridge before it looks for one.
class bridge_config_test : public bus_test {};

TEST_F(bridge_config_test, EachBadLineIsSaidWithItsFileAndLine) {
    std::string good = dir + "/good.conf", bad = dir + "/bad.conf";
    std::ofstream(good) << "device cam-17\n";
    struct {
        std::string text, said; // said: after "busbridge: FILE:"
    } cases[] = {
        {"hots broker.example\n", "1: the line's first word is no option's name (busbridge "
                                  "--help lists them)"},
        {"passw s3cret\n", "1: the line's first word is no option's name (busbridge --help "
                           "lists them)"},
        // The password file given to --config: its word is not repeated.
        {"s3cret\n", "1: the line's first word is no option's name (busbridge --help lists "
                     "them)"},
        {"--s3cret\n", "1: the line's first word is no option's name (busbridge --help lists "
                       "them)"},
        {"# the broker\n\nhost\n", "3: host needs a value"},
        {"device cam-17\nallow-requests yes\n", "2: allow-requests takes no value"},
        {"user cam17 s3cret\n", "1: user takes one value, not 2 words"},
        {"device cam-17\npassword s3cret\n",
         "2: no password here either: give password-file, a file that holds it"},
        {"password\n", "1: no password here either: give password-file, a file that holds it"},
        {"--host broker.example\n",
         "1: '--host': a name goes without its dashes (host, not --host)"},
        {"config " + good + "\n", "1: config is for the command line, not a file"},
        {"version\n", "1: version is for the command line, not a file"},
    };
    for (const auto &c : cases) {
        std::ofstream(bad) << c.text;
        run_result r = run({program("busbridge"), "--config", good, "--config", bad}, env(), 5000);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.err, "busbridge: " + bad + ":" + c.said + "\n") << c.text;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    }
    run_result r = run({program("busbridge"), "--config", dir + "/none.conf"}, env(), 5000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "busbridge: cannot read the configuration file " + dir +
                         "/none.conf: No such file or directory\n");
}
