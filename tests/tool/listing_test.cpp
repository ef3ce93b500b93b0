// busprobe -l: every module, then every message, in registration order.
#include "tool_bus.h"

#include <set>

namespace {

// The two halves of the listing as printed, and the entries read from each, kept in output order.
struct listing {
    std::string modules_text, messages_text;
    std::vector<std::string> modules, messages; // "NAME:ID"
};

// Splits the output where the first message line starts; reads the entries.
listing read_listing(const std::string &out) {
    listing l;
    // The module half keeps the newline before the first message line; with no message line at
    // all, everything stays empty and the size checks fail.
    size_t at = out.find("\nMSG_");
    if (at == std::string::npos) return l;
    l.modules_text = out.substr(0, at + 1);
    l.messages_text = out.substr(at + 1);

    std::string entry;
    // Tabs and newlines both end a module entry; an empty run, such as the line ending that
    // follows a trailing tab, adds nothing.
    for (char ch : l.modules_text) {
        if (ch == '\t' || ch == '\n') {
            if (!entry.empty()) l.modules.push_back(entry);
            entry.clear();
        } else {
            entry += ch;
        }
    }
    // A message entry is a name, ':' and a number; an entry 46 or more wide
    // runs straight into the next name.
    const std::string &m = l.messages_text;
    size_t i = 0;
    while (i < m.size()) {
        if (m[i] == ' ' || m[i] == '\n') {
            i++;
            continue;
        }
        size_t colon = m.find(':', i);
        if (colon == std::string::npos) break;
        size_t end = colon + 1;
        // An entry ends after the colon, one optional minus sign and the digits, so
        // "MSG_A:12MSG_B:3" reads as "MSG_A:12" and "MSG_B:3".
        if (end < m.size() && m[end] == '-') end++;
        while (end < m.size() && isdigit((unsigned char)m[end]))
            end++;
        l.messages.push_back(m.substr(i, end - i));
        i = end;
    }
    return l;
}

// Returns v.size() when the entry is absent, which callers treat as not found.
size_t index_of(const std::vector<std::string> &v, const std::string &entry) {
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == entry) return i;
    return v.size();
}

// Everything after the first colon, so "PLYM:81" gives "81"; with no colon, npos + 1 wraps to 0
// and the whole entry comes back.
std::string id_of(const std::string &entry) {
    return entry.substr(entry.find(':') + 1);
}

class listing_e2e : public bus_test {
  protected:
    // Each test in this suite checks the same single run, made here before the test body.
    void SetUp() override {
        bus_test::SetUp();
        // No router on this socket: a run that tried to join would say so.
        r = run({program("busprobe"), "-l"}, {"ZQBUS_SOCKET=" + dir + "/no-router.sock"});
        l = read_listing(r.out);
    }
    run_result r;
    listing l;
};

} // namespace

TEST_F(listing_e2e, EndsWithStatusOneWithoutJoining) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
}

TEST_F(listing_e2e, ModulesComeFourToALineBeforeAnyMessage) {
    ASSERT_EQ(l.modules.size(), 69u);
    std::string want;
    for (size_t i = 0; i < l.modules.size(); i++)
        want += l.modules[i] + ((i + 1) % 4 ? "\t" : "\n");
    EXPECT_EQ(l.modules_text, want + "\n");

    EXPECT_EQ(l.modules[0], "INVL:-1");
    EXPECT_EQ(l.modules[1], "BCST:0");
    EXPECT_EQ(l.modules[3], "ROUT:51");
    EXPECT_EQ(l.modules[5], "PRBE:61");
    EXPECT_EQ(l.modules[17], "PLYM:81");
    EXPECT_EQ(l.modules[68], "FILE_MGR:147");
    for (const std::string &e : l.modules)
        EXPECT_NE(e.rfind("MSG_", 0), 0u) << e;
}

TEST_F(listing_e2e, MessagesComeInColumnsFortySixWideFourToALine) {
    ASSERT_EQ(l.messages.size(), 569u);
    std::string want;
    for (size_t i = 0; i < l.messages.size(); i++) {
        want += l.messages[i];
        // Padding only: an entry of 46 characters or more gets no space after it.
        if (l.messages[i].size() < 46) want += std::string(46 - l.messages[i].size(), ' ');
        if ((i + 1) % 4 == 0) want += "\n";
    }
    EXPECT_EQ(l.messages_text, want + "\n");
    // The widest entry fills its column exactly.
    EXPECT_NE(index_of(l.messages, "MSG_CFG_RESTORE_ALL_CONFIG_BY_NEW_AES_KEY:2900"),
              l.messages.size());
}

TEST_F(listing_e2e, MessagesInRegistrationOrderWithRepeats) {
    ASSERT_EQ(l.messages.size(), 569u);
    EXPECT_EQ(l.messages.front(), "MSG_APP_EXEC:1");
    EXPECT_EQ(l.messages[5], "MSG_APP_SETLOG:6");
    EXPECT_EQ(l.messages.back(), "MSG_SYSTEM_LOG_REPORT:50001");

    const std::vector<std::string> runs[] = {
        {"MSG_PTZ_CRUISE_GET:7003", "MSG_GRD_PRESET_GET:7010", "MSG_GRD_PRESET_GET:7010",
         "MSG_GRD_PRESET:7011"},
        {"MSG_SYS_LOG_FILE_DONE:29006", "MSG_BUSPROBE_DEBUG:30001", "MSG_DIAG_BUZZER_START:30001",
         "MSG_DIAG_AUDIO_START:30002"},
        {"MSG_SALE_STAT_NOTIFY:34001", "MSG_CFG_SALE_USER_START_USE:34002",
         "MSG_SALE_RESTORE_NOTIFY:34003", "MSG_CFG_SALE_USER_START_USE:34002"},
        {"MSG_PLAY_AUDIO:24006", "MSG_PLAY_STATUS:24008", "MSG_SYS_RESO:25000"},
        {"MSG_DIAG_TEST_NET_USE_IP:30014", "MSG_DEV_INFO_GET:1003", "MSG_DEV_INFO_NOTIFY:1004"},
    };
    for (const auto &run_of : runs) {
        SCOPED_TRACE(run_of[0]);
        size_t at = index_of(l.messages, run_of[0]);
        // Holds only when the run starts inside the list and fits before its end; a missing first
        // entry gives at == size and fails here.
        ASSERT_LT(at + run_of.size(), l.messages.size() + 1);
        EXPECT_EQ(std::vector<std::string>(l.messages.begin() + at,
                                           l.messages.begin() + at + run_of.size()),
                  run_of);
    }

    // 565 distinct ids: 3708, 7010 and 34002 twice with one name, 30001 with two.
    std::set<std::string> ids;
    std::vector<std::string> repeated;
    for (const std::string &e : l.messages) {
        EXPECT_EQ(e.rfind("MSG_", 0), 0u) << e;
        // A failed insert marks an id already seen, so each repeat is recorded at its later place
        // in the listing.
        if (!ids.insert(id_of(e)).second) repeated.push_back(e);
    }
    // 569 entries less the 4 repeats shown below.
    EXPECT_EQ(ids.size(), 565u);
    EXPECT_EQ(repeated,
              (std::vector<std::string>{"MSG_GRD_PRESET_GET:7010", "MSG_DIAG_BUZZER_START:30001",
                                        "MSG_AUTH_CLIENT_LOGINED_SUCCEED_NOTIFY:3708",
                                        "MSG_CFG_SALE_USER_START_USE:34002"}));
}
