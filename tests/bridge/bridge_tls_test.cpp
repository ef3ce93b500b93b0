// busbridge over TLS: a CA made for the test with openssl, and a private
// mosquitto with TLS listeners on free loopback ports.
#include "bus.h"
#include "peers.h"
#include "proc_stats.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <fstream>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Free TCP ports on 127.0.0.1, n of them, all different: the kernel's choice,
// let go at once (taken by another program meanwhile, the broker says so).
static std::vector<std::string> free_ports(int n) {
    std::vector<int> fds;
    std::vector<std::string> ports;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0) fds.push_back(fd);
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 &&
            getsockname(fd, (sockaddr *)&a, &len) == 0)
            ports.push_back(std::to_string(ntohs(a.sin_port)));
    }
    for (int fd : fds)
        close(fd);
    return ports;
}

class bridge_tls_test : public bus_test {
  protected:
    void SetUp() override {
        mosquitto = installed("mosquitto");
        openssl = installed("openssl");
        if (mosquitto.empty() || installed("mosquitto_sub").empty() || openssl.empty())
            GTEST_SKIP() << "mosquitto, mosquitto-clients and openssl are not installed: no TLS "
                            "broker to bridge to";
        bus_test::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_certificates());
        ASSERT_NO_FATAL_FAILURE(start_broker());
        ASSERT_NO_FATAL_FAILURE(start_hanging_up());
    }

    void TearDown() override {
        if (broker) {
            stop(broker);
            delete broker;
        }
        if (hanger.joinable()) {
            shutdown(hang_up_fd, SHUT_RDWR); // its accept returns
            hanger.join();
        }
        if (hang_up_fd >= 0) close(hang_up_fd);
        bus_test::TearDown();
    }

    // A port that takes each connection and resets it at once, counted, as a
    // proxy with nothing behind it might.
    void start_hanging_up() {
        hang_up_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_TRUE(hang_up_fd >= 0 && bind(hang_up_fd, (sockaddr *)&a, sizeof a) == 0 &&
                    ::listen(hang_up_fd, 16) == 0 &&
                    getsockname(hang_up_fd, (sockaddr *)&a, &len) == 0)
            << strerror(errno);
        hang_up = std::to_string(ntohs(a.sin_port));
        hanger = std::thread([this] {
            for (int c; (c = accept(hang_up_fd, nullptr, nullptr)) >= 0; close(c)) {
                struct linger reset = {1, 0}; // closed with a reset, as a refusal is
                setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                hung_up++;
            }
        });
    }

    void ssl(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {openssl};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_native(argv);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }

    // NAME.key (EC, small and quick to make) and NAME.pem for subject CN,
    // signed by ca (or by itself, a CA, when ca is ""), with the extensions ext.
    void certificate(const std::string &name, const std::string &cn, const std::string &ca,
                     const std::string &ext) {
        std::string at = dir + "/" + name;
        ssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", at + ".key"});
        std::ofstream(at + ".ext") << ext << "\n";
        if (ca.empty()) {
            ssl({"req", "-x509", "-new", "-key", at + ".key", "-subj", "/CN=" + cn, "-days", "2",
                 "-config", at + ".ext", "-out", at + ".pem"});
            return;
        }
        ssl({"req", "-new", "-key", at + ".key", "-subj", "/CN=" + cn, "-config", at + ".ext",
             "-out", at + ".csr"});
        ssl({"x509", "-req", "-in", at + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
             dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", at + ".ext",
             "-extensions", "leaf", "-out", at + ".pem"});
    }

    // The test's CA and another one; the broker's certificate for 127.0.0.1
    // and localhost, one for another host, the client's; the client's key
    // under a passphrase; a directory of CAs as --capath reads it.
    void make_certificates() {
        const std::string as_ca = "[req]\ndistinguished_name = dn\nx509_extensions = ca\n[dn]\n"
                                  "[ca]\nbasicConstraints = critical, CA:TRUE\n"
                                  "keyUsage = critical, keyCertSign\n";
        auto leaf = [](const std::string &names) {
            return "[req]\ndistinguished_name = dn\n[dn]\n[leaf]\nbasicConstraints = CA:FALSE\n" +
                   (names.empty() ? "" : "subjectAltName = " + names + "\n");
        };
        certificate("ca", "bridge test CA", "", as_ca);
        certificate("other-ca", "another CA", "", as_ca);
        certificate("server", "localhost", "ca", leaf("DNS:localhost, IP:127.0.0.1"));
        certificate("elsewhere", "elsewhere.example", "ca", leaf("DNS:elsewhere.example"));
        certificate("client", "cam-17", "ca", leaf(""));
        ssl({"pkey", "-in", dir + "/client.key", "-aes128", "-passout", "pass:word", "-out",
             dir + "/locked.key"});
        ASSERT_EQ(mkdir((dir + "/cas").c_str(), 0700), 0);
        ssl({"x509", "-in", dir + "/ca.pem", "-out", dir + "/cas/ca.pem"});
        ssl({"rehash", dir + "/cas"});
    }

    // One broker, four listeners: TLS (tls), TLS asking for the client's
    // certificate (tls_client), TLS with a certificate for another host
    // (tls_elsewhere), and no TLS at all (plain).
    void start_broker() {
        for (int attempt = 0; attempt < 5; attempt++) {
            std::vector<std::string> p = free_ports(4);
            ASSERT_EQ(p.size(), 4u);
            tls = p[0], tls_client = p[1], tls_elsewhere = p[2], plain = p[3];
            std::ofstream conf(dir + "/mosquitto.conf");
            conf << "persistence false\nallow_anonymous true\n";
            if (getuid() == 0) conf << "user root\n"; // else it reads the keys as another user
            auto listener = [&](const std::string &port, const std::string &cert, bool client) {
                conf << "listener " << port << " 127.0.0.1\n";
                if (cert.empty()) return;
                conf << "cafile " << dir << "/ca.pem\ncertfile " << dir << "/" << cert
                     << ".pem\nkeyfile " << dir << "/" << cert << ".key\n";
                if (client) conf << "require_certificate true\n";
            };
            listener(tls, "server", false);
            listener(tls_client, "server", true);
            listener(tls_elsewhere, "elsewhere", false);
            listener(plain, "", false);
            conf.close();
            broker = start_native({mosquitto, "-c", dir + "/mosquitto.conf"});
            if (wait_err(broker, " running", 5000)) return;
            stop(broker); // a port taken meanwhile: other ones
            delete broker;
            broker = nullptr;
        }
        FAIL() << "mosquitto did not start";
    }

    // How many connections the broker (or the port that hangs up) took on
    // port so far.
    size_t connections(const std::string &port) {
        wait_err(broker, "(never said)", 50); // reads what it said meanwhile
        if (port == hang_up) return hung_up;
        return count(broker->err, " on port " + port + ".");
    }

    // Every message under zqbus/ as "topic payload" lines, read over TLS,
    // once the subscription is made.
    child *subscribe() {
        child_io terminal; // its debug lines, SUBACK among them, come as they are written
        terminal.terminal = true;
        child *c = start_native({"mosquitto_sub", "-h", "127.0.0.1", "-p", tls, "--cafile",
                                 dir + "/ca.pem", "-V", "5", "-d", "-t", "zqbus/#", "-v"},
                                {}, terminal);
        children.push_back(c);
        EXPECT_NE(line_with(c, "SUBACK"), "") << c->out;
        return c;
    }

    // busbridge to 127.0.0.1:port, as device dev, with args.
    child *bridge(const std::string &port, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {
            program("busbridge"), "--host", "127.0.0.1", "--port", port, "--device", "dev"};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv);
    }

    std::string mosquitto, openssl;
    std::string tls, tls_client, tls_elsewhere, plain; // the broker's ports
    child *broker = nullptr;
    std::string hang_up;
    int hang_up_fd = -1;
    std::thread hanger;
    std::atomic<size_t> hung_up{0};
};

