/*
 * Builds a TLS test setting before each case: a CA and certificates made by running openssl, a
 * private mosquitto broker on four free loopback ports, and a thread that resets every connection
 * on one more port. SetUp makes the certificates before it starts the broker, because the broker's
 * config names those files. TearDown stops the broker, then wakes and joins the thread, and only
 * then closes its socket. Helpers give cases a subscriber over TLS, a busbridge pointed at a port,
 * the handshakes that succeed and those that are refused, and a count of connections per port,
 * read from the broker's standard error.
 */
#include "tls_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fstream>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Free TCP ports on 127.0.0.1, n of them, all different: the kernel's choice,
// let go at once (taken by another program meanwhile, the broker says so).
static std::vector<std::string> free_ports(int n) {
    // Every socket stays open until the loop ends, so the kernel cannot give the same port twice
    // within one call.
    std::vector<int> fds;
    std::vector<std::string> ports;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0) fds.push_back(fd);
        // Binding port 0 makes the kernel choose a port, and getsockname reads back which one. A
        // socket that fails here is still closed below but adds no port, so the result can hold
        // fewer than n ports; start_broker checks the size.
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 &&
            getsockname(fd, (sockaddr *)&a, &len) == 0)
            ports.push_back(std::to_string(ntohs(a.sin_port)));
    }
    for (int fd : fds)
        close(fd);
    return ports;
}

void bridge_tls_test::SetUp() {
    mosquitto = installed("mosquitto");
    openssl = installed("openssl");
    // The check comes before bus_test::SetUp, so on a machine without these tools the case is
    // skipped before the base fixture does anything.
    if (mosquitto.empty() || installed("mosquitto_sub").empty() || openssl.empty())
        GTEST_SKIP() << "mosquitto, mosquitto-clients and openssl are not installed: no TLS "
                        "broker to bridge to";
    bus_test::SetUp();
    // ASSERT_NO_FATAL_FAILURE stops SetUp at the first helper whose assertion failed, so the
    // broker is never started without its key files.
    ASSERT_NO_FATAL_FAILURE(make_certificates());
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(start_hanging_up());
}

void bridge_tls_test::TearDown() {
    if (broker) {
        stop(broker);
        delete broker;
    }
    if (hanger.joinable()) {
        // The thread is blocked in accept; shutdown on the listening socket makes accept fail,
        // which ends its loop so that join returns. The close comes after the join, so the thread
        // never calls accept on a descriptor that has already been closed.
        shutdown(hang_up_fd, SHUT_RDWR); // its accept returns
        hanger.join();
    }
    if (hang_up_fd >= 0) close(hang_up_fd);
    bus_test::TearDown();
}

void bridge_tls_test::start_hanging_up() {
    hang_up_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 again lets the kernel choose; a backlog of 16 lets attempts queue while the thread is
    // still resetting the previous one.
    ASSERT_TRUE(hang_up_fd >= 0 && bind(hang_up_fd, (sockaddr *)&a, sizeof a) == 0 &&
                ::listen(hang_up_fd, 16) == 0 && getsockname(hang_up_fd, (sockaddr *)&a, &len) == 0)
        << strerror(errno);
    hang_up = std::to_string(ntohs(a.sin_port));
    hanger = std::thread([this] {
        // The loop ends only when accept fails, which is what TearDown's shutdown causes; close(c)
        // runs as the loop's step after each body.
        for (int c; (c = accept(hang_up_fd, nullptr, nullptr)) >= 0; close(c)) {
            // With linger on and a zero timeout, the close in the loop's step sends a reset
            // instead of an orderly end.
            struct linger reset = {1, 0}; // closed with a reset, as a refusal is
            setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            // hung_up is atomic because connections reads it from the test's thread while this
            // thread adds to it.
            hung_up++;
        }
    });
}

void bridge_tls_test::ssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {openssl};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run_native(argv);
    // args must not be empty: its first word, the openssl subcommand, names the step in the
    // failure message along with openssl's standard error.
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
}

void bridge_tls_test::certificate(const std::string &name, const std::string &cn,
                                  const std::string &ca, const std::string &ext) {
    std::string at = dir + "/" + name;
    ssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", at + ".key"});
    // The same text is the request's config and, for signed certificates, the extension file. The
    // temporary stream is flushed and closed at the end of this statement, before openssl reads
    // it.
    std::ofstream(at + ".ext") << ext << "\n";
    // With no CA named, req -x509 makes a self-signed certificate valid for 2 days, and takes its
    // extensions from the x509_extensions section of the config.
    if (ca.empty()) {
        ssl({"req", "-x509", "-new", "-key", at + ".key", "-subj", "/CN=" + cn, "-days", "2",
             "-config", at + ".ext", "-out", at + ".pem"});
        return;
    }
    ssl({"req", "-new", "-key", at + ".key", "-subj", "/CN=" + cn, "-config", at + ".ext", "-out",
         at + ".csr"});
    // Signs the request with the named CA's files, made earlier. -CAcreateserial writes a serial
    // file on first use, and the extensions come from the [leaf] section.
    ssl({"x509", "-req", "-in", at + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
         dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", at + ".ext",
         "-extensions", "leaf", "-out", at + ".pem"});
}

