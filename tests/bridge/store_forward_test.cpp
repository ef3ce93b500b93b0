// What waits for a broker that is away: the memory queue bounded in bytes;
// with --spool, lines kept on disk through the outage and the bridge's
// kill, sent again from the last acknowledged one, and the spool at its bound.
#include "bridge_fixture.h"
#include "proc_stats.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdio.h>
#include <sys/stat.h>

namespace {

// One traffic line the subscriber received, as the bridge numbered it.
struct heard_line {
    std::string boot;
    long number = 0;  // "line"
    std::string data; // the payload, in hex
};

// The traffic lines of a subscriber's output ("topic payload"), in order.
std::vector<heard_line> heard(const std::string &out) {
    std::vector<heard_line> found;
    for (const std::string &l : lines(out)) {
        if (l.find("zqbus/dev/traffic/") != 0) continue;
        std::string json = l.substr(l.find('{'));
        heard_line h;
        h.boot = json_field(json, "boot");
        h.number = atol(json_field(json, "line").c_str());
        h.data = json_field(json, "data");
        found.push_back(h);
    }
    return found;
}

std::string file_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// An outage of a minute, shorter where the bridge runs many times slower.
int outage_s() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 20;
#else
    return emulated() ? 20 : 60;
#endif
}

} // namespace

class outage_test : public bridge_test {
  protected:
    // No bound of the broker's own on what waits for a subscriber.
    std::string broker_conf() override { return "max_queued_messages 0\n"; }

    // A QoS 1 subscriber to the traffic writing to a file, line by line.
    child *subscribe_to_file(const std::string &socket, const std::string &path) {
        child_io terminal;
        terminal.terminal = true;
        child *c = start_native({"sh", "-c",
                                 "exec stdbuf -oL mosquitto_sub --unix '" + socket +
                                     "' -V 5 -q 1 -d -t 'zqbus/dev/#' -v > '" + path + "'"});
        clients.push_back(c);
        for (long long end = now_ms() + 10000; now_ms() < end; usleep(20000))
            if (file_text(path).find("SUBACK") != std::string::npos) return c;
        ADD_FAILURE() << "the subscriber did not subscribe: " << c->err;
        return c;
    }

    // Waits until the file holds needle: its text then, or "" after timeout_ms.
    std::string wait_file(const std::string &path, const std::string &needle, int timeout_ms) {
        for (long long end = now_ms() + timeout_ms; now_ms() < end; usleep(100000)) {
            std::string text = file_text(path);
            if (text.find(needle) != std::string::npos) return text;
        }
        return "";
    }

    // The broker again, the bridge kept off it until a subscriber is on: it
    // listens first at another path, renamed to the one the bridge knows.
    child *broker_back(const std::string &out) {
        std::string aside = mq + ".new";
        std::string conf = file_text(dir + "/mosquitto.conf");
        conf.replace(conf.find(mq), mq.size(), aside);
        std::ofstream(dir + "/mosquitto-aside.conf") << conf;
        broker = start_native({mosquitto, "-c", dir + "/mosquitto-aside.conf"});
        struct stat st;
        for (long long end = now_ms() + 5000; now_ms() < end && stat(aside.c_str(), &st) != 0;)
            usleep(10000);
        child *sub = subscribe_to_file(aside, out);
        EXPECT_EQ(rename(aside.c_str(), mq.c_str()), 0);
        return sub;
    }

    child *spooling_bridge(const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {
            program("busbridge"), "--unix", mq, "--device", "dev", "--spool", dir + "/spool"};
        args.insert(args.end(), more.begin(), more.end());
        child *b = spawn(args);
        EXPECT_TRUE(wait_err(b, "joined the bus", 10000)) << b->err;
        return b;
    }
};

// The bridge's count of a line in what was heard.
static std::map<std::pair<std::string, long>, int> counts(const std::vector<heard_line> &h) {
    std::map<std::pair<std::string, long>, int> c;
    for (const heard_line &l : h)
        c[{l.boot, l.number}]++;
    return c;
}

