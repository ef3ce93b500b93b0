// What may reach the bus from the broker: requests only when allowed, never
// a retained one, none larger than the bridge's Maximum Packet Size, none
// answered onto a topic it may not write, and no more waiting than the
// bridge bounds in count and in bytes. Each request here is a post to PLYM
// (a listener), so what was carried out is what PLYM printed.
#include "bridge_fixture.h"
#include "proc_stats.h"

#include <algorithm>

namespace {

std::string post(const std::string &data) {
    return R"({"kind":"post","to":"PLYM","msg":24008,"data":")" + data + "\"}";
}

} // namespace

class request_boundary_test : public bridge_test {
  protected:
    void SetUp() override {
        bridge_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        plym = listen({"PLYM"});
        ASSERT_NE(plym, nullptr);
        allow = allow_file("module PLYM\nmessage 24008\n");
    }

    // Publishes the request in file (or text) to dev's request topic, with
    // response as its response topic ("": none).
    void publish(const std::string &text, const std::string &response = "answers/dev",
                 bool retain = false) {
        std::string file = dir + "/request.json";
        std::ofstream(file) << text;
        std::vector<std::string> argv = {
            "mosquitto_pub",     "--unix", mq,  "-V", "5", "-q", "1", "-t",
            "zqbus/dev/request", "-f",     file};
        if (!response.empty())
            argv.insert(argv.end(), {"-D", "publish", "response-topic", response});
        if (retain) argv.push_back("-r");
        run_result r = run_native(argv, {}, 30000);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Every message on topic from now on as "TOPIC PAYLOAD", once subscribed.
    child *watch(const std::string &topic) {
        child_io terminal; // its debug lines, SUBACK among them, come as they are written
        terminal.terminal = true;
        child *c = start_native(
            {"mosquitto_sub", "--unix", mq, "-V", "5", "-d", "-t", topic, "-F", "%t %p"}, {},
            terminal);
        clients.push_back(c);
        EXPECT_NE(line_with(c, "SUBACK"), "") << c->out;
        return c;
    }

    // What PLYM received, the data of each post in its order, once it has
    // received the post of data last: the bridge carries requests out in the
    // order they came, so nothing before it is still on its way.
    std::vector<std::string> carried_out_up_to(const std::string &last) {
        std::vector<std::string> got;
        for (long long end = now_ms() + 20000; now_ms() < end;) {
            got.clear();
            for (const std::string &l : lines(plym->out))
                got.push_back(json_field(l, "data"));
            if (!got.empty() && got.back() == last) return got;
            wait_lines(plym, got.size() + 1, 100);
        }
        ADD_FAILURE() << "the post of " << last << " never came: " << plym->out;
        return got;
    }

    // How many answers holding needle arrived on the watcher so far.
    static size_t answers(child *watcher, const std::string &needle) {
        size_t n = 0;
        for (const std::string &l : lines(watcher->out))
            n += l.find("answers/dev {") == 0 && l.find(needle) != std::string::npos;
        return n;
    }

    child *plym = nullptr;
    std::string allow;
};

TEST_F(request_boundary_test, WithoutAllowRequestsNoRequestIsRead) {
    child *b = bridge({});
    child *answered = watch("answers/dev");
    publish(post("01"));
    // Nothing to wait for: a request is neither answered nor carried out.
    EXPECT_EQ(line_with(answered, "answers/dev {", 1500), "") << answered->out;
    EXPECT_EQ(plym->out, "");
    EXPECT_EQ(b->err.find("request"), std::string::npos) << b->err;
}

// At every connection (a start, a restart, the broker dropping the bridge
// for another client with its id) and while connected.
TEST_F(request_boundary_test, ARetainedRequestIsNeverCarriedOut) {
    publish(post("01"), "answers/dev", true); // retained before the bridge starts
    std::vector<std::string> args = {"--allow-requests", "--allow", allow};
    child *b = bridge(args);
    stop(b);
    b = bridge(args);
    ASSERT_EQ(run_native({"mosquitto_pub", "--unix", mq, "-V", "5", "-i", "zqbus/dev", "-t",
                          "elsewhere", "-m", "taking the bridge's client id"})
                  .status,
              0);
    for (long long end = now_ms() + 10000;
         count(b->err, "connected to the broker") < 2 && now_ms() < end;)
        wait_err(b, "(never said)", 100); // reads what comes meanwhile
    ASSERT_EQ(count(b->err, "connected to the broker"), 2u) << b->err;
    publish(post("02"), "answers/dev", true); // retained while the bridge is subscribed
    EXPECT_TRUE(wait_err(b, "a retained request is never carried out")) << b->err;
    publish(post("03"));
    EXPECT_EQ(carried_out_up_to("03"), std::vector<std::string>{"03"});
}

TEST_F(request_boundary_test, AnswersGoOnlyOutsideZqbusOrUnderAPrefixAllowed) {
    struct {
        std::string response;
        std::vector<std::string> args;
        bool taken;
    } cases[] = {
        {"answers/dev", {}, true},
        {"zqbus/dev/status", {}, false},    // the bridge's own status
        {"zqbus/cam-18/status", {}, false}, // another device's
        {"zqbus/ops/answers", {}, false},   // under zqbus/, no prefix allowed
        {"zqbus/ops/answers", {"--response-prefix", "zqbus/ops"}, true},
        {"zqbus/ops", {"--response-prefix", "zqbus/ops/"}, true},
        {"zqbus/opsx/answers", {"--response-prefix", "zqbus/ops"}, false},
        {"zqbus/dev/answers", {"--response-prefix", "zqbus/dev"}, true},
        {"zqbus/dev/status", {"--response-prefix", "zqbus/dev"}, false}, // its own, always
        {"zqbus/dev/traffic/x", {"--response-prefix", "zqbus"}, false},
    };
    child *everything = watch("#");
    int n = 0;
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--allow-requests", "--allow", allow};
        args.insert(args.end(), c.args.begin(), c.args.end());
        child *b = bridge(args);
        char data[3], last[3];
        snprintf(data, sizeof data, "%02x", ++n);
        snprintf(last, sizeof last, "%02x", ++n);
        publish(post(data), c.response);
        publish(post(last));
        std::vector<std::string> got = carried_out_up_to(last);
        bool taken = std::find(got.begin(), got.end(), data) != got.end();
        EXPECT_EQ(taken, c.taken) << c.response;
        // The answer on its topic, or none and the refusal said.
        std::string answer = c.response + " {\"status\":0}";
        EXPECT_EQ(line_with(everything, answer, taken ? 5000 : 300) != "", c.taken)
            << c.response << ": " << everything->out;
        if (!c.taken) {
            EXPECT_TRUE(wait_err(b, "(response topic " + c.response + ") not carried out"))
                << b->err;
        }
        stop(b);
        everything->out.clear();
    }
}