TEST_F(bridge_tls_test, TrafficGoesOverTlsAndIsReadOverTls) {
    child *sub = subscribe();
    std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key";
    struct {
        std::string port;
        std::vector<std::string> args;
        std::string data;
    } cases[] = {
        {tls, {"--cafile", ca}, "01"},
        {tls, {"--capath", dir + "/cas"}, "02"},
        {tls_client, {"--cafile", ca, "--cert", cert, "--key", key}, "03"},
    };
    for (const auto &c : cases) {
        child *b = bridge(c.port, c.args);
        ASSERT_TRUE(wait_err(b, "connected to the broker")) << c.args[0] << ": " << b->err;
        ASSERT_TRUE(wait_err(b, "joined the bus")) << b->err;
        ASSERT_EQ(probe({"-t", "66", "-c", "MSG_PLAY_STATUS", "-m", c.data, "-p"}).status, 0);
        std::string l = line_with(sub, "\"data\":\"" + c.data + "\"");
        EXPECT_EQ(l.substr(0, l.find(' ')), "zqbus/dev/traffic/PRBE/66/MSG_PLAY_STATUS")
            << c.args[0] << ": " << sub->out;
        stop(b);
    }
}

// Each refusal is said in one line naming the broker and why, and tried
// again later (libmosquitto's own loop would give up after one), without
// spinning; the bus meanwhile works and nothing is published.
TEST_F(bridge_tls_test, ARefusedHandshakeIsSaidAndTriedAgainWhileTheBusWorks) {
    child *sub = subscribe();
    std::string ca = dir + "/ca.pem";
    struct {
        const char *what;
        std::string port;
        std::vector<std::string> args;
        std::vector<std::string> reasons; // one of them is said; any when none
    } cases[] = {
        {"the broker's certificate signed by another CA",
         tls,
         {"--cafile", dir + "/other-ca.pem"},
         {"certificate verify failed"}},
        {"the broker's certificate for another host",
         tls_elsewhere,
         {"--cafile", ca},
         {"host name verification failed"}},
        // The broker's alert may be lost with the connection it resets.
        {"no client certificate where the broker asks for one",
         tls_client,
         {"--cafile", ca},
         {"certificate required", "Connection reset by peer"}},
        {"a broker without TLS on the port", plain, {"--cafile", ca}, {}},
        // libmosquitto takes this for a handshake not ready yet, forever.
        {"a port that resets the connection at once",
         hang_up,
         {"--cafile", ca},
         {"refused or reset", "hung up", "Connection reset by peer", "unexpected eof"}},
    };
    for (const auto &c : cases) {
        size_t before = connections(c.port);
        child *b = bridge(c.port, c.args);
        std::string prefix =
            "busbridge: no TLS connection to the broker at 127.0.0.1:" + c.port + ": ";
        ASSERT_TRUE(wait_err(b, prefix)) << c.what << ": " << b->err;
        ASSERT_TRUE(wait_err(b, "joined the bus")) << b->err;
        double cpu = cpu_seconds(b->pid);
        for (long long end = now_ms() + 10000; connections(c.port) < before + 2 && now_ms() < end;)
            ;
        EXPECT_GE(connections(c.port), before + 2) << c.what << ": not tried again\n"
                                                   << broker->err;
        EXPECT_LT(cpu_seconds(b->pid) - cpu, 0.5) << c.what << ": it spun between attempts";

        run_result post = probe({"-t", "66", "-c", "MSG_PLAY_STATUS", "-m", "0f", "-p"});
        EXPECT_EQ(post.status, 0) << c.what << ": " << post.err;
        wait_err(b, "(never said)", 300);
        std::string said = lines(b->err.substr(b->err.find(prefix)))[0];
        std::string why = said.substr(prefix.size());
        bool known = c.reasons.empty();
        for (const std::string &r : c.reasons)
            known = known || why.find(r) != std::string::npos;
        EXPECT_TRUE(known) << c.what << ": " << said;
        EXPECT_EQ(said.substr(said.size() - 14), "; trying again") << said;
        if (c.reasons.size() == 1) { // the same reason again is not said again
            EXPECT_EQ(count(b->err, prefix), 1u) << c.what << ": " << b->err;
        }
        EXPECT_EQ(b->err.find("connected to the broker"), std::string::npos) << b->err;
        stop(b);
    }
    for (const std::string &l : lines(sub->out))
        EXPECT_NE(l.find("zqbus/dev/"), 0u) << "published: " << l;
}

