// The devices' answers: one line each on standard output as it comes, in
// words or as a JSON line, and one for each device that gave none.
#include "flat_json.h"
#include "fleet.h"

#include <stdio.h>

struct expected {
    std::string device;
    bool answered, ok;
};

static std::vector<expected> devices;
static size_t answered;
static bool as_json;

void answers_expect(const std::vector<std::string> &names, bool json) {
    for (const std::string &d : names)
        devices.push_back({d, false, false});
    as_json = json;
}

static expected *waiting_for(const std::string &device) {
    for (expected &e : devices)
        if (e.device == device) return e.answered ? nullptr : &e;
    return nullptr;
}

// Text from elsewhere on one line of a terminal: no control characters.
static std::string printable(const std::string &text) {
    std::string s = text;
    for (char &c : s)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return s;
}

static void print(const std::string &line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static void done(expected *e, bool ok, const std::string &line) {
    e->answered = true;
    e->ok = ok;
    answered++;
    print(line);
}

// A line for a device that did not answer status 0 on its own: no answer,
// or one the broker gave instead.
static void done_without_answer(expected *e, const std::string &reason) {
    std::string line;
    if (as_json) {
        line = "{\"device\":\"";
        json_escape(&line, e->device);
        line += "\",\"status\":null,\"reason\":\"";
        json_escape(&line, reason);
        line += "\"}";
    } else {
        line = e->device + ": " + reason;
    }
    done(e, false, line);
}

// {"device":"NAME", and the answer's own fields.
static std::string json_line(const std::string &device, const std::vector<json_field> &fields) {
    std::string line = "{\"device\":\"";
    json_escape(&line, device);
    line += "\"";
    for (const json_field &f : fields) {
        if (f.key == "device") continue; // ours says which device it was
        line += ",\"";
        json_escape(&line, f.key);
        line += "\":";
        if (!f.is_string) {
            line += f.text;
            continue;
        }
        line += "\"";
        json_escape(&line, f.text);
        line += "\"";
    }
    return line + "}";
}

// What the answer says, in words.
static std::string words(const json_field *status, const std::vector<json_field> &fields) {
    const json_field *reply = flat_json_find(fields, "reply"),
                     *reason = flat_json_find(fields, "reason");
    std::string why = reason ? printable(reason->text) : "(no reason given)";
    if (status->text == "0")
        return reply && !reply->text.empty() ? std::string("replied ") + printable(reply->text)
                                             : "delivered";
    if (status->text == "1") return std::string("refused: ") + why;
    if (status->text == "2") return std::string("not delivered: ") + why;
    return std::string("answered status ") + status->text + ": " + why;
}

void answer_take(const std::string &device, const char *text, size_t len) {
    expected *e = waiting_for(device);
    if (!e) return; // not asked in this run, or a duplicate
    std::vector<json_field> fields;
    const json_field *status = nullptr;
    if (flat_json_read(text, len, &fields) == 0) status = flat_json_find(fields, "status");
    bool number = status && !status->is_string && status->text != "null" &&
                  status->text != "true" && status->text != "false";
    if (!number)
        return done_without_answer(e, std::string("an answer that is not busbridge's: ") +
                                          printable(std::string(text, len)));
    bool ok = status->text == "0";
    done(e, ok, as_json ? json_line(device, fields) : device + ": " + words(status, fields));
}

void answer_refused_by_broker(const std::string &device, const char *reason) {
    if (expected *e = waiting_for(device))
        done_without_answer(e, std::string("the broker refused the request: ") + reason);
}

bool answers_all_in(void) {
    return answered == devices.size();
}

int answers_finish(int timeout_ms) {
    for (expected &e : devices)
        if (!e.answered)
            done_without_answer(&e, std::string("no answer within ") + std::to_string(timeout_ms) +
                                        " ms");
    for (const expected &e : devices)
        if (!e.ok) return 2;
    return 0;
}