// The broker is told the largest packet the bridge takes, and sends no
// larger: such requests never reach the bridge's memory.
TEST_F(request_boundary_test, ARequestLargerThanTheMaximumPacketSizeNeverArrives) {
#if defined(__SANITIZE_THREAD__)
    // The largest request that may pass (1 MiB of payload, 2 MiB of hex) takes
    // ThreadSanitizer's programs longer than this test waits for it.
    GTEST_SKIP() << "a 1 MiB request outlasts the wait under ThreadSanitizer";
#endif
    struct {
        std::vector<std::string> args;
        size_t data_bytes; // the post's payload
        bool taken;
    } cases[] = {
        {{"--max-packet", "4096"}, 1900, true},
        {{"--max-packet", "4096"}, 2100, false},
        {{}, 1 << 20, true}, // the largest payload the bus carries, by default
    };
    int n = 0;
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--allow-requests", "--allow", allow};
        args.insert(args.end(), c.args.begin(), c.args.end());
        child *b = bridge(args);
        std::string data = std::string(2 * c.data_bytes - 2, 'a') + hex(std::string(1, (char)++n));
        publish(post(data));
        char last[8];
        snprintf(last, sizeof last, "ff%02x", n);
        publish(post(last));
        std::vector<std::string> got = carried_out_up_to(last);
        EXPECT_EQ(std::find(got.begin(), got.end(), data) != got.end(), c.taken)
            << c.data_bytes << " bytes";
        stop(b);
    }
}