TEST_F(bridge_tls_test, WithoutAPortTlsGoesTo8883) {
    child *b = spawn({program("busbridge"), "--host", "127.0.0.1", "--device", "dev", "--cafile",
                      dir + "/ca.pem"});
    // Whatever listens there, if anything, knows nothing of the test's CA.
    EXPECT_TRUE(wait_err(b, "broker at 127.0.0.1:8883: ")) << b->err;
}

TEST_F(bridge_tls_test, OptionMistakesAreSaidInOneLineAtTheStart) {
    std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key";
    std::string missing = dir + "/missing.pem";
    std::string unix_tls = "busbridge: TLS (--cafile, --capath, --cert, --key) is not for a Unix "
                           "socket (--unix)\n";
    struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--cafile", ca, "--cert", cert}, "busbridge: --cert without --key"},
        {{"--cafile", ca, "--key", key}, "busbridge: --key without --cert"},
        {{"--cert", cert, "--key", key}, "busbridge: --cert and --key need --cafile or --capath"},
        {{"--cafile", missing}, "busbridge: cannot read --cafile " + missing + ": No such file"},
        {{"--cafile", dir}, "busbridge: cannot read --cafile " + dir + ": Is a directory"},
        {{"--capath", missing}, "busbridge: cannot read --capath " + missing + ": No such file"},
        {{"--cafile", ca, "--cert", missing, "--key", key},
         "busbridge: cannot read --cert " + missing + ": No such file"},
        {{"--cafile", ca, "--cert", cert, "--key", missing},
         "busbridge: cannot read --key " + missing + ": No such file"},
        {{"--cafile", ca, "--cert", cert, "--key", dir + "/locked.key"},
         "busbridge: --key " + dir + "/locked.key is protected by a passphrase"},
        {{"--unix", dir + "/mqtt.sock", "--cafile", ca}, unix_tls},
        {{"--unix", dir + "/mqtt.sock", "--cert", cert, "--key", key}, unix_tls},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program("busbridge")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run(argv, env());
        EXPECT_EQ(r.status, 1) << c.said;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.substr(0, c.said.size()), c.said) << r.err;
        EXPECT_EQ(r.out, "");
    }
}
