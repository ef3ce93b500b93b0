// Requests from the broker: a flat JSON object naming what to send where.
// Refused unless requests are allowed, and then unless the destination and
// the message are on the allow list; every refusal is answered and logged.
#include "bridge.h"

#include "flat_json.h"
#include "hex.h"
#include "lookup.h"
#include "rpc_names.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

// Stays false until allow_requests(true); while false, request_handle refuses every request before
// reading its text.
static bool taking;
// Filled only by allow_read; while empty no module passes the allow check, so every request is
// refused there.
static std::vector<int> allowed_modules;
static std::vector<unsigned> allowed_messages;

void allow_requests(bool on) {
    taking = on;
}

// Strips spaces, tabs, CR and LF from both ends: "  module 5\n" gives "module 5", and a line of
// only blanks gives "".
static std::string trimmed(const char *s) {
    std::string t(s);
    size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// A module or message as the request gave it, with its name after an id
// that has one (busfleet sends ids): "105 (AUDO)", "PLYM", "66".
static std::string as_given(const std::string &text, const char *name) {
    // The text is kept as it is when it already holds a non-digit, or when name is empty or all
    // digits. So "105" with name AUDO gives "105 (AUDO)", while "PLYM" stays "PLYM".
    const char *digits = "0123456789";
    if (text.find_first_not_of(digits) != std::string::npos ||
        std::string(name).find_first_not_of(digits) == std::string::npos)
        return text;
    return text + " (" + name + ")";
}

// Appends to both lists, so reading two files allows the union. A bad line is said and reading
// goes on, so every bad line is reported; the result is -1 if any line was bad.
int allow_read(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "busbridge: cannot read the allow list %s: %s\n", path, strerror(errno));
        return -1;
    }
    char text[256];
    int n = 0, status = 0;
    while (fgets(text, sizeof text, f)) {
        n++;
        std::string line = trimmed(text);
        if (line.empty() || line[0] == '#') continue;
        // The first word is the kind and the trimmed rest is the name or id; a line with no blank
        // gives an empty name.
        size_t gap = line.find_first_of(" \t");
        std::string kind = line.substr(0, gap);
        std::string what = gap == std::string::npos ? "" : trimmed(line.c_str() + gap);
        int mod;
        unsigned msg;
        if (kind == "module" && module_arg(what.c_str(), &mod) == 0)
            allowed_modules.push_back(mod);
        else if (kind == "message" && message_arg(what.c_str(), &msg) == 0)
            allowed_messages.push_back(msg);
        else {
            fprintf(stderr,
                    "busbridge: %s:%d: '%s' is not 'module' or 'message' and a known name or id\n",
                    path, n, line.c_str());
            status = -1;
        }
    }
    fclose(f);
    return status;
}

// ---- Answers ----

// {"status":status,"reason":reason} into out.
static void answer_failure(char *out, size_t size, int status, const char *reason) {
    // The whole object is built first, then copied: out gets at most size - 1 characters.
    std::string j = "{\"status\":" + std::to_string(status) + ",\"reason\":\"";
    json_escape(&j, reason);
    j += "\"}";
    snprintf(out, size, "%s", j.c_str());
}

// Every refusal is logged on stderr before its answer is written.
void request_refuse(char *out, size_t size, int status, const char *reason) {
    fprintf(stderr, "busbridge: request refused: %s\n", reason);
    answer_failure(out, size, status, reason);
}

// These values follow the order of kinds[] in request_handle and are passed on to bus_request as
// they are.
enum { KIND_SEND = 0, KIND_POST = 1, KIND_BROADCAST = 2 };

