// The fixed blocks of the UID, Wi-Fi and update requests.
#include "payloads.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

// Every block starts filled with this value, so a byte the builder fails to write shows up in the
// comparison, and a refused build can be checked to have left all bytes alone.
const unsigned char UNTOUCHED = 0xEE;

// size bytes: text, then zeros.
bytes field(const std::string &text, size_t size) {
    // A text longer than size is cut by the resize; field("home", 128) is four letters then 124
    // zeros.
    bytes b(text.begin(), text.end());
    b.resize(size, 0);
    return b;
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Twenty, twenty-five and thirty-one characters all give the same 22 bytes: characters after the
// twentieth are dropped, and the zeros after the sixteenth and twentieth must be written over
// untouched bytes.
TEST(uid_block, SixteenCharactersZeroFourCharactersZero) {
    const bytes want = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K',
                        'L', 'M', 'N', 'O', 'P', 0,   'Q', 'R', 'S', 'T', 0};
    for (const char *uid :
         {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST0123456789z"}) {
        SCOPED_TRACE(uid);
        bytes block(UID_BLOCK_SIZE, UNTOUCHED);
        build_uid_block(uid, block.data());
        EXPECT_EQ(block, want);
    }
}

struct wifi_case {
    std::string text, ssid, password;
};

// The block is two 128-byte fields; 127 characters is the longest part that still leaves its
// terminating zero, as the last case shows.
TEST(wifi_block, SsidAndPasswordInTwoZeroFilledFields) {
    const std::string s127(127, 's'), p127(127, 'p');
    const wifi_case cases[] = {
        {"home:secret", "home", "secret"},
        {":secret", "", "secret"},
        {"home:", "home", ""},
        {":", "", ""},
        {"a:b:c", "a", "b:c"}, // only the first ':' separates
        {s127 + ":" + p127, s127, p127},
    };
    for (const wifi_case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes block(WIFI_BLOCK_SIZE, UNTOUCHED);
        ASSERT_EQ(build_wifi_block(c.text.c_str(), block.data()), 0);
        EXPECT_EQ(block, cat(field(c.ssid, 128), field(c.password, 128)));
    }
}

// Besides returning -1, a refused text must leave all WIFI_BLOCK_SIZE bytes untouched, so nothing
// may be written before the text is judged.
TEST(wifi_block, RefusesTextWithoutColonOrWithAnOverlongPart) {
    const std::string s128(128, 's'), p128(128, 'p');
    for (const std::string &text :
         {std::string("no colon"), std::string(), s128 + ":pw", "ssid:" + p128}) {
        SCOPED_TRACE(text);
        bytes block(WIFI_BLOCK_SIZE, UNTOUCHED);
        EXPECT_EQ(build_wifi_block(text.c_str(), block.data()), -1);
        EXPECT_EQ(block, bytes(WIFI_BLOCK_SIZE, UNTOUCHED));
    }
}

TEST(update_block, PathZeroFilledToOneHundredTwentyEightBytes) {
    bytes block(UPDATE_BLOCK_SIZE, UNTOUCHED);
    build_update_block("/mnt/sd/update.bin", block.data());
    EXPECT_EQ(block, field("/mnt/sd/update.bin", 128));

    const std::string p127(127, 'u');
    block.assign(UPDATE_BLOCK_SIZE, UNTOUCHED);
    build_update_block(p127.c_str(), block.data());
    EXPECT_EQ(block, field(p127, 128));

    block.assign(UPDATE_BLOCK_SIZE, UNTOUCHED);
    // A 132-character path keeps only its first 127 characters, giving the same block as the
    // 127-character case.
    build_update_block((p127 + "vwxyz").c_str(), block.data()); // the last byte stays 0
    EXPECT_EQ(block, field(p127, 128));
}

} // namespace
