// The codec against packets written byte by byte: what each valid one reads
// as, the rule each broken one breaks, and what the client's own packets
// are on the wire.
#include "mqtt_codec.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Turns pairs of hex digits into bytes, so "d000" becomes the two bytes 0xd0 and 0x00; a lone last
// digit is dropped because the loop needs both digits of a pair. Spaces would shift the pairs, so
// callers strip them first.
std::string bytes_of(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes each byte as its high nibble then its low nibble in lowercase, so 0xd0 gives "d0", the
// same form the expected hex in these tests uses.
std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Hands the string's bytes and exact size to mqtt_decode(), so embedded zero bytes are decoded
// too.
mqtt_decode_result decode(const std::string &bytes, mqtt_side from, mqtt_packet *p) {
    return mqtt_decode((const uint8_t *)bytes.data(), bytes.size(), from, p);
}

// One decoding case: name labels failures through SCOPED_TRACE, hex may hold spaces for grouping,
// and result is the verdict expected.
struct decoded_case {
    const char *name, *hex;
    mqtt_decode_result result;
    // Null when the rendering is not checked: for every refused packet, and for one accepted
    // publish whose full rendering is checked in the next test.
    const char *text; // for OK
};

} // namespace

TEST(mqtt_codec, WhatABrokerSendsReadsAsItsFields) {
    // Every case is decoded as coming from the server, so a packet only a client sends (CONNECT)
    // or one never asked for (PUBREC) is NOT_TAKEN rather than malformed.
    decoded_case cases[] = {
        {"connack", "2003000000", MQTT_DECODE_OK, "CONNACK session_present=0 reason=0 props={}"},
        {"connack with limits", "201001000d21000a27000010001f00026f6b", MQTT_DECODE_OK,
         "CONNACK session_present=1 reason=0 props={reason_string=6f6b receive_maximum=10 "
         "maximum_packet_size=4096}"},
        {"connack refused", "2003008700", MQTT_DECODE_OK,
         "CONNACK session_present=0 reason=135 props={}"},
        {"publish qos 0", "300b0003612f620068656c6c6f", MQTT_DECODE_OK,
         "PUBLISH dup=0 qos=0 retain=0 topic=612f62 packet_id=0 payload=68656c6c6f props={}"},
        {"publish qos 1 retained with a request's properties",
         "33200003612f620007160800 03722f710900026331 0b020b03 26000161000162 7b7d", MQTT_DECODE_OK,
         nullptr},
        {"puback short", "40020001", MQTT_DECODE_OK, "PUBACK packet_id=1 reason=0 props={}"},
        {"puback refused with a reason", "4008000187041f00016e", MQTT_DECODE_OK,
         "PUBACK packet_id=1 reason=135 props={reason_string=6e}"},
        {"suback", "900400010001", MQTT_DECODE_OK, "SUBACK packet_id=1 reasons=01 props={}"},
        {"pingresp", "d000", MQTT_DECODE_OK, "PINGRESP"},
        {"disconnect", "e0028e00", MQTT_DECODE_OK, "DISCONNECT reason=142 props={}"},
        {"disconnect short", "e000", MQTT_DECODE_OK, "DISCONNECT reason=0 props={}"},
        {"auth", "f000", MQTT_DECODE_OK, "AUTH reason=0 props={}"},
        // The fixed header.
        {"type 0", "0000", MQTT_DECODE_BAD_TYPE, nullptr},
        {"connect from a server", "100e00044d5154540502001e00000163", MQTT_DECODE_NOT_TAKEN,
         nullptr},
        {"pubrec (never asked for)", "50020001", MQTT_DECODE_NOT_TAKEN, nullptr},
        {"connack's flags", "2103000000", MQTT_DECODE_BAD_FLAGS, nullptr},
        {"remaining length of five bytes", "30ffffffff7f", MQTT_DECODE_BAD_VARINT, nullptr},
        {"remaining length longer than needed", "d08000", MQTT_DECODE_BAD_VARINT, nullptr},
        {"bytes after the packet", "d00100", MQTT_DECODE_TRAILING, nullptr},
        {"qos 3", "361800117a716275732f6465762f726571756573740001007b7d", MQTT_DECODE_BAD_QOS,
         nullptr},
        {"dup at qos 0", "380b0003612f620068656c6c6f", MQTT_DECODE_BAD_QOS, nullptr},
        // Fields.
        {"topic past the end", "32050032610001", MQTT_DECODE_SHORT, nullptr},
        {"properties past the end", "30070003612f620501", MQTT_DECODE_SHORT, nullptr},
        {"suback without a reason", "9003000100", MQTT_DECODE_SHORT, nullptr},
        {"connack cut short", "200100", MQTT_DECODE_SHORT, nullptr},
        {"puback id 0", "40020000", MQTT_DECODE_BAD_PACKET_ID, nullptr},
        {"publish id 0", "32080001610000000000", MQTT_DECODE_BAD_PACKET_ID, nullptr},
        {"connack reserved flag", "2003020000", MQTT_DECODE_BAD_FIELD, nullptr},
        {"connack refused with a session", "2003018700", MQTT_DECODE_BAD_FIELD, nullptr},
        {"connack's reason of a disconnect", "2003008e00", MQTT_DECODE_BAD_REASON, nullptr},
        {"puback's unknown reason", "400300018e", MQTT_DECODE_BAD_REASON, nullptr},
        {"suback's unknown reason", "900400010003", MQTT_DECODE_BAD_REASON, nullptr},
        // Strings and topics.
        {"topic not utf-8", "3006000361ff6200", MQTT_DECODE_BAD_UTF8, nullptr},
        {"topic with u+0000", "3006000361006200", MQTT_DECODE_BAD_UTF8, nullptr},
        {"topic with a surrogate half", "30060003eda08000", MQTT_DECODE_BAD_UTF8, nullptr},
        {"topic overlong", "30060003c0806100", MQTT_DECODE_BAD_UTF8, nullptr},
        {"topic truncated sequence", "30050002 61e200", MQTT_DECODE_BAD_UTF8, nullptr},
        {"topic with a wildcard", "30060003612b6200", MQTT_DECODE_BAD_TOPIC, nullptr},
        {"topic empty without an alias", "3003000000", MQTT_DECODE_BAD_TOPIC, nullptr},
        // Properties.
        {"unknown property (libmosquitto's abort)",
         "321b00117a716275732f6465762f726571756573740001037f00017b7d", MQTT_DECODE_BAD_PROPERTY,
         nullptr},
        {"property id of two bytes", "30090003612f6202800100", MQTT_DECODE_BAD_PROPERTY, nullptr},
        {"property id longer than needed", "300a0003612f620381000100", MQTT_DECODE_BAD_VARINT,
         nullptr},
        {"property of another packet", "300b0003612f620321000a6869", MQTT_DECODE_PROPERTY_PLACE,
         nullptr},
        {"property twice", "2009000006 21000a21000a", MQTT_DECODE_PROPERTY_TWICE, nullptr},
        {"payload format 2", "300a0003612f620201026869", MQTT_DECODE_PROPERTY_VALUE, nullptr},
        {"receive maximum 0", "2006000003210000", MQTT_DECODE_PROPERTY_VALUE, nullptr},
        {"subscription id 0", "30080003612f62020b00", MQTT_DECODE_PROPERTY_VALUE, nullptr},
        {"response topic with a wildcard", "300a0003612f620408000123", MQTT_DECODE_PROPERTY_VALUE,
         nullptr},
        {"user property not utf-8", "300d0003612f6207260001610001ff", MQTT_DECODE_BAD_UTF8,
         nullptr},
        {"a property's string past its block", "300a0003612f6203030005 61", MQTT_DECODE_SHORT,
         nullptr},
    };
    for (const decoded_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex = c.hex;
        // Spaces only group the bytes for reading; they are removed before the pairs are read.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        std::string bytes = bytes_of(hex);
        mqtt_packet p;
        // On a mismatch, the packet is decoded again just to print the name of the verdict
        // actually returned.
        EXPECT_EQ(decode(bytes, MQTT_FROM_SERVER, &p), c.result)
            << mqtt_decode_text(decode(bytes, MQTT_FROM_SERVER, &p));
        // The rendering is compared only when a case gives one.
        if (c.text) {
            EXPECT_EQ(mqtt_packet_text(p), c.text);
        }
    }
}

