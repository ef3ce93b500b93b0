// Where the bridge may answer. A request names its own response topic, and
// whoever may publish a request could otherwise make the bridge publish onto
// any topic the broker lets the bridge write: its own status (a fleet then
// sees the device offline), another device's topics. So a response topic
// under zqbus/ is refused unless the operator allows a prefix it is under
// (--response-prefix), and the bridge's own topics are refused always.
#include "bridge.h"

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

static std::vector<std::string> prefixes; // without a '/' at their end

// Whether topic is prefix itself or a topic below it, level by level.
static bool under(const std::string &topic, const std::string &prefix) {
    return topic.compare(0, prefix.size(), prefix) == 0 &&
           (topic.size() == prefix.size() || topic[prefix.size()] == '/');
}

int response_prefix_add(const char *prefix) {
    std::string p = prefix;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (p.empty() || p.find_first_of("+#") != std::string::npos || p[0] == '$') {
        fprintf(stderr,
                "busbridge: --response-prefix needs a topic without wildcards, not beginning "
                "with $\n");
        return -1;
    }
    prefixes.push_back(p);
    return 0;
}

// The bridge's own topics: what it publishes and what it reads.
static bool own_topic(const std::string &topic) {
    std::string own = broker_prefix();
    for (const char *level : {"/status", "/dropped", "/request", "/traffic"})
        if (under(topic, own + level)) return true;
    return false;
}

const char *response_topic_refusal(const char *response) {
    std::string topic = response;
    if (topic.empty()) return "its response topic is empty";
    if (topic.find_first_of("+#") != std::string::npos)
        return "its response topic holds a wildcard";
    if (topic[0] == '$') return "its response topic begins with $";
    if (own_topic(topic)) return "its response topic is one of the bridge's own topics";
    if (!under(topic, "zqbus")) return nullptr;
    for (const std::string &p : prefixes)
        if (under(topic, p)) return nullptr;
    return "its response topic is under zqbus/ and under no --response-prefix";
}
