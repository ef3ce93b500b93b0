// Flat JSON objects, what goes through the broker between our programs:
// busbridge's requests and its answers, which busfleet reads. Their values
// are strings, numbers, true, false or null; nothing nests.
#pragma once

#include <stddef.h>
#include <string>
#include <vector>

struct json_field {
    std::string key, text; // text: a string's contents, or a number or literal as written
    bool is_string;
};

// The fields of such an object, in their order: 0, or -1 when text is no
// such object. Read strictly, as JSON writes it: what comes from elsewhere
// may be printed or acted on, so a text that is not JSON must not pass.
int flat_json_read(const char *text, size_t len, std::vector<json_field> *fields);
// The first field named key, or null.
const json_field *flat_json_find(const std::vector<json_field> &fields, const char *key);
// Appends text as the contents of a JSON string.
void json_escape(std::string *out, const std::string &text);
// Appends len bytes as lowercase hexadecimal digits, two a byte.
void json_hex(std::string *out, const unsigned char *data, int len);