TEST_F(outage_test, AnOutageAndAKillLoseNothingAndRepeatOnlyWhatWasNotAcknowledged) {
    const int outage = outage_s();
    std::string before = dir + "/before.sub", after = dir + "/after.sub";
    child *sub = subscribe_to_file(mq, before);
    child *first = spooling_bridge();
    ASSERT_TRUE(wait_err(first, "connected to the broker")) << first->err;
    const long rate = 1000, count = rate * (outage + 8);
    child *load =
        spawn({program("paced_posts"), "66", std::to_string(rate), std::to_string(count)});
    ASSERT_NE(wait_file(before, "\"line\":2000}", 20000), "") << first->err;

    // The broker stops reading, with lines on their way to it, and is
    // killed: what it had not read is lost with it, what it had read the
    // subscriber has (the broker passes a line on before it acknowledges it).
    kill(broker->pid, SIGSTOP);
    usleep(300000);
    kill(broker->pid, SIGKILL);
    stop_broker();
    stop(sub);
    std::vector<heard_line> heard_before = heard(file_text(before));
    ASSERT_FALSE(heard_before.empty());
    const std::string boot = heard_before[0].boot;

    // Killed halfway through the outage, and started again on its spool.
    sleep((unsigned)outage / 2);
    kill(first->pid, SIGKILL);
    child *second = spooling_bridge();
    ASSERT_TRUE(wait_err(second, "lines for the broker", 10000)) << second->err;
    std::string said = second->err.substr(second->err.find("holds "));
    long kept = 0, from = 0;
    char said_boot[17] = "";
    ASSERT_EQ(sscanf(said.c_str(), "holds %ld lines for the broker, from line %ld of boot %16s",
                     &kept, &from, said_boot),
              3)
        << said;
    EXPECT_EQ(said_boot, boot);
    sleep((unsigned)(outage - outage / 2));

    child *sub_after = broker_back(after);
    ASSERT_TRUE(wait_exit(load, (outage + 60) * 1000)) << load->err;
    std::string text = wait_file(after, "\"data\":\"ffffffff\"", 60000);
    ASSERT_NE(text, "") << second->err;
    stop(sub_after);
    std::vector<heard_line> all = heard_before, later = heard(file_text(after));
    all.insert(all.end(), later.begin(), later.end());

    // Every line the first bridge numbered arrived, at least once; those the
    // broker acknowledged before the outage once, those from the first the
    // spool kept on once more each if they had come before, and none beyond.
    auto before_counts = counts(heard_before), all_counts = counts(all);
    long last_first = from + kept - 1;
    ASSERT_GT(last_first, heard_before.back().number) << "lines were spooled during the outage";
    for (long n = 1; n <= last_first; n++) {
        int seen_before = before_counts[std::make_pair(boot, n)];
        int expect = n < from ? 1 : seen_before + 1;
        ASSERT_EQ(seen_before, n < from ? 1 : seen_before) << "line " << n << " of " << boot;
        ASSERT_EQ(all_counts[std::make_pair(boot, n)], expect) << "line " << n << " of " << boot;
    }
    EXPECT_EQ(all_counts.count(std::make_pair(boot, last_first + 1)), 0u);
    // Nothing the broker did not pass on was taken as acknowledged.
    EXPECT_LE(from, heard_before.back().number + 1);
    // And what it acknowledged was recorded while the bridge waited for it
    // (the group commit runs through an outage): the restart sends again no
    // more than the bridge had in flight.
    const long in_flight_max = 64; // the bridge's window
    EXPECT_GE(from, heard_before.back().number - in_flight_max + 1);
    // The second bridge's, each once, to the last post.
    std::string second_boot = later.back().boot;
    EXPECT_NE(second_boot, boot);
    for (long n = 1; n <= later.back().number; n++)
        ASSERT_EQ(all_counts[std::make_pair(second_boot, n)], 1)
            << "line " << n << " of " << second_boot;
    // In order: each line that arrives for the first time comes after the
    // one before it, the posts' numbers rising with them.
    std::set<std::pair<std::string, long>> seen;
    long last_post = 0;
    std::pair<std::string, long> last_line = {"", 0};
    for (const heard_line &h : all) {
        if (!seen.insert({h.boot, h.number}).second) continue;
        if (h.boot == last_line.first) {
            EXPECT_EQ(h.number, last_line.second + 1);
        }
        last_line = {h.boot, h.number};
        long post = strtol(h.data.c_str(), nullptr, 16);
        if (h.data == "ffffffff") break;
        EXPECT_GT(post, last_post) << "line " << h.number << " of " << h.boot;
        last_post = post;
    }
}

// The broker lost with lines in flight and back, the bridge kept running:
// the spool sends again what the lost connection left unacknowledged, so
// every line arrives and none is counted dropped; the memory queue lets
// those lines go, so every line missing is counted.
TEST_F(outage_test, LinesInFlightAtADropAreSentAgainOrCounted) {
    struct {
        bool spooled;
    } cases[] = {{true}, {false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spooled ? "--spool" : "memory queue");
        if (!broker) broker_back(dir + "/ignored.sub");
        std::string before = dir + "/in-flight-before.sub", after = dir + "/in-flight-after.sub";
        child *sub = subscribe_to_file(mq, before);
        child *b = c.spooled ? spooling_bridge({"--spool-max", "8"}) : bridge({});
        ASSERT_TRUE(wait_err(b, "connected to the broker")) << b->err;
        child *load = spawn({program("paced_posts"), "66", "1000", "4000"});
        ASSERT_NE(wait_file(before, "\"line\":1000}", 20000), "") << b->err;
        // Lines on their way when the broker stops reading and dies.
        kill(broker->pid, SIGSTOP);
        usleep(300000);
        kill(broker->pid, SIGKILL);
        stop_broker();
        stop(sub);
        ASSERT_TRUE(wait_err(b, "lost the broker")) << b->err;
        child *sub_after = broker_back(after);
        ASSERT_TRUE(wait_exit(load, 60000)) << load->err;
        std::string text = wait_file(after, "\"data\":\"ffffffff\"", 30000);
        ASSERT_NE(text, "") << b->err;
        stop(sub_after);
        stop(b);

        std::vector<heard_line> all = heard(file_text(before)), later = heard(text);
        all.insert(all.end(), later.begin(), later.end());
        auto n_heard = counts(all);
        const std::string boot = all.front().boot;
        long missing = 0;
        for (long n = 1; n <= later.back().number; n++)
            missing += n_heard[{boot, n}] == 0;
        size_t at = text.find("zqbus/dev/dropped {");
        long dropped = at == std::string::npos
                           ? 0
                           : atol(json_field(text.substr(text.find('{', at)), "dropped").c_str());
        if (c.spooled) {
            EXPECT_EQ(missing, 0);
            EXPECT_EQ(dropped, 0) << b->err;
        } else {
            EXPECT_LE(missing, dropped) << b->err;
        }
        stop_broker();
        remove(before.c_str());
        remove(after.c_str());
    }
}

