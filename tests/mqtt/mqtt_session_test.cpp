// The session against a broker played by the test on a Unix socket of its
// own: what the client sends, byte for byte, and how it keeps to the limits
// the broker's CONNACK sets.
#include "mqtt_options.h"
#include "mqtt_session.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct heard {
    std::vector<uint16_t> acked;
    std::vector<uint8_t> ack_reasons;
    std::vector<std::string> messages; // topics
    int ended = 0;
    bool accepted = false;
};

void on_accepted(void *ctx, const mqtt_packet &) {
    static_cast<heard *>(ctx)->accepted = true;
}
void on_message(void *ctx, const mqtt_packet &p) {
    static_cast<heard *>(ctx)->messages.emplace_back(p.topic);
}
void on_acked(void *ctx, uint16_t id, uint8_t reason) {
    static_cast<heard *>(ctx)->acked.push_back(id);
    static_cast<heard *>(ctx)->ack_reasons.push_back(reason);
}
void on_ended(void *ctx) {
    static_cast<heard *>(ctx)->ended++;
}

std::string bytes_of(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class mqtt_session_test : public ::testing::Test {
  protected:
    char dir[64] = "/tmp/mqtt-session-XXXXXX";
    std::string path;
    int listener = -1, broker = -1;
    std::string from_client;   // read, not yet taken as packets
    std::string connect_bytes; // the CONNECT, which the decoded one points into
    mqtt_options where;
    mqtt_session s;
    heard h;

    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/broker.sock";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        mqtt_options_init(&where, "test");
        where.unix_path = path.c_str();
    }
    void TearDown() override {
        mqtt_session_close(&s);
        if (broker >= 0) close(broker);
        close(listener);
        unlink(path.c_str());
        rmdir(dir);
    }
    // Steps the session until done() holds, polling its socket (a bound
    // on the turns, not a time: the test fails rather than hangs).
    template <class F> bool step_until(F done) {
        for (int turn = 0; turn < 2000 && !done(); turn++) {
            pollfd p = {mqtt_session_fd(&s), POLLIN, 0};
            if (mqtt_session_want_write(&s)) p.events |= POLLOUT;
            if (p.fd >= 0) poll(&p, 1, 5);
            mqtt_session_step(&s);
        }
        return done();
    }
    // The next whole packet the client sent, decoded from its bytes
    // (kept in *bytes).
    bool next_packet(std::string *bytes, mqtt_packet *p) {
        for (int turn = 0; turn < 2000; turn++) {
            size_t size;
            if (mqtt_frame((const uint8_t *)from_client.data(), from_client.size(), 0, &size) ==
                MQTT_DECODE_OK) {
                *bytes = from_client.substr(0, size);
                from_client.erase(0, size);
                return mqtt_decode((const uint8_t *)bytes->data(), size, MQTT_FROM_CLIENT, p) ==
                       MQTT_DECODE_OK;
            }
            mqtt_session_step(&s);
            pollfd q = {broker, POLLIN, 0};
            char buf[4096];
            ssize_t n = poll(&q, 1, 5) > 0 ? read(broker, buf, sizeof buf) : 0;
            if (n > 0) from_client.append(buf, (size_t)n);
        }
        return false;
    }
    void broker_says(const std::string &hex) {
        std::string b = bytes_of(hex);
        ASSERT_EQ(write(broker, b.data(), b.size()), (ssize_t)b.size());
    }
    // Connects with c; the broker takes the CONNECT (into *sent, which
    // lives as long as the test) and answers connack.
    void connect(const mqtt_connect_options &c, const std::string &connack, mqtt_packet *sent) {
        mqtt_callbacks on = {&h, on_accepted, on_message, on_acked, nullptr, on_ended};
        ASSERT_TRUE(mqtt_session_start(&s, &where, c, on)) << s.why;
        mqtt_session_step(&s);
        broker = accept(listener, nullptr, nullptr);
        ASSERT_GE(broker, 0);
        ASSERT_TRUE(next_packet(&connect_bytes, sent));
        broker_says(connack);
        ASSERT_TRUE(step_until([&] { return h.accepted; })) << mqtt_session_why(&s);
    }
    mqtt_send_result publish(size_t payload_size, uint16_t *id) {
        static std::string payload;
        payload.assign(payload_size, 'x');
        mqtt_packet p;
        p.type = MQTT_PUBLISH;
        p.qos = 1;
        p.topic = "a/b";
        p.payload = payload;
        return mqtt_session_publish(&s, &p, id);
    }
};

} // namespace

