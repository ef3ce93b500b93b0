// The bridge against a broker that sends what no broker should, or says
// why it ends a connection: the bridge says the broker's reason code, or
// libmosquitto's error, never one read as the other; and it connects
// again. The broker is fake_broker, byte for byte.
#include "bus.h"
#include "peers.h"
#include "proc_stats.h"

namespace {

const char connack[] = "2003000000";

} // namespace

class hostile_broker_test : public bus_test {
  protected:
    // busbridge against a fake broker that gives its first connection the
    // CONNACK and then first, and every later one a CONNACK alone.
    child *bridge_against(const std::string &first) {
        std::string socket = dir + "/fake.sock";
        child *fake = spawn({program("fake_broker"), socket, connack + first, connack});
        EXPECT_TRUE(wait_err(fake, "listening")) << fake->err;
        return spawn({program("busbridge"), "--unix", socket, "--device", "dev"});
    }
};

TEST_F(hostile_broker_test, EachDisconnectIsSaidWithItsRealReasonAndTheBridgeConnectsAgain) {
    struct {
        const char *name, *after_connack, *said;
    } cases[] = {
        // DISCONNECT with a reason code: the broker's own words.
        {"SessionTakenOver", "e0028e00",
         "the broker disconnected the bridge: Session taken over (reason code 142)"},
        {"ServerBusy", "e0028900",
         "the broker disconnected the bridge: Server busy (reason code 137)"},
        // The broker hangs up: no reason code, the connection's fate.
        {"HungUp", ".", "lost the broker: The connection was lost"},
        // Malformed: a topic's length past the packet's end, QoS 3, a
        // remaining length of five bytes.
        {"TopicPastTheEnd", "3205003261000100",
         "lost the broker: A network protocol error occurred when communicating with the broker"},
        {"QoS3", "361800117a716275732f6465762f726571756573740001007b7d",
         "lost the broker: A network protocol error occurred when communicating with the broker"},
        {"RemainingLengthOfFiveBytes", "30ffffffff7f",
         "lost the broker: A network protocol error occurred when communicating with the broker"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child *b = bridge_against(c.after_connack);
        EXPECT_TRUE(wait_err(b, std::string("busbridge: ") + c.said + "; reconnecting\n"))
            << b->err;
        for (long long end = now_ms() + 10000;
             count(b->err, "connected to the broker") < 2 && now_ms() < end;)
            wait_err(b, "(never said)", 100); // reads what comes meanwhile
        EXPECT_EQ(count(b->err, "connected to the broker"), 2u) << b->err;
        EXPECT_TRUE(alive(b->pid));
        EXPECT_EQ(b->err.find("Unknown reason"), std::string::npos) << b->err;
        stop(b);
    }
}

TEST_F(hostile_broker_test, BusfleetSaysTheBrokersReasonCode) {
#if defined(__SANITIZE_THREAD__)
    // libmosquitto 2.0.11 unlocks a mutex of its own on another thread when the
    // broker disconnects during a subscribe, which ThreadSanitizer reports in
    // busfleet's output.
    GTEST_SKIP() << "libmosquitto's own locking is reported by ThreadSanitizer";
#endif
    std::string socket = dir + "/fake.sock";
    child *fake = spawn({program("fake_broker"), socket, std::string(connack) + "e0028e00"});
    ASSERT_TRUE(wait_err(fake, "listening")) << fake->err;
    run_result r =
        run({program("busfleet"), "--unix", socket, "-D", "cam-1", "-t", "81", "-c", "24008"},
            env(), 10000);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "busfleet: lost the broker at " + socket +
                         ": it disconnected busfleet: Session taken over (reason code 142)\n");
}
