// The request's options, checked here before anything is sent, with the
// names of the same vocabulary and the same lines as busprobe's, and the
// JSON text busbridge takes for them. Names are resolved here, so every
// device gets the same ids.
#include "fleet.h"

#include "flat_json.h"
#include "hex.h"
#include "lookup.h"
#include "num32.h"
#include "suggest.h"

#include <stdio.h>
#include <string.h>

// 16384 bytes is the -m limit of 32768 hexadecimal characters, at two characters per byte.
enum { DATA_MAX = 16384 };

static const char *kinds[] = {"send", "post", "broadcast"};
// This stays 0 (send) unless -s, -p or -b is given; the last one given wins.
static int kind; // an index into kinds
static bool have_to, have_msg;
static int to;
static unsigned msg;
// This all-ones mask is kept when -n is absent.
static unsigned mask = 0xFFFFFFFFu;
static unsigned char data[DATA_MAX];
static int data_len;

static int unknown(const char *option, const char *what, const char *typed, const char *meant) {
    if (meant)
        fprintf(stderr, "busfleet: %s: no %s is named '%s'; did you mean %s?\n", option, what,
                typed, meant);
    else
        fprintf(stderr, "busfleet: %s: no %s is named '%s' (busprobe -l lists them)\n", option,
                what, typed);
    return -1;
}

static int set_mask(const char *arg) {
    // An argument with no hexadecimal digit at all, such as "xyz", is refused before strtoul32
    // reads it.
    if (!strpbrk(arg, "0123456789abcdefABCDEF")) {
        fprintf(stderr, "busfleet: -n: '%s' holds no hexadecimal digit\n", arg);
        return -1;
    }
    mask = strtoul32(arg, nullptr, 16);
    return 1;
}

static int set_data(const char *arg) {
    // first_non_hex counts from 0, and the message reports the position counting from 1.
    int bad = first_non_hex(arg);
    if (bad >= 0) {
        fprintf(stderr, "busfleet: -m: character %d of '%s' is not a hexadecimal digit\n", bad + 1,
                arg);
        return -1;
    }
    // A negative length means the payload does not fit in data.
    int len = hex_to_bytes(arg, data, sizeof data);
    if (len < 0) {
        fprintf(stderr,
                "busfleet: -m: %zu hexadecimal characters are more than the payload's limit of "
                "32768 (16384 bytes)\n",
                strlen(arg));
        return -1;
    }
    data_len = len;
    return 1;
}

int request_option(int opt, const char *arg) {
    switch (opt) {
    case 's':
    case 'p':
    case 'b':
        kind = opt == 's' ? 0 : opt == 'p' ? 1 : 2;
        return 1;
    case 't':
        // unknown() says what was wrong, with the closest name if there is one, and returns -1.
        if (module_arg(arg, &to) < 0) return unknown("-t", "module", arg, closest_mod_name(arg));
        have_to = true;
        return 1;
    case 'c':
        if (message_arg(arg, &msg) < 0) return unknown("-c", "message", arg, closest_msg_name(arg));
        have_msg = true;
        return 1;
    case 'n':
        return set_mask(arg);
    case 'm':
        return set_data(arg);
    default:
        return 0;
    }
}

int request_json(std::string *out) {
    if (!have_msg) {
        fprintf(stderr, "busfleet: no message: -c names one, by id or name\n");
        return -1;
    }
    // A broadcast (kind 2) needs no -t, and its JSON has no "to".
    if (!have_to && kind != 2) {
        fprintf(stderr, "busfleet: a %s needs a destination: -t names one, by id or name\n",
                kinds[kind]);
        return -1;
    }
    *out = std::string("{\"kind\":\"") + kinds[kind] + "\"";
    if (kind != 2) *out += std::string(",\"to\":") + std::to_string(to);
    *out += std::string(",\"msg\":") + std::to_string(msg) + ",\"mask\":" + std::to_string(mask);
    // "data" is left out whenever data_len is 0.
    if (data_len) {
        *out += ",\"data\":\"";
        json_hex(out, data, data_len);
        *out += "\"";
    }
    *out += "}";
    return 0;
}