TEST(mqtt_codec, RepeatablePropertiesKeepEveryValueInOrder) {
    // The same bytes as the retained QoS 1 publish above: the property block holds subscription
    // identifier 2 (0b02) and then 3 (0b03), and both must come back in that order.
    std::string bytes = bytes_of("33200003612f62000716080003722f7109000263310b020b0326000161000162"
                                 "7b7d");
    mqtt_packet p;
    ASSERT_EQ(decode(bytes, MQTT_FROM_SERVER, &p), MQTT_DECODE_OK);
    EXPECT_EQ(mqtt_packet_text(p),
              "PUBLISH dup=0 qos=1 retain=1 topic=612f62 packet_id=7 payload=7b7d "
              "props={response_topic=722f71 correlation_data=6331 subscription_id=2 "
              "subscription_id=3 user=61:62}");
}

// A packet arrives in pieces: its end is found only once it is whole, and
// one larger than asked for is refused from its length alone.
TEST(mqtt_codec, FramingWaitsForTheWholePacketAndRefusesALargerOne) {
    // A 13-byte PUBLISH (0b is the 11 bytes after its 2-byte header) followed by a 2-byte
    // PINGRESP.
    std::string bytes = bytes_of("300b0003612f620068656c6c6fd000");
    size_t size = 0;
    // Every prefix of 0 to 12 bytes is short of the first packet, so each must ask for more rather
    // than fail.
    for (size_t n = 0; n < 13; n++)
        EXPECT_EQ(mqtt_frame((const uint8_t *)bytes.data(), n, 0, &size), MQTT_DECODE_MORE) << n;
    // Given both packets, only the first is framed: size is 13 and the PINGRESP stays for the next
    // call. A limit of 0 refuses nothing here.
    EXPECT_EQ(mqtt_frame((const uint8_t *)bytes.data(), bytes.size(), 0, &size), MQTT_DECODE_OK);
    EXPECT_EQ(size, 13u);
    // A limit equal to the packet's size still lets it through.
    EXPECT_EQ(mqtt_frame((const uint8_t *)bytes.data(), bytes.size(), 13, &size), MQTT_DECODE_OK);
    // Only 2 bytes are given, yet the header already says 13 bytes, more than the limit of 12, so
    // it is refused without waiting for the rest.
    EXPECT_EQ(mqtt_frame((const uint8_t *)bytes.data(), 2, 12, &size), MQTT_DECODE_TOO_LARGE);
    // ff ff ff 7f is the largest four-byte remaining length, 268435455, far past 1 << 20, and it
    // is refused from these 5 bytes alone.
    std::string huge = bytes_of("30ffffff7f");
    EXPECT_EQ(mqtt_frame((const uint8_t *)huge.data(), huge.size(), 1 << 20, &size),
              MQTT_DECODE_TOO_LARGE);
}

