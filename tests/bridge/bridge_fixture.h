// The bridge's tests' fixture: a private router and a private mosquitto on
// a Unix socket, both in the test's own directory, and what the tests of the
// bridge and of busfleet share.
#pragma once

#include "bus.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline std::string hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : text) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

class bridge_test : public bus_test {
  protected:
    void SetUp() override {
        mosquitto = installed("mosquitto");
        if (mosquitto.empty() || installed("mosquitto_sub").empty() ||
            installed("mosquitto_rr").empty())
            GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed: no broker to "
                            "bridge to";
        bus_test::SetUp();
        mq = dir + "/mqtt.sock";
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener 0 " << mq << "\npersistence false\n";
        if (with_password())
            conf << "allow_anonymous false\npassword_file " << dir << "/broker.pw\n";
        else
            conf << "allow_anonymous true\n";
        if (getuid() == 0) conf << "user root\n"; // else it binds as another user
        conf << broker_conf();
        conf.close();
        if (with_password()) {
            // The broker's file is made hashed in place from "user:password".
            std::ofstream(dir + "/broker.pw") << "cam17:" << broker_password << "\n";
            run_result r = run_native({installed("mosquitto_passwd"), "-U", dir + "/broker.pw"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        start_broker();
    }
    virtual bool with_password() const { return false; }
    // More lines of the broker's configuration; the test's directory exists.
    virtual std::string broker_conf() { return ""; }
    const std::string broker_password = "s3cret-of-the-broker";

    void TearDown() override {
        if (broker) {
            stop(broker);
            delete broker;
        }
        for (child *c : clients) {
            stop(c);
            delete c;
        }
        bus_test::TearDown();
    }

    void start_broker() {
        unlink(mq.c_str());
        broker = start_native({mosquitto, "-c", dir + "/mosquitto.conf"});
        struct stat st;
        for (long long end = now_ms() + 5000; now_ms() < end; usleep(10000))
            if (stat(mq.c_str(), &st) == 0) return;
        FAIL() << "mosquitto did not listen on " << mq << ": " << broker->err;
    }
    void stop_broker() {
        stop(broker);
        delete broker;
        broker = nullptr;
    }

    // Every message under zqbus/, "topic payload" a line, from now on.
    child *subscribe() {
        child *c = start_native({"mosquitto_sub", "--unix", mq, "-V", "5", "-t", "zqbus/#", "-v"});
        clients.push_back(c);
        return c;
    }

    // busbridge with args, once it is on the bus and connected to the broker.
    child *bridge(const std::vector<std::string> &args,
                  const std::vector<std::string> &extra_env = {}) {
        return bridge_as("dev", args, extra_env);
    }
    // The same as device, on the bus extra_env names (this test's by default).
    child *bridge_as(const std::string &device, const std::vector<std::string> &args,
                     const std::vector<std::string> &extra_env = {}) {
        std::vector<std::string> argv = {program("busbridge"), "--unix", mq, "--device", device};
        argv.insert(argv.end(), args.begin(), args.end());
        child *c = spawn(argv, extra_env);
        EXPECT_TRUE(wait_err(c, "connected to the broker")) << c->err;
        EXPECT_TRUE(wait_err(c, "joined the bus")) << c->err;
        return c;
    }

    std::string allow_file(const std::string &text) {
        std::string path = dir + "/allow";
        std::ofstream(path) << text;
        return path;
    }

    // The answer to a request's JSON text, through mosquitto_rr (which sends
    // its response topic and correlation data as MQTT 5 properties). The
    // response topic is outside zqbus/, as the bridge takes by default.
    std::string request(const std::string &json, const std::string &device = "dev") {
        run_result r = run_native({"mosquitto_rr", "--unix", mq, "-V", "5", "-t",
                                   "zqbus/" + device + "/request", "-e", "answers/" + device, "-m",
                                   json, "-W", "8"},
                                  {}, 15000);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    std::string mosquitto, mq;
    child *broker = nullptr;
    std::vector<child *> clients;
};
