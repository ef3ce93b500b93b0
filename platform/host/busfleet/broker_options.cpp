// The broker's options, read as busbridge reads them: --host, --port or
// --unix, --user, and the password from --password-file or
// ZQBUS_MQTT_PASSWORD, never from the command line.
#include "fleet.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Starting at 300 keeps these values clear of any short option's character.
enum { OPT_HOST = 300, OPT_PORT, OPT_UNIX, OPT_USER, OPT_PASSWORD_FILE, OPT_PASSWORD };

// The all-null entry ends the table, as getopt_long requires.
const option broker_long_options[] = {
    {"host", required_argument, nullptr, OPT_HOST},
    {"port", required_argument, nullptr, OPT_PORT},
    {"unix", required_argument, nullptr, OPT_UNIX},
    {"user", required_argument, nullptr, OPT_USER},
    {"password-file", required_argument, nullptr, OPT_PASSWORD_FILE},
    // named, so that it is not taken for --password-file
    {"password", no_argument, nullptr, OPT_PASSWORD},
    {nullptr, 0, nullptr, 0}};

// Host and port default to localhost:1883; the Unix path, user and password stay null until set.
static broker_options settings = {"localhost", 1883, nullptr, nullptr, nullptr};
static const char *password_file;

// Returns 1 when the option is taken, -1 when its value is refused (said), and 0 when the option
// is not a broker option, for the caller to handle.
int broker_option(int opt, const char *arg) {
    switch (opt) {
    case OPT_HOST:
        settings.host = arg;
        return 1;
    case OPT_PORT: {
        char *end;
        // The whole argument must be decimal: "8883" is taken, but "0", "65536" and "80x" are
        // refused.
        long v = strtol(arg, &end, 10);
        if (*end || v <= 0 || v > 65535) {
            fprintf(stderr, "busfleet: --port needs a positive number, not '%s'\n", arg);
            return -1;
        }
        settings.port = (int)v;
        return 1;
    }
    case OPT_UNIX:
        settings.unix_path = arg;
        return 1;
    case OPT_USER:
        settings.user = arg;
        return 1;
    case OPT_PASSWORD_FILE:
        password_file = arg;
        return 1;
    // Always refused, so a password never reaches the command line.
    case OPT_PASSWORD:
        fprintf(stderr, "busfleet: no password on the command line: give --password-file "
                        "or ZQBUS_MQTT_PASSWORD\n");
        return -1;
    default:
        return 0;
    }
}

// The password file's first line, or null (said).
static const char *read_password(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "busfleet: cannot read the password file %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    // Static, so the pointer stays valid after return. An empty file gives "", and only the first
    // 511 characters of the first line are kept.
    static char text[512];
    if (!fgets(text, sizeof text, f)) text[0] = 0;
    fclose(f);
    text[strcspn(text, "\r\n")] = 0;
    return text;
}

// Call once all options are read. The environment gives the user only when --user is absent, and
// --password-file wins over ZQBUS_MQTT_PASSWORD. Only an unreadable file gives -1; with neither
// source, the password stays null.
int broker_options_done(void) {
    if (!settings.user) settings.user = getenv("ZQBUS_MQTT_USER");
    settings.password =
        password_file ? read_password(password_file) : getenv("ZQBUS_MQTT_PASSWORD");
    return password_file && !settings.password ? -1 : 0;
}

const broker_options *broker_settings(void) {
    return &settings;
}

void broker_options_help(void) {
    printf("  --host HOST         the broker's host (default localhost)\n"
           "  --port PORT         the broker's port (default 1883)\n"
           "  --unix PATH         the broker's Unix socket instead\n"
           "  --user NAME         the broker's user name (or ZQBUS_MQTT_USER)\n"
           "  --password-file F   the password, the file's first line (or\n"
           "                      ZQBUS_MQTT_PASSWORD); never on the command line\n");
}