namespace {

// A CONNECT with every optional part set: user, password, a will with its own properties, and five
// properties of its own.
mqtt_packet connect_packet() {
    mqtt_packet p;
    p.type = MQTT_CONNECT;
    p.client_id = "zqbus/dev";
    p.clean_start = true;
    p.keep_alive_s = 30;
    p.has_user = p.has_password = true;
    p.user = "cam17";
    // The length of 9 keeps the zero byte and the x after it, so the password is carried by length
    // and not cut at the zero.
    p.password = std::string_view("hunter2\0x", 9);
    p.has_will = p.will_retain = true;
    p.will_qos = 1;
    p.will_topic = "zqbus/dev/status";
    p.will_payload = "offline";
    mqtt_set_number(&p.will_props, MQTT_PROP_MESSAGE_EXPIRY, 600);
    mqtt_set_text(&p.will_props, MQTT_PROP_CONTENT_TYPE, "text/plain");
    mqtt_set_number(&p.props, MQTT_PROP_SESSION_EXPIRY, 0);
    mqtt_set_number(&p.props, MQTT_PROP_RECEIVE_MAXIMUM, 64);
    mqtt_set_number(&p.props, MQTT_PROP_MAXIMUM_PACKET_SIZE, 65536);
    mqtt_set_number(&p.props, MQTT_PROP_TOPIC_ALIAS_MAXIMUM, 0);
    mqtt_set_number(&p.props, MQTT_PROP_REQUEST_PROBLEM_INFO, 1);
    return p;
}

} // namespace

