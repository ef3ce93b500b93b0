// The fixture of the tests over TLS: a CA made for the test with openssl,
// and a private mosquitto with TLS listeners on free loopback ports (and a
// port that hangs up at once), beside the test's own bus.
#pragma once

#include "bus.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// A client's way over TLS: the broker's port, and the client's options.
struct tls_way {
    std::string port;
    std::vector<std::string> args;
    std::string data; // a payload of its own, to tell what came this way
};

// A TLS handshake that fails: what fails, the broker's port, the client's
// options, and the reasons of which one is said (any, when none is named).
struct refused_handshake {
    const char *what;
    std::string port;
    std::vector<std::string> args;
    std::vector<std::string> reasons;
};

// Whether why, as a client said it, is one of c's reasons.
bool gives_reason(const refused_handshake &c, const std::string &why);

class bridge_tls_test : public bus_test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A port that takes each connection and resets it at once, counted, as a
    // proxy with nothing behind it might.
    void start_hanging_up();

    // openssl with args, which must succeed.
    void ssl(const std::vector<std::string> &args);

    // NAME.key (EC, small and quick to make) and NAME.pem for subject CN,
    // signed by ca (or by itself, a CA, when ca is ""), with the extensions ext.
    void certificate(const std::string &name, const std::string &cn, const std::string &ca,
                     const std::string &ext);

    // The test's CA and another one; the broker's certificate for 127.0.0.1
    // and localhost, one for another host, the client's; the client's key
    // under a passphrase; a directory of CAs as --capath reads it.
    void make_certificates();

    // One broker, four listeners: TLS (tls), TLS asking for the client's
    // certificate (tls_client), TLS with a certificate for another host
    // (tls_elsewhere), and no TLS at all (plain).
    void start_broker();

    // How many connections the broker (or the port that hangs up) took on
    // port so far.
    size_t connections(const std::string &port);

    // Every message under zqbus/ as "topic payload" lines, read over TLS,
    // once the subscription is made.
    child *subscribe();

    // Every way a client connects here: with a CA file, with a directory of
    // CAs, with a client certificate where one is asked for.
    std::vector<tls_way> handshakes();

    // Every way the handshake fails here: a certificate of another CA or
    // for another host, no client certificate where one is asked for, no TLS
    // on the port, a port that hangs up.
    std::vector<refused_handshake> refused_handshakes();

    // busbridge to 127.0.0.1:port, as device dev, with args.
    child *bridge(const std::string &port, const std::vector<std::string> &args);

    std::string mosquitto, openssl;
    std::string tls, tls_client, tls_elsewhere, plain; // the broker's ports
    child *broker = nullptr;
    std::string hang_up;
    int hang_up_fd = -1;
    std::thread hanger;
    std::atomic<size_t> hung_up{0};
};