TEST_F(mqtt_session_test, TheConnectAsksForWhatTheClientTakes) {
    mqtt_connect_options c;
    c.client_id = "zqbus/dev";
    c.keep_alive_s = 30;
    c.max_packet = 4096;
    c.receive_maximum = 8;
    c.has_will = c.will_retain = true;
    c.will_qos = 1;
    c.will_topic = "zqbus/dev/status";
    c.will_payload = "offline";
    where.user = "cam17";
    where.password = "hunter2";
    mqtt_packet sent;
    connect(c, "2003000000", &sent);
    EXPECT_EQ(mqtt_packet_text(sent),
              "CONNECT client_id=7a716275732f646576 clean_start=1 keep_alive_s=30 "
              "user=63616d3137 password=68756e74657232 will_topic=7a716275732f6465762f737461747573 "
              "will_payload=6f66666c696e65 will_qos=1 will_retain=1 will_props={} "
              "props={request_problem_info=1 receive_maximum=8 topic_alias_maximum=0 "
              "maximum_packet_size=4096}");
}

// The broker takes 2 publications in flight: the third waits for an
// acknowledgement, which names its packet.
TEST_F(mqtt_session_test, TheBrokersReceiveMaximumIsHonoured) {
    mqtt_packet sent;
    connect({}, "2006000003210002", &sent);
    uint16_t first, second, third;
    EXPECT_EQ(publish(1, &first), MQTT_SENT);
    EXPECT_EQ(publish(1, &second), MQTT_SENT);
    EXPECT_FALSE(mqtt_session_can_publish(&s));
    EXPECT_EQ(publish(1, &third), MQTT_SEND_FULL);
    EXPECT_NE(first, second);
    std::string bytes;
    mqtt_packet p;
    ASSERT_TRUE(next_packet(&bytes, &p));
    EXPECT_EQ(p.packet_id, first);
    ASSERT_TRUE(next_packet(&bytes, &p));
    EXPECT_EQ(p.packet_id, second);
    char ack[4] = {0x40, 2, (char)(second >> 8), (char)second};
    ASSERT_EQ(write(broker, ack, 4), 4);
    ASSERT_TRUE(step_until([&] { return !h.acked.empty(); }));
    EXPECT_EQ(h.acked, std::vector<uint16_t>{second});
    EXPECT_EQ(publish(1, &third), MQTT_SENT);
    EXPECT_NE(third, first); // still in flight: its id is not given again
}

// A publication over the broker's Maximum Packet Size is never written;
// one of exactly that size is.
TEST_F(mqtt_session_test, TheBrokersMaximumPacketSizeIsHonoured) {
    mqtt_packet sent;
    connect({}, "20080000052700000020", &sent); // 32 bytes at most
    uint16_t id;
    // 2 bytes of header, 5 of topic, 2 of packet id, 1 of properties.
    EXPECT_EQ(publish(23, &id), MQTT_SEND_TOO_LARGE);
    EXPECT_TRUE(mqtt_session_can_publish(&s));
    EXPECT_EQ(publish(22, &id), MQTT_SENT);
    std::string bytes;
    mqtt_packet p;
    ASSERT_TRUE(next_packet(&bytes, &p));
    EXPECT_EQ(bytes.size(), 32u);
    EXPECT_EQ(p.packet_id, id);
}

// A message of QoS 1 is acknowledged with its own packet id.
TEST_F(mqtt_session_test, AMessageOfQos1IsAcknowledged) {
    mqtt_packet sent;
    connect({}, "2003000000", &sent);
    broker_says("320700016100070068"); // a, packet 7
    ASSERT_TRUE(step_until([&] { return !h.messages.empty(); }));
    EXPECT_EQ(h.messages, std::vector<std::string>{"a"});
    std::string bytes;
    mqtt_packet p;
    ASSERT_TRUE(next_packet(&bytes, &p));
    EXPECT_EQ(mqtt_packet_text(p), "PUBACK packet_id=7 reason=0 props={}");
}

// What breaks a rule ends the connection once, with a DISCONNECT saying
// which kind of rule, and nothing after it is handled.
TEST_F(mqtt_session_test, ABrokenRuleEndsTheConnectionOnceWithItsReason) {
    mqtt_packet sent;
    connect({}, "2003000000", &sent);
    broker_says("3006000361ff6200"
                "320700016100070068"); // a topic not UTF-8, then a message
    ASSERT_TRUE(step_until([&] { return h.ended > 0; }));
    EXPECT_EQ(h.ended, 1);
    EXPECT_TRUE(h.messages.empty());
    EXPECT_EQ(s.end, MQTT_END_BROKEN);
    EXPECT_EQ(mqtt_session_why(&s), "it sent a malformed packet (a string is not valid UTF-8)");
    std::string bytes;
    mqtt_packet p;
    ASSERT_TRUE(next_packet(&bytes, &p));
    EXPECT_EQ(mqtt_packet_text(p), "DISCONNECT reason=129 props={}");
}