// What the client sends reads back, at the other end, as every field it
// was given.
TEST(mqtt_codec, TheClientsPacketsReadBackAsTheirFields) {
    mqtt_packet connect = connect_packet();
    mqtt_packet publish;
    publish.type = MQTT_PUBLISH;
    publish.qos = 1;
    publish.retain = true;
    // The largest packet id a 16-bit field holds.
    publish.packet_id = 65535;
    publish.topic = "zqbus/dev/traffic/PRBE/66/MSG_PLAY_STATUS";
    publish.payload = "{\"data\":\"0f\"}";
    mqtt_set_number(&publish.props, MQTT_PROP_MESSAGE_EXPIRY, 3600);
    mqtt_set_text(&publish.props, MQTT_PROP_RESPONSE_TOPIC, "fleet/answers");
    // Two bytes, the first of them zero, again kept by the view's length.
    mqtt_set_text(&publish.props, MQTT_PROP_CORRELATION_DATA, std::string_view("\0\1", 2));
    mqtt_set_text(&publish.props, MQTT_PROP_CONTENT_TYPE, "application/json");
    mqtt_set_number(&publish.props, MQTT_PROP_PAYLOAD_FORMAT, 1);
    publish.props.user.push_back({"k", "v"});
    mqtt_packet subscribe;
    subscribe.type = MQTT_SUBSCRIBE;
    subscribe.packet_id = 2;
    // Options 0x29 are QoS 1, retain as published, and no retained messages on subscribing; 0x05
    // is QoS 1 with no local.
    subscribe.subscriptions = {{"zqbus/dev/request", 0x29}, {"zqbus/+/status", 0x05}};
    mqtt_packet puback;
    puback.type = MQTT_PUBACK;
    puback.packet_id = 9;
    puback.reason = 0x10;
    mqtt_packet disconnect;
    disconnect.type = MQTT_DISCONNECT;
    disconnect.reason = 0x04;
    mqtt_set_text(&disconnect.props, MQTT_PROP_REASON_STRING, "leaving");
    for (const mqtt_packet &p : {connect, publish, subscribe, puback, disconnect}) {
        // The output starts non-empty, so the prefix check below shows that mqtt_encode() appends
        // and does not replace.
        std::string out = "before";
        ASSERT_EQ(mqtt_encode(p, 0, &out), MQTT_ENCODE_OK) << mqtt_packet_text(p);
        ASSERT_EQ(out.substr(0, 6), "before");
        mqtt_packet back;
        std::string bytes = out.substr(6);
        // Decoded as coming from the client, the side these packets are written by, after the 6
        // prefix bytes are skipped.
        ASSERT_EQ(decode(bytes, MQTT_FROM_CLIENT, &back), MQTT_DECODE_OK)
            << hex_of(bytes) << ": " << mqtt_decode_text(decode(bytes, MQTT_FROM_CLIENT, &back));
        // Equal renderings mean every field given survived the round trip.
        EXPECT_EQ(mqtt_packet_text(back), mqtt_packet_text(p));
    }
}

