// The strict reader of the flat JSON objects that come through the broker
// (a bridge's requests, its answers to busfleet), with any bytes.
//
// What it takes must survive being written again: every field, its key and
// its text escaped with json_escape into a new object, must read back as the
// same fields. So nothing it accepts is something it would misread, and
// what it gives the programs is what the sender meant.
#include "flat_json.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

[[noreturn]] void finding(const char *what, const std::string &text) {
    fprintf(stderr, "fuzz_flat_json: %s: %s\n", what, text.c_str());
    abort();
}

std::string written(const std::vector<json_field> &fields) {
    std::string out = "{";
    for (const json_field &f : fields) {
        if (out.size() > 1) out += ",";
        out += "\"";
        json_escape(&out, f.key);
        out += "\":";
        if (f.is_string) {
            out += "\"";
            json_escape(&out, f.text);
            out += "\"";
        } else {
            out += f.text;
        }
    }
    return out + "}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<json_field> fields;
    if (flat_json_read((const char *)data, size, &fields) < 0) return 0;
    std::string again = written(fields);
    std::vector<json_field> back;
    if (flat_json_read(again.data(), again.size(), &back) < 0)
        finding("what it took does not read again", again);
    if (back.size() != fields.size()) finding("a field came and went", again);
    for (size_t i = 0; i < back.size(); i++)
        if (back[i].key != fields[i].key || back[i].text != fields[i].text ||
            back[i].is_string != fields[i].is_string)
            finding("a field reads otherwise", again);
    return 0;
}
