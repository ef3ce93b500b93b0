// The bridge and busfleet against a broker that sends what no broker
// should, or says why it ends a connection: each says the broker's reason
// code, the rule the broker broke, or what became of the connection, never
// one read as another; the bridge tells the broker why it leaves (its
// DISCONNECT's reason code) and connects again; neither ever stops. The
// broker is fake_broker, byte for byte.
#include "bus.h"
#include "peers.h"
#include "proc_stats.h"

namespace {

const char connack[] = "2003000000";

// What the client sent a broker, as fake_broker says it once the client
// hung up: the "got" line after from in its output, or "" before it came.
std::string got(child *fake, size_t from) {
    size_t at = fake->err.find("got ", from);
    if (at == std::string::npos) return "";
    size_t end = fake->err.find('\n', at);
    return end == std::string::npos ? "" : fake->err.substr(at + 4, end - at - 4);
}

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

} // namespace

class hostile_broker_test : public bus_test {
  protected:
    child *fake = nullptr;
    // busbridge against a fake broker that gives its first connection
    // first, and every later one a CONNACK alone.
    child *bridge_against(const std::string &first) {
        std::string socket = dir + "/fake.sock";
        fake = spawn({program("fake_broker"), socket, first, connack});
        EXPECT_TRUE(wait_err(fake, "listening")) << fake->err;
        return spawn({program("busbridge"), "--unix", socket, "--device", "dev"});
    }
    // Waits until the bridge has connected twice (once again after the
    // first connection ended).
    void wait_connected_again(child *b) {
        for (long long end = now_ms() + 10000;
             count(b->err, "connected to the broker") < 2 && now_ms() < end;)
            wait_err(b, "(never said)", 100); // reads what comes meanwhile
        EXPECT_EQ(count(b->err, "connected to the broker"), 2u) << b->err;
    }
};