TEST_F(outage_test, ASpoolAtItsBoundDropsTheOldestAndSaysHowMany) {
    child *b = spooling_bridge({"--spool-max", "1"});
    ASSERT_TRUE(wait_err(b, "connected to the broker")) << b->err;
    stop_broker();
    ASSERT_TRUE(wait_err(b, "lost the broker")) << b->err;
    // Lines of some 330 bytes: a spool of 1 MiB holds about 3,200.
    const long posts = 8000;
    child *load = spawn_testmod({"92", "flood", "66", "16", std::to_string(posts)});
    ASSERT_TRUE(wait_exit(load, 60000));
    ASSERT_EQ(load->out, "flood posted " + std::to_string(posts) + "\n") << load->err;
    std::string after = dir + "/after.sub";
    broker_back(after);
    std::string text = wait_file(after, "\"line\":" + std::to_string(posts) + "}", 60000);
    ASSERT_NE(text, "") << b->err;
    text = wait_file(after, "zqbus/dev/dropped ", 10000);
    ASSERT_NE(text, "");
    std::string dropped_line = text.substr(text.find("zqbus/dev/dropped "));
    dropped_line = dropped_line.substr(0, dropped_line.find('\n'));
    long dropped = atol(json_field(dropped_line.substr(dropped_line.find('{')), "dropped").c_str());
    std::vector<heard_line> h = heard(text);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(json_field(dropped_line.substr(dropped_line.find('{')), "boot"), h[0].boot);
    // The oldest went, counted: the rest came, each once, in order.
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, posts);
    ASSERT_EQ((long)h.size(), posts - dropped) << dropped_line;
    for (size_t i = 0; i < h.size(); i++)
        ASSERT_EQ(h[i].number, dropped + 1 + (long)i);
}

TEST_F(outage_test, TheMemoryQueueKeepsTheNewestLinesThatFitItsBytes) {
    child *b = bridge({"--queue-max", "1"});
    stop_broker();
    ASSERT_TRUE(wait_err(b, "lost the broker")) << b->err;
    // Lines of some 200,350 bytes (the payload in hex, the JSON and the
    // topic): five fit in 1 MiB, six do not.
    child *load = spawn_testmod({"92", "flood", "66", "100000", "20"});
    ASSERT_TRUE(wait_exit(load, 60000));
    ASSERT_EQ(load->out, "flood posted 20\n") << load->err;
    std::string after = dir + "/after.sub";
    broker_back(after);
    std::string text = wait_file(after, "\"line\":20}", 30000);
    ASSERT_NE(text, "") << b->err;
    text = wait_file(after, "zqbus/dev/dropped ", 10000);
    EXPECT_NE(text.find("zqbus/dev/dropped {\"dropped\":15,"), std::string::npos) << b->err;
    std::vector<long> numbers;
    for (const heard_line &h : heard(text))
        numbers.push_back(h.number);
    EXPECT_EQ(numbers, (std::vector<long>{16, 17, 18, 19, 20}));
}

TEST_F(outage_test, LargeLinesForABrokerAwayTakeNoMoreMemoryThanTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "a sanitizer keeps freed memory for a while: its peak says nothing of the bound";
#endif
    if (emulated()) GTEST_SKIP() << "the figures are the emulator's";
    child *b = bridge({});
    stop_broker();
    ASSERT_TRUE(wait_err(b, "lost the broker")) << b->err;
    // 100 lines of 2 MB: 200 MB if they all waited, the default 8 MiB bound
    // and the bus's inbox (8 MiB) else.
    child *load = spawn_testmod({"92", "flood", "66", "1000000", "100"});
    ASSERT_TRUE(wait_exit(load, 120000));
    ASSERT_EQ(load->out, "flood posted 100\n") << load->err;
    EXPECT_TRUE(wait_err(b, "(never said)", 500) || true); // the last lines taken
    long peak_kib = status_kib(b->pid, "VmHWM");
    ASSERT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 64 * 1024) << "peak resident set, KiB";
}
