// The devices a request goes to: those -D names, else those the broker's
// retained zqbus/DEVICE/status says are online (and any status that changes
// while they are gathered: the latest counts).
#include "fleet.h"

#include <algorithm>
#include <map>
#include <stdio.h>
#include <string.h>

static std::vector<std::string> named;
static std::map<std::string, std::string> statuses; // device -> latest status

int devices_add(const char *list) {
    const char *p = list;
    for (;;) {
        const char *comma = strchr(p, ',');
        std::string name(p, comma ? (size_t)(comma - p) : strlen(p));
        if (name.empty() || name.find_first_of("/+#") != std::string::npos) {
            fprintf(stderr, "busfleet: -D: the device '%s' cannot be a topic level\n",
                    name.c_str());
            return -1;
        }
        if (std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
        if (!comma) return 0;
        p = comma + 1;
    }
}

bool devices_named(void) {
    return !named.empty();
}

void devices_status(const char *topic, const char *payload, size_t len) {
    static const char head[] = "zqbus/", tail[] = "/status";
    size_t n = strlen(topic), h = sizeof head - 1, t = sizeof tail - 1;
    if (n <= h + t || strncmp(topic, head, h) != 0 || strcmp(topic + n - t, tail) != 0) return;
    std::string device(topic + h, n - h - t);
    if (device.find('/') != std::string::npos) return;
    statuses[device] = std::string(payload, len);
}

std::vector<std::string> devices_targets(void) {
    if (!named.empty()) return named;
    std::vector<std::string> online;
    for (const auto &s : statuses)
        if (s.second == "online") online.push_back(s.first);
    return online;
}
