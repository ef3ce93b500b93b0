// Writes the seed inputs of every fuzz target: DIR/<target>/<seed>.
// fuzz/corpus is this program's output (scripts/fuzz.sh checks that it is
// up to date).
//
//     build/fuzz/bin/fuzz_seeds fuzz/corpus
#include "bus_frame.h"
#include "tz.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The DIR named on the command line; each seed goes to root/target/name.
std::string root;
// Set by any directory or file that could not be made. Writing goes on, so the other seeds are
// still written, and main then returns 1.
bool failed;

// A directory that already exists (EEXIST) counts as made, so seed() can call this again for each
// seed of the same target. Any other error prints the path and marks the run failed.
void make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) {
        perror(path.c_str());
        failed = true;
    }
}

// Writes one seed file in binary mode, replacing any earlier file. A failed open, a short write or
// a failed close each marks the run failed.
void seed(const char *target, const char *name, const bytes &b) {
    std::string dir = root + "/" + target;
    make_dir(dir);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
        perror(path.c_str());
        failed = true;
    }
}

void append(bytes &b, const void *p, size_t n) {
    b.insert(b.end(), (const unsigned char *)p, (const unsigned char *)p + n);
}

void append(bytes &b, const std::string &s) {
    append(b, s.data(), s.size());
}

// Bytes that look random and are the same every time.
bytes pattern(size_t n, uint32_t x) {
    bytes b(n);
    for (auto &c : b) {
        x = x * 1664525u + 1013904223u;
        c = (unsigned char)(x >> 24);
    }
    return b;
}

// Appends a header and then its payload, with len taken from the payload's size. Every frame gets
// message 24008 and an all-ones mask; fields not set here are zero from the initializer.
void frame(bytes &b, bus_frame_type type, int32_t from, int32_t to, uint32_t seq,
           const std::string &payload = "", uint16_t flags = 0, int32_t status = 0) {
    bus_frame f = {};
    f.type = type;
    f.flags = flags;
    f.len = (uint32_t)payload.size();
    f.from = from;
    f.to = to;
    f.msg = 24008;
    f.mask = 0xFFFFFFFFu;
    f.seq = seq;
    f.status = status;
    append(b, &f, sizeof f);
    append(b, payload);
}

// A header that claims more payload than a frame may have.
void huge_frame(bytes &b, bus_frame_type type) {
    // The 4 bytes that follow are far fewer than the length claimed, so a reader must turn the
    // frame away on its header alone.
    bus_frame f = {};
    f.type = type;
    f.len = 0xFFFFFFF0u;
    f.from = 81;
    f.to = 70;
    append(b, &f, sizeof f);
    append(b, "abcd");
}

// What a module sends the router.
void router_seeds() {
    const char *t = "fuzz_router_frames";
    bytes b;
    frame(b, BUS_HELLO, 70, 51, 0);
    // Kept so that each later seed starts from the hello alone.
    bytes hello = b;
    frame(b, BUS_POST, 70, 70, 1, "\x0a\x0b");
    frame(b, BUS_SEND, 70, 70, 2, "send");
    frame(b, BUS_BROADCAST, 70, 0, 3, "all");
    frame(b, BUS_ACK, 70, 70, 2);
    seed(t, "hello_post_send_broadcast_ack", b);

    b = hello;
    frame(b, BUS_POST, 70, 70, 1, std::string(2000, 'x'));
    frame(b, BUS_SEND, 70, 82, 2, "nobody");
    seed(t, "large_post_and_send_to_nobody", b);

    b = hello;
    bytes post;
    frame(post, BUS_POST, 70, 70, 1, "cut");
    // 20 bytes is less than a whole header (32 bytes, as the module target's hello shows), so the
    // stream ends inside the header.
    append(b, post.data(), 20);
    seed(t, "truncated", b);

    b = hello;
    huge_frame(b, BUS_POST);
    seed(t, "huge_len", b);

    // A large frame announced, and only its start sent.
    b = hello;
    bytes large;
    frame(large, BUS_POST, 70, 70, 1, std::string(512 * 1024, 'z'));
    // The frame is over 64 KiB, so fuzz_router_frames lets the router hold room for all of it once
    // its header has arrived. Only 3000 bytes of it follow.
    append(b, large.data(), 3000);
    seed(t, "slow_large_frame", b);

    b = hello;
    frame(b, BUS_SEND, 70, 70, 1, "due", BUS_F_DEADLINE, 12345);
    frame(b, BUS_POST, 70, 70, 2, "due", BUS_F_DEADLINE, -1);
    seed(t, "deadlines", b);

    b.clear();
    frame(b, BUS_HELLO, 0, 51, 0, "", BUS_F_MONITOR);
    frame(b, BUS_POST, 70, 70, 1, "monitors only listen");
    seed(t, "monitor_posts", b);

    b.clear();
    frame(b, BUS_HELLO, 51, 51, 0);
    frame(b, BUS_POST, 51, 70, 1, "after a refusal");
    seed(t, "refused_id", b);

    b.clear();
    append(b, "GET / HTTP/1.0\r\n\r\nnot a frame at all, and longer than a header");
    seed(t, "garbage", b);
}