TEST_F(request_boundary_test, RequestsOfManyMegabytesCostTheBridgeNoMemory) {
    child *b = bridge({"--allow-requests", "--allow", allow});
    publish(post("01"));
    carried_out_up_to("01"); // the bridge at work: its peak memory so far is its own
    long before = status_kib(b->pid, "VmHWM");
    ASSERT_GT(before, 0);
    std::string huge(16 << 20, 'a');
    for (int i = 0; i < 4; i++)
        publish(post(huge));
    publish(post("02"));
    carried_out_up_to("02");
    long grew = status_kib(b->pid, "VmHWM") - before;
    EXPECT_LT(grew, 8 * 1024) << "kB more at its peak, for 4 requests of 16 MiB";
}

// The request worker waits for PLYM, stopped, to acknowledge a send; the
// requests after it wait in the bridge, at most 64 of them and at most
// twice --max-packet bytes between them, and each one more is refused at once.
TEST_F(request_boundary_test, WhatWaitsIsBoundedInCountAndInBytes) {
    struct {
        int requests;      // after the send
        size_t data_bytes; // each one's payload
        size_t refused;
    } cases[] = {
        {65, 1, 1},    // 64 wait
        {4, 19950, 1}, // 3 of some 40 kB wait: 4 would be over 128 KiB
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.requests) + " requests of " + std::to_string(c.data_bytes) +
                     " bytes");
        child *traffic = subscribe();
        child *b =
            bridge({"--allow-requests", "--allow", allow, "--monitor", "--max-packet", "65536"},
                   {"ZQBUS_TIMEOUT_MS=60000"});
        child *answered = watch("answers/dev");
        // The monitor attached: it publishes a post to the bridge's module.
        // The bridge says it joined before its monitor attaches, so a post
        // may go unseen: post again until one is.
        std::string seen;
        for (int i = 0; i < 20 && seen.empty(); i++) {
            ASSERT_EQ(probe({"-t", "66", "-c", "24008", "-m", "77", "-p"}).status, 0);
            seen = line_with(traffic, "zqbus/dev/traffic/PRBE/66/", 500);
        }
        ASSERT_NE(seen, "") << traffic->out;
        kill(plym->pid, SIGSTOP);
        publish(R"({"kind":"send","to":"PLYM","msg":24008,"data":"5e"})");
        // Routed: the worker waits for its acknowledgement.
        ASSERT_NE(line_with(traffic, "zqbus/dev/traffic/66/PLYM/"), "") << traffic->out;
        std::string data = std::string(2 * c.data_bytes - 2, 'a') + "bb";
        std::string many;
        for (int i = 0; i < c.requests; i++)
            many += post(data) + "\n";
        run_result r = run_native({"mosquitto_pub", "--unix", mq, "-V", "5", "-q", "1", "-t",
                                   "zqbus/dev/request", "-l", "-D", "publish", "response-topic",
                                   "answers/dev"},
                                  {}, 30000, child_io{&many, false});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string too_many = "too many requests are waiting";
        // Refused at once, while the send still waits.
        for (long long end = now_ms() + 10000;
             answers(answered, too_many) < c.refused && now_ms() < end;)
            wait_lines(answered, lines(answered->out).size() + 1, 100);
        kill(plym->pid, SIGCONT);
        size_t all = 1 + (size_t)c.requests;
        for (long long end = now_ms() + 30000; answers(answered, "") < all && now_ms() < end;)
            wait_lines(answered, lines(answered->out).size() + 1, 100);
        EXPECT_EQ(answers(answered, too_many), c.refused) << b->err;
        EXPECT_EQ(answers(answered, "{\"status\":0"), all - c.refused) << answered->out;
        stop(b);
        plym->out.clear();
    }
}
