// The broker's access control that busbridge(1) shows, tried on mosquitto:
// each device keeps to its own topics and only the requester sends
// requests. Users are taken by their names here (no password file): the
// names are what the access control reads.
#include "bridge_fixture.h"

class access_control_test : public bridge_test {
  protected:
    std::string broker_conf() override {
        // As busbridge(1) has it, under ACCESS CONTROL.
        std::ofstream(dir + "/acl") << "# Each device: its own topics, and the answers to "
                                       "requests.\n"
                                       "pattern write zqbus/%u/status\n"
                                       "pattern write zqbus/%u/dropped\n"
                                       "pattern write zqbus/%u/traffic/#\n"
                                       "pattern read zqbus/%u/request\n"
                                       "pattern write zqbus-fleet/+/answer\n"
                                       "\n"
                                       "user ops\n"
                                       "topic write zqbus/+/request\n"
                                       "topic read zqbus/+/status\n"
                                       "topic read zqbus-fleet/+/answer\n"
                                       "\n"
                                       "user watcher\n"
                                       "topic read zqbus/+/status\n"
                                       "topic read zqbus/+/traffic/#\n";
        return "acl_file " + dir + "/acl\n";
    }

    // mosquitto_pub as user, QoS 1, to its end.
    void publish_as(const std::string &user, const std::string &topic, const std::string &text,
                    const std::vector<std::string> &more = {}) {
        std::vector<std::string> argv = {
            "mosquitto_pub", "--unix", mq,  "-V", "5", "-u", user, "-q", "1", "-t",
            topic,           "-m",     text};
        argv.insert(argv.end(), more.begin(), more.end());
        run_native(argv);
    }
};

TEST_F(access_control_test, EachDeviceKeepsToItsOwnTopicsAndOnlyTheRequesterRequests) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    child *watcher = start_native(
        {"mosquitto_sub", "--unix", mq, "-V", "5", "-u", "watcher", "-t", "zqbus/#", "-v"});
    clients.push_back(watcher);
    bridge_as("cam17", {"--user", "cam17", "--allow-requests", "--allow",
                        allow_file("module PLYM\nmessage 24008\n")});
    ASSERT_NE(line_with(watcher, "zqbus/cam17/status online"), "") << watcher->out;

    // Another device can neither request nor speak for cam17.
    std::string request = R"({"kind":"post","to":"PLYM","msg":24008,"data":"18"})";
    publish_as("cam18", "zqbus/cam17/request", request,
               {"-D", "publish", "response-topic", "zqbus-fleet/x/answer"});
    publish_as("cam18", "zqbus/cam17/status", "offline", {"-r"});
    publish_as("cam18", "zqbus/cam17/traffic/PRBE/PLYM/MSG_PLAY_STATUS", "{}");

    // The requester can: its request is the first PLYM receives.
    run_result r = run({program("busfleet"), "--unix", mq, "--user", "ops", "-D", "cam17", "-p",
                        "-t", "PLYM", "-c", "24008", "-m", "0f"},
                       env(), 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cam17: delivered\n");
    ASSERT_TRUE(wait_lines(plym, 1)) << plym->err;
    EXPECT_EQ(json_field(lines(plym->out)[0], "data"), "0f");

    // What the watcher saw of cam17: its own status, nothing cam18 sent.
    child *later = start_native({"mosquitto_sub", "--unix", mq, "-V", "5", "-u", "watcher", "-t",
                                 "zqbus/cam17/status", "-v", "-C", "1", "-W", "5"});
    clients.push_back(later);
    EXPECT_EQ(line_with(later, "zqbus/cam17/status"), "zqbus/cam17/status online") << later->out;
    EXPECT_EQ(watcher->out.find("offline"), std::string::npos) << watcher->out;
    EXPECT_EQ(watcher->out.find("traffic"), std::string::npos) << watcher->out;
}