// What the router sends a module that asked to join as 70.
void module_seeds() {
    const char *t = "fuzz_module_frames";
    bytes b;
    frame(b, BUS_WELCOME, 51, 70, 0);
    bytes welcome = b;
    seed(t, "welcome", b);

    // b still holds the welcome, so this seed is the welcome followed by a verdict.
    frame(b, BUS_VERDICT, 51, 70, 1, "", 0, BUS_DELIVERED);
    seed(t, "welcome_verdict", b);

    b = welcome;
    frame(b, BUS_POST, 81, 70, 7, "\x0a\x0b\x0c");
    frame(b, BUS_SEND, 81, 70, 8, "acknowledge me");
    frame(b, BUS_BROADCAST, 81, 0, 9, "");
    frame(b, BUS_ACK, 81, 70, 1);
    seed(t, "welcome_messages", b);

    // More sends than the module's smallest send buffer has room to acknowledge.
    b = welcome;
    // fuzz_module_frames gives the module the smallest send buffer there is, so acknowledging 64
    // sends in one turn runs out of room and the write must fail.
    for (uint32_t seq = 1; seq <= 64; seq++)
        frame(b, BUS_SEND, 81, 70, seq, "ack");
    seed(t, "welcome_many_sends", b);

    b.clear();
    // A refusal with no welcome before it, carrying status -1.
    frame(b, BUS_REFUSE, 51, 70, 0, "module 70 is already on the bus", 0, -1);
    seed(t, "refuse", b);

    b = welcome;
    huge_frame(b, BUS_POST);
    seed(t, "welcome_corrupt", b);
}

// Input layout: an 8-byte start value, a 2-byte split and a misalign byte, then the data. The
// integers are copied in host byte order.
void crc_seed(const char *name, uint64_t start, uint16_t split, uint8_t misalign, const bytes &d) {
    bytes b;
    append(b, &start, 8);
    append(b, &split, 2);
    b.push_back(misalign);
    append(b, d.data(), d.size());
    seed("fuzz_crc", name, b);
}