void request_handle(const char *text, size_t len, char *out, size_t size) {
    if (!taking) return request_refuse(out, size, 1, "requests are not allowed (--allow-requests)");
    std::vector<json_field> fields;
    if (flat_json_read(text, len, &fields) < 0)
        return request_refuse(out, size, 1, "not a JSON object of strings and numbers");
    const json_field *kind_f = flat_json_find(fields, "kind"), *to_f = flat_json_find(fields, "to"),
                     *msg_f = flat_json_find(fields, "msg"),
                     *mask_f = flat_json_find(fields, "mask"),
                     *data_f = flat_json_find(fields, "data");
    // kind stays -1 when "kind" is missing or is not exactly one of the three words; case matters.
    int kind = -1;
    if (kind_f) {
        static const char *kinds[] = {"send", "post", "broadcast"};
        for (int k = 0; k < 3; k++)
            if (kind_f->text == kinds[k]) kind = k;
    }
    if (kind < 0) return request_refuse(out, size, 1, "\"kind\" is not send, post or broadcast");
    char reason[1024];
    int to = 0;
    // A broadcast needs no "to": to stays 0, so the allow list must hold module 0.
    if (kind != KIND_BROADCAST) {
        if (!to_f || module_arg(to_f->text.c_str(), &to) < 0) {
            snprintf(reason, sizeof reason, "'%s' is neither a module id nor a module name",
                     to_f ? to_f->text.c_str() : "");
            return request_refuse(out, size, 1, reason);
        }
    }
    unsigned msg;
    if (!msg_f || message_arg(msg_f->text.c_str(), &msg) < 0) {
        snprintf(reason, sizeof reason, "'%s' is neither a message id nor a message name",
                 msg_f ? msg_f->text.c_str() : "");
        return request_refuse(out, size, 1, reason);
    }
    // With no "mask", all 32 bits are set. Base 0 takes "0x10" as 16 and "010" as 8. "-1" wraps to
    // 2^64 - 1, which fails the bound and is refused.
    unsigned mask = 0xFFFFFFFFu;
    if (mask_f) {
        char *end;
        errno = 0;
        unsigned long long v = strtoull(mask_f->text.c_str(), &end, 0);
        if (*end || errno || v > 0xFFFFFFFFull || mask_f->text.empty())
            return request_refuse(out, size, 1, "\"mask\" is not a number of 32 bits");
        mask = (unsigned)v;
    }
    std::vector<unsigned char> data;
    if (data_f) {
        // Whole bytes of hex digits only (a decoded \u0000 ends the C string early).
        const std::string &h = data_f->text;
        // "0a1" is refused for its odd length; "0a1B" gives the two bytes 0x0a and 0x1b.
        if (h.size() % 2 || strlen(h.c_str()) != h.size() || first_non_hex(h.c_str()) >= 0)
            return request_refuse(out, size, 1, "\"data\" is not hex bytes");
        data.resize(h.size() / 2);
        hex_to_bytes(h.c_str(), data.data(), data.size());
    }
    // The allow check comes only after parsing, so a malformed request gets its own reason. The
    // module is tested first, so when both fail, only the module is named.
    bool to_ok = false, msg_ok = false;
    for (int m : allowed_modules)
        to_ok = to_ok || m == to;
    for (unsigned m : allowed_messages)
        msg_ok = msg_ok || m == msg;
    if (!to_ok || !msg_ok) {
        std::string what =
            !to_ok ? (kind == KIND_BROADCAST ? "module 0 (a broadcast)"
                                             : "module " + as_given(to_f->text, rpc_mod_name(to)))
                   : "message " + as_given(msg_f->text, rpc_msg_name((int)msg));
        snprintf(reason, sizeof reason, "%s is not on the allow list", what.c_str());
        return request_refuse(out, size, 1, reason);
    }
    // reply_len goes in as the buffer's size and comes back as the reply's length; it is clamped
    // again below before json_hex reads it.
    static unsigned char reply[16384];
    int reply_len = (int)sizeof reply;
    // A failure on the bus answers status 2, which is logged as failed rather than refused;
    // refusals answer status 1.
    if (bus_request(kind, to, msg, mask, data.data(), (int)data.size(), reply, &reply_len, reason,
                    sizeof reason) < 0) {
        fprintf(stderr, "busbridge: request failed: %s\n", reason);
        return answer_failure(out, size, 2, reason);
    }
    std::string j = "{\"status\":0";
    // Only a send carries "reply"; a post or broadcast answers {"status":0}.
    if (kind == KIND_SEND) {
        j += ",\"reply\":\"";
        json_hex(&j, reply, reply_len < (int)sizeof reply ? reply_len : (int)sizeof reply);
        j += "\"";
    }
    j += "}";
    snprintf(out, size, "%s", j.c_str());
}