TEST(mqtt_codec, TheClientsPacketsAreTheseBytes) {
    struct {
        mqtt_packet p;
        const char *hex;
    } cases[4];
    cases[0].p.type = MQTT_PINGREQ;
    cases[0].hex = "c000";
    cases[1].p.type = MQTT_PUBACK;
    cases[1].p.packet_id = 1;
    cases[1].hex = "40020001"; // reason 0 without properties: left out
    cases[2].p.type = MQTT_SUBSCRIBE;
    cases[2].p.packet_id = 1;
    // QoS 1, retain as published, never the retained messages.
    cases[2].p.subscriptions = {{"zqbus/dev/request", 0x29}};
    // 82 is SUBSCRIBE with its required flags; 0x17 = 23 remaining bytes: 2 of packet id, 1 of
    // empty properties, 2 of topic length, 17 of topic, 1 of options.
    cases[2].hex = "821700010000117a716275732f6465762f7265717565737429";
    cases[3].p.type = MQTT_CONNECT;
    cases[3].p.client_id = "c";
    cases[3].p.clean_start = true;
    cases[3].p.keep_alive_s = 30;
    // 0x0e = 14 remaining bytes; 001e is the keep alive of 30, the 00 before 0001 is an empty
    // property block, and 0001 63 is the one-byte client id "c".
    cases[3].hex = "100e00044d5154540502001e00000163";
    for (const auto &c : cases) {
        std::string out;
        ASSERT_EQ(mqtt_encode(c.p, 0, &out), MQTT_ENCODE_OK);
        EXPECT_EQ(hex_of(out), c.hex);
    }
}

// What the broker would refuse is never written, and nothing is left in
// the output of a packet not written.
TEST(mqtt_codec, APacketTheBrokerWouldRefuseIsNotWritten) {
    // 65536 bytes is one more than a two-byte string length can hold, which gives TOO_LONG.
    std::string long_text(65536, 'a');
    struct {
        const char *name;
        std::string topic;
        uint8_t qos;
        uint16_t packet_id;
        uint32_t max_size;
        mqtt_encode_result result;
    } cases[] = {
        {"wildcard", "a/+", 0, 0, 0, MQTT_ENCODE_BAD_TOPIC},
        {"multi-level wildcard", "a/#", 0, 0, 0, MQTT_ENCODE_BAD_TOPIC},
        {"empty topic", "", 0, 0, 0, MQTT_ENCODE_BAD_TOPIC},
        {"not utf-8", "a\xff", 0, 0, 0, MQTT_ENCODE_BAD_UTF8},
        {"u+0000", std::string("a\0b", 3), 0, 0, 0, MQTT_ENCODE_BAD_UTF8},
        {"topic too long", long_text, 0, 0, 0, MQTT_ENCODE_TOO_LONG},
        {"qos 1 without an id", "a", 1, 0, 0, MQTT_ENCODE_BAD_FIELD},
        {"larger than the broker takes", "a", 1, 1, 9, MQTT_ENCODE_TOO_LARGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_packet p;
        p.type = MQTT_PUBLISH;
        p.topic = c.topic;
        p.qos = c.qos;
        p.packet_id = c.packet_id;
        p.payload = "xy";
        // Whatever the verdict, a refused packet must leave the output exactly as it was.
        std::string out = "kept";
        EXPECT_EQ(mqtt_encode(p, c.max_size, &out), c.result);
        EXPECT_EQ(out, "kept");
    }
    // At QoS 0 there is no packet id: 2 + 3 + 1 + 2 makes 8 bytes.
    mqtt_packet p;
    p.type = MQTT_PUBLISH;
    p.topic = "a";
    p.payload = "xy";
    std::string out;
    EXPECT_EQ(mqtt_encode(p, 8, &out), MQTT_ENCODE_OK); // exactly the size allowed
    EXPECT_EQ(out.size(), 8u);
}

// The same code has a different name in each packet type, as 0x00 shows three times; a code with
// no name gives the fallback text.
TEST(mqtt_codec, ReasonCodesAreNamedAsTheTableNamesThem) {
    EXPECT_STREQ(mqtt_reason_name(MQTT_DISCONNECT, 0x8E), "Session taken over");
    EXPECT_STREQ(mqtt_reason_name(MQTT_DISCONNECT, 0x00), "Normal disconnection");
    EXPECT_STREQ(mqtt_reason_name(MQTT_SUBACK, 0x00), "Granted QoS 0");
    EXPECT_STREQ(mqtt_reason_name(MQTT_CONNACK, 0x00), "Success");
    EXPECT_STREQ(mqtt_reason_name(MQTT_CONNACK, 0x86), "Bad User Name or Password");
    EXPECT_STREQ(mqtt_reason_name(MQTT_PUBACK, 0x87), "Not authorized");
    EXPECT_STREQ(mqtt_reason_name(MQTT_DISCONNECT, 0x7F), "an unknown reason code");
}