// Each case follows the CONNACK. disconnect: the DISCONNECT the bridge
// sends before it hangs up ("" none: the broker ended it).
TEST_F(hostile_broker_test, EachDisconnectIsSaidWithItsRealReasonAndTheBridgeConnectsAgain) {
    const std::string malformed = "lost the broker: it sent a malformed packet (";
    const std::string broke = "lost the broker: it broke the protocol (";
    struct {
        const char *name, *after_connack;
        std::string said;
        const char *disconnect;
    } cases[] = {
        // DISCONNECT with a reason code: the broker's own words.
        {"SessionTakenOver", "e0028e00",
         "the broker disconnected the bridge: Session taken over (reason code 142)", ""},
        {"ServerBusy", "e0028900",
         "the broker disconnected the bridge: Server busy (reason code 137)", ""},
        {"WithAReasonString", "e00a8e081f000568656c6c6f",
         "the broker disconnected the bridge: Session taken over (reason code 142): hello", ""},
        // The broker hangs up: no reason code, the connection's fate.
        {"HungUp", ".", "lost the broker: it hung up", ""},
        // Lengths: a topic past the packet's end, a remaining length of
        // five bytes, one over the bridge's Maximum Packet Size.
        {"TopicPastTheEnd", "32050032610001", malformed + "a field goes past the packet's end)",
         "e00181"},
        {"RemainingLengthOfFiveBytes", "30ffffffff7f",
         malformed + "a variable byte integer is malformed)", "e00181"},
        {"LargerThanAsked", "30ffffff01",
         "lost the broker: it sent a packet larger than the client takes (the packet is larger "
         "than the Maximum Packet Size)",
         "e00195"},
        // Properties: libmosquitto 2.0.11 aborts on the first.
        {"UnknownProperty", "321b00117a716275732f6465762f726571756573740001037f00017b7d",
         malformed + "a property identifier is unknown)", "e00181"},
        {"PropertyOfAnotherPacket", "300b0003612f620321000a6869",
         malformed + "a property is not one of the packet's)", "e00181"},
        {"PropertyTwice", "30110003612f620a0200000001020000000168",
         broke + "a property came twice)", "e00182"},
        {"PropertyPastItsBlock", "300a0003612f620303000561",
         malformed + "a field goes past the packet's end)", "e00181"},
        {"TopicAliasNeverAllowed", "300a0003612f620323000168", broke + "a topic alias)", "e00194"},
        // Topics and QoS.
        {"TopicWithAWildcard", "30060003612b6200",
         malformed + "a topic name is empty or has a wildcard)", "e00181"},
        {"TopicNotUtf8", "3006000361ff6200", malformed + "a string is not valid UTF-8)", "e00181"},
        {"QoS3", "361800117a716275732f6465762f726571756573740001007b7d",
         malformed + "the QoS is malformed)", "e00181"},
        {"QoS2", "341800117a716275732f6465762f726571756573740001007b7d",
         broke + "a PUBLISH of QoS 2, above what was subscribed)", "e00182"},
        // Packet types out of order, or never for a client.
        {"SecondConnack", "2003000000", broke + "an unexpected packet)", "e00182"},
        {"AckOfNothingInFlight", "40021234",
         broke + "an acknowledgement of packet 4660, which is not in flight)", "e00182"},
        {"Pubrec", "50020001", broke + "a packet type a client does not receive)", "e00182"},
        {"ReservedType", "0000", broke + "the packet type is reserved)", "e00182"},
        {"AuthNeverAskedFor", "f000", broke + "an unexpected packet)", "e00182"},
        {"ConnackFlags", "2103000000",
         malformed + "the fixed header's flags are wrong for its type)", "e00181"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child *b = bridge_against(connack + std::string(c.after_connack));
        EXPECT_TRUE(wait_err(b, "busbridge: " + c.said + "; reconnecting\n")) << b->err;
        wait_connected_again(b);
        EXPECT_TRUE(alive(b->pid));
        EXPECT_EQ(b->err.find("Unknown reason"), std::string::npos) << b->err;
        if (std::string(c.after_connack) != ".") { // it hangs up at once, reading nothing
            EXPECT_TRUE(wait_err(fake, "got ")) << fake->err;
        }
        std::string sent = got(fake, 0);
        EXPECT_TRUE(ends_with(sent, c.disconnect)) << sent;
        if (!*c.disconnect) {
            EXPECT_EQ(sent.find("e001"), std::string::npos) << sent;
        }
        stop(b);
        stop(fake);
    }
}

// Before its CONNACK a broker sends nothing else: the bridge says why it
// did not connect, tells the broker, and tries again.
TEST_F(hostile_broker_test, APacketBeforeTheConnackIsAFailureToConnect) {
    child *b = bridge_against("300b0003612f620068656c6c6f");
    EXPECT_TRUE(wait_err(b, "busbridge: cannot reach the broker at " + dir +
                                "/fake.sock: it broke the protocol (a packet before the "
                                "CONNACK); trying again\n"))
        << b->err;
    EXPECT_TRUE(wait_err(b, "connected to the broker", 10000)) << b->err;
    EXPECT_TRUE(wait_err(fake, "got ")) << fake->err;
    EXPECT_TRUE(ends_with(got(fake, 0), "e00182")) << fake->err;
}

TEST_F(hostile_broker_test, BusfleetSaysWhyTheBrokerWentAndNeverStops) {
    struct {
        const char *name, *after_connack, *said;
    } cases[] = {
        {"SessionTakenOver", "e0028e00",
         "it disconnected busfleet: Session taken over (reason code 142)"},
        {"UnknownProperty", "321b00117a716275732f6465762f726571756573740001037f00017b7d",
         "it sent a malformed packet (a property identifier is unknown)"},
        {"QoS3", "361800117a716275732f6465762f726571756573740001007b7d",
         "it sent a malformed packet (the QoS is malformed)"},
        {"HungUp", ".", "it hung up"},
    };
    std::string socket = dir + "/fake.sock";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake = spawn({program("fake_broker"), socket, std::string(connack) + c.after_connack});
        ASSERT_TRUE(wait_err(fake, "listening")) << fake->err;
        run_result r =
            run({program("busfleet"), "--unix", socket, "-D", "cam-1", "-t", "81", "-c", "24008"},
                env(), 10000);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "busfleet: lost the broker at " + socket + ": " + c.said + "\n");
        stop(fake);
    }
}