void crc_seeds() {
    // "123456789" is the usual CRC check string.
    crc_seed("check", 0xFFFFFFFFu, 4, 0, bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    crc_seed("empty", 0, 0, 0, bytes{});
    crc_seed("high_bits_unaligned", 0xDEADBEEF12345678u, 100, 3, pattern(200, 1));
    crc_seed("long", 0xFFFFFFFFu, 1000, 7, pattern(4096, 2));
}

// Input layout: a 2-byte split, then the data.
void md5_seed(const char *name, uint16_t split, const bytes &d) {
    bytes b;
    append(b, &split, 2);
    append(b, d.data(), d.size());
    seed("fuzz_md5", name, b);
}

void md5_seeds() {
    md5_seed("empty", 0, bytes{});
    md5_seed("abc", 1, bytes{'a', 'b', 'c'});
    std::string md = "message digest";
    md5_seed("message_digest", 7, bytes(md.begin(), md.end()));
    // These lengths straddle MD5's 64-byte block: 55 bytes still fit the padding and length in one
    // block, while 56 need a second. The split lies mid-message, for example 27 for 55.
    for (size_t n : {55, 56, 63, 64, 65}) {
        std::string name = "a_" + std::to_string(n);
        md5_seed(name.c_str(), (uint16_t)(n / 2), bytes(n, 'a'));
    }
    bytes zero_inside = pattern(1000, 3);
    // A zero byte inside the data, so that code treating it as a C string would stop early.
    zero_inside[300] = 0;
    md5_seed("zero_inside", 500, zero_inside);
}

// Fields in the order fuzz_tz reads them after its flags byte: offset, rule, then the local
// record.
struct tz_case {
    uint8_t flags;
    int32_t offset;
    dst_rule_t rule;
    int32_t local[9]; // year, month, day, hour, minute, second, isdst, wday, yday
};

void tz_seed(const char *name, const tz_case &c) {
    bytes b;
    b.push_back(c.flags);
    append(b, &c.offset, 4);
    append(b, &c.rule, sizeof c.rule);
    append(b, c.local, sizeof c.local);
    seed("fuzz_tz", name, b);
}

void tz_seeds() {
    // Offsets are seconds west of Greenwich, so the -3600 used below is one hour east. With flags
    // 0 every value goes in as written.
    const dst_rule_t europe = {1, 1, {3, 5, 0, 2, 0, 0}, {10, 5, 0, 3, 0, 0}};
    const dst_rule_t south = {1, 1, {10, 1, 0, 2, 0, 0}, {4, 1, 0, 3, 0, 0}};
    const dst_rule_t off = {0, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
    // Start and end now share month, week and weekday, which fuzz_tz's expected_tz treats as a
    // zone with no summer part.
    dst_rule_t same_day = europe;
    same_day.end.month = 3;
    tz_seed("europe_summer", {0, -3600, europe, {2024, 7, 1, 12, 0, 0, 0}});
    tz_seed("europe_winter", {0, -3600, europe, {2024, 1, 15, 12, 0, 0, 1}});
    tz_seed("europe_start", {0, -3600, europe, {2024, 3, 31, 2, 0, 0, 0}});
    tz_seed("south_new_year", {0, -36000, south, {2024, 1, 1, 0, 0, 0, 0}});
    tz_seed("no_rule", {0, 19800, off, {2037, 12, 31, 23, 59, 59, 0}});
    tz_seed("same_day_rule", {0, -3600, same_day, {1971, 1, 1, 0, 0, 0, 0}});
    // Flags 0 leave these boundary values unclamped.
    tz_seed("extremes",
            {0,
             INT32_MIN,
             {1, INT32_MAX, {INT32_MIN, -1, 7, 24, 60, 60}, {INT32_MAX, 6, -1, -1, -1, -1}},
             {INT32_MAX, INT32_MIN, 0, 99, -5, 61, 2, INT32_MIN, INT32_MAX}});
    // 0x0f sets bits 0 to 2, so fuzz_tz brings each field into range by remainder. It also sets
    // bit 3, so no rule is passed to zq_tz_set.
    tz_seed("into_range", {0x0f,
                           123456789,
                           {7, -8, {-9, 10, 11, -12, 13, 14}, {15, 16, 17, 18, 19, 20}},
                           {-21, 22, -23, 24, 25, -26, 1, 7, -1}});
}

void flat_json_seed(const char *name, const std::string &text) {
    seed("fuzz_flat_json", name, bytes(text.begin(), text.end()));
}

// Requests as busfleet and mosquitto_rr send them, and answers as busbridge gives them.
void flat_json_seeds() {
    flat_json_seed("request_send",
                   R"({"kind":"send","to":"PLYM","msg":"MSG_PLAY_STATUS","mask":1,"data":"0a0b"})");
    flat_json_seed("request_numbers", R"({"kind":"post","to":81,"msg":24008,"mask":4294967295})");
    flat_json_seed("escapes", R"({"to":"PL\u0059M","s":"\ud83d\ude00 \" \\ \/ \b\f\n\r\t"})");
    flat_json_seed("answer_reply", R"({"status":0,"reply":"0102"})");
    flat_json_seed("answer_refused",
                   R"({"status":1,"reason":"module LINK is not on the allow list"})");
    flat_json_seed("literals", R"( { "a" : true , "b" : false , "c" : null , "d" : -1.5e3 } )");
    flat_json_seed("empty", "{}");
}

void mqtt_seed(const char *name, const char *hex) {
    bytes b;
    // Bytes are read two hex digits at a time; a last lone digit is dropped.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back((uint8_t)strtol(std::string(hex + i, 2).c_str(), nullptr, 16));
    seed("fuzz_mqtt_codec", name, b);
}

// A broker's packets as the bridge meets them, and the client's own.
void mqtt_seeds() {
    mqtt_seed("connack_limits", "201001000d21000a27000010001f00026f6b");
    mqtt_seed("publish_request", "33200003612f62000716080003722f7109000263310b020b0326000161000162"
                                 "7b7d");
    mqtt_seed("puback_refused", "4008000187041f00016e");
    mqtt_seed("suback", "900400010001");
    mqtt_seed("disconnect", "e0028e00");
    mqtt_seed("connect", "100e00044d5154540502001e00000163");
    mqtt_seed("subscribe", "821700010000117a716275732f6465762f7265717565737429");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 1;
    }
    root = argv[1];
    // Only root itself is made, not its parents. It has to exist before seed() can make the target
    // directories inside it.
    make_dir(root);
    router_seeds();
    module_seeds();
    flat_json_seeds();
    mqtt_seeds();
    crc_seeds();
    md5_seeds();
    tz_seeds();
    return failed ? 1 : 0;
}