void bridge_tls_test::make_certificates() {
    // The [dn] section is empty because -subj supplies the name. CA:TRUE with keyCertSign is what
    // lets this certificate sign the leaf certificates.
    const std::string as_ca = "[req]\ndistinguished_name = dn\nx509_extensions = ca\n[dn]\n"
                              "[ca]\nbasicConstraints = critical, CA:TRUE\n"
                              "keyUsage = critical, keyCertSign\n";
    // For example, leaf("DNS:elsewhere.example") adds "subjectAltName = DNS:elsewhere.example"
    // under [leaf]; leaf("") adds no such line, so the client certificate carries only its CN.
    auto leaf = [](const std::string &names) {
        return "[req]\ndistinguished_name = dn\n[dn]\n[leaf]\nbasicConstraints = CA:FALSE\n" +
               (names.empty() ? "" : "subjectAltName = " + names + "\n");
    };
    // The two CAs come first, because the leaf certificates below are signed with their .pem and
    // .key files.
    certificate("ca", "bridge test CA", "", as_ca);
    certificate("other-ca", "another CA", "", as_ca);
    certificate("server", "localhost", "ca", leaf("DNS:localhost, IP:127.0.0.1"));
    certificate("elsewhere", "elsewhere.example", "ca", leaf("DNS:elsewhere.example"));
    certificate("client", "cam-17", "ca", leaf(""));
    // locked.key is the client's key re-encrypted with AES-128 under a passphrase.
    ssl({"pkey", "-in", dir + "/client.key", "-aes128", "-passout", "pass:word", "-out",
         dir + "/locked.key"});
    ASSERT_EQ(mkdir((dir + "/cas").c_str(), 0700), 0);
    // The directory holds only the test CA; rehash adds the hash-named links that a --capath
    // lookup reads.
    ssl({"x509", "-in", dir + "/ca.pem", "-out", dir + "/cas/ca.pem"});
    ssl({"rehash", dir + "/cas"});
}

void bridge_tls_test::start_broker() {
    // Up to five tries, each with new ports, because a port that was free when picked can be taken
    // before mosquitto binds it.
    for (int attempt = 0; attempt < 5; attempt++) {
        std::vector<std::string> p = free_ports(4);
        ASSERT_EQ(p.size(), 4u);
        // The comma operator assigns the four ports in order.
        tls = p[0], tls_client = p[1], tls_elsewhere = p[2], plain = p[3];
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "persistence false\nallow_anonymous true\n";
        if (getuid() == 0) conf << "user root\n"; // else it reads the keys as another user
        // An empty cert gives a listener without TLS. client true adds require_certificate, which
        // makes the broker ask for a client certificate.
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
    // Reached only after all five tries have failed.
    FAIL() << "mosquitto did not start";
}

size_t bridge_tls_test::connections(const std::string &port) {
    wait_err(broker, "(never said)", 50); // reads what it said meanwhile
    // Connections to the hang_up port are counted by the resetting thread, not by the broker, so
    // its count does not come from the log.
    if (port == hang_up) return hung_up;
    // An attempt whose handshake the broker finished at once is said as a
    // failed connection, without its port; one it waited for, as a new
    // connection on its port. Cases run one after another, so a failed
    // one since the case began is its bridge's.
    return count(broker->err, " on port " + port + ".") +
           count(broker->err, "Client connection from 127.0.0.1 failed");
}

child *bridge_tls_test::subscribe() {
    child_io terminal; // its debug lines, SUBACK among them, come as they are written
    terminal.terminal = true;
    child *c = start_native({"mosquitto_sub", "-h", "127.0.0.1", "-p", tls, "--cafile",
                             dir + "/ca.pem", "-V", "5", "-d", "-t", "zqbus/#", "-v"},
                            {}, terminal);
    children.push_back(c);
    // EXPECT rather than ASSERT, so the child is returned even when SUBACK never came, and the
    // calling case goes on.
    EXPECT_NE(line_with(c, "SUBACK"), "") << c->out;
    return c;
}

child *bridge_tls_test::bridge(const std::string &port, const std::vector<std::string> &args) {
    // args are appended after the fixed options, so they come last on busbridge's command line.
    std::vector<std::string> argv = {program("busbridge"), "--host", "127.0.0.1", "--port", port,
                                     "--device",           "dev"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv);
}

std::vector<tls_way> bridge_tls_test::handshakes() {
    std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key";
    // Each way has its own payload, "01", "02" or "03", so a subscriber can tell which handshake a
    // message came through.
    return {
        {tls, {"--cafile", ca}, "01"},
        {tls, {"--capath", dir + "/cas"}, "02"},
        {tls_client, {"--cafile", ca, "--cert", cert, "--key", key}, "03"},
    };
}

std::vector<refused_handshake> bridge_tls_test::refused_handshakes() {
    std::string ca = dir + "/ca.pem";
    // The plain case names no reasons, so gives_reason accepts any non-empty reason for it.
    return {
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
         {"certificate required", "Connection reset by peer", "hung up"}},
        {"a broker without TLS on the port", plain, {"--cafile", ca}, {}},
        // libmosquitto takes this for a handshake not ready yet, forever.
        {"a port that resets the connection at once",
         hang_up,
         {"--cafile", ca},
         {"refused or reset", "hung up", "Connection reset by peer", "unexpected eof"}},
    };
}

bool gives_reason(const refused_handshake &c, const std::string &why) {
    // With no reasons named, any non-empty why counts and "" does not; otherwise why must contain
    // one of the reasons. For example, reasons {"hung up"} with why "bridge: hung up at once"
    // gives true.
    bool known = c.reasons.empty() && !why.empty();
    for (const std::string &r : c.reasons)
        known = known || why.find(r) != std::string::npos;
    return known;
}
