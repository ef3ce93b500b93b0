/*
 * Turns long options and environment variables into an mqtt_options and checks them before any
 * connection is made. A program calls mqtt_options_init, then maps each getopt_long value through
 * mqtt_option_name to mqtt_option, then calls mqtt_options_check and mqtt_password_read. Text
 * options are kept as the pointers given, so their strings must outlive the options. Errors are
 * printed to stderr after the program's name and returned as -1.
 */
#include "mqtt_options.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// KEY_READ_MAX bounds how much of the key file is searched for an encryption marker.
enum { PORT = 1883, TLS_PORT = 8883, KEY_READ_MAX = 65536 };

const option mqtt_long_options[] = {{"host", required_argument, nullptr, MQTT_OPTION},
                                    {"port", required_argument, nullptr, MQTT_OPTION + 1},
                                    {"unix", required_argument, nullptr, MQTT_OPTION + 2},
                                    {"user", required_argument, nullptr, MQTT_OPTION + 3},
                                    {"password-file", required_argument, nullptr, MQTT_OPTION + 4},
                                    {"password", no_argument, nullptr, MQTT_OPTION + 5},
                                    {"cafile", required_argument, nullptr, MQTT_OPTION + 6},
                                    {"capath", required_argument, nullptr, MQTT_OPTION + 7},
                                    {"cert", required_argument, nullptr, MQTT_OPTION + 8},
                                    {"key", required_argument, nullptr, MQTT_OPTION + 9},
                                    {nullptr, 0, nullptr, 0}};

// A linear search of the table up to its terminating entry. The name found goes to mqtt_option
// together with its argument.
const char *mqtt_option_name(int opt) {
    for (const option *o = mqtt_long_options; o->name; o++)
        if (o->val == opt) return o->name;
    return nullptr;
}

// Value-initialising sets every pointer to null and the port to 0, which mqtt_options_check later
// replaces with a default.
void mqtt_options_init(mqtt_options *o, const char *program) {
    *o = mqtt_options();
    o->program = program;
    o->host = "localhost";
    // Stays null when the variable is unset. A --user read afterwards overwrites it.
    o->user = getenv("ZQBUS_MQTT_USER");
}

bool mqtt_tls(const mqtt_options *o) {
    // Only a CA turns TLS on. mqtt_options_check refuses a certificate and key given without one.
    return o->cafile || o->capath;
}

std::string mqtt_where(const mqtt_options *o) {
    if (o->unix_path) return o->unix_path;
    // A host containing a colon is bracketed: "::1" with port 1883 gives "[::1]:1883".
    std::string host = strchr(o->host, ':') ? "[" + std::string(o->host) + "]" : o->host;
    return host + ":" + std::to_string(o->port);
}

// The options whose value is text, kept as given, and where each goes.
static const struct {
    const char *name;
    // A pointer to member, so one loop can store any of the text options.
    const char *mqtt_options::*field;
} text_options[] = {
    {"host", &mqtt_options::host},     {"unix", &mqtt_options::unix_path},
    {"user", &mqtt_options::user},     {"password-file", &mqtt_options::password_file},
    {"cafile", &mqtt_options::cafile}, {"capath", &mqtt_options::capath},
    {"cert", &mqtt_options::certfile}, {"key", &mqtt_options::keyfile},
};

int mqtt_option(mqtt_options *o, const char *name, const char *value) {
    for (const auto &t : text_options) {
        if (!strcmp(name, t.name)) {
            // The pointer itself is stored, not a copy, and a repeated option keeps its last
            // value.
            o->*t.field = value;
            return 0;
        }
    }
    if (!strcmp(name, "port")) {
        char *end;
        long v = strtol(value, &end, 10);
        // Refuses an empty value, trailing characters such as "80x", and anything outside 1 to
        // 65535. This lets 0 keep meaning "not given".
        if (*end || !*value || v <= 0 || v > 65535) {
            fprintf(stderr, "%s: --port needs a positive number, not '%s'\n", o->program, value);
            return -1;
        }
        o->port = (int)v;
        return 0;
    }
    if (!strcmp(name, "password")) { // named, so that it is not taken for --password-file
        fprintf(stderr,
                "%s: no password on the command line: give --password-file or "
                "ZQBUS_MQTT_PASSWORD\n",
                o->program);
        return -1;
    }
    fprintf(stderr, "%s: --%s is no option of the broker's\n", o->program, name);
    return -1;
}

// Reads the start of the file (up to size bytes into head, when given): 0,
// or -1 said with the option, the path and the reason. A directory is said
// here rather than by OpenSSL later.
static int readable(const mqtt_options *o, const char *option, const char *path, char *head,
                    size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char byte;
    // Reading a byte, not just opening the file, is what catches a directory: open succeeds on
    // one, but read fails.
    ssize_t n = fd < 0 ? -1 : head ? read(fd, head, size - 1) : read(fd, &byte, 1);
    // errno is saved first because close may change it.
    int err = errno;
    if (fd >= 0) close(fd);
    if (n < 0) {
        fprintf(stderr, "%s: cannot read %s %s: %s\n", o->program, option, path, strerror(err));
        return -1;
    }
    // n is at most size - 1, so the terminator fits. An empty file gives an empty string and is
    // accepted.
    if (head) head[n] = 0;
    return 0;
}

static int readable_dir(const mqtt_options *o, const char *option, const char *path) {
    DIR *d = opendir(path);
    if (!d) {
        fprintf(stderr, "%s: cannot read %s %s: %s\n", o->program, option, path, strerror(errno));
        return -1;
    }
    closedir(d);
    return 0;
}

// The files TLS names, each one read at the start: OpenSSL would find out
// only at the first connection, in its own words. A key
// under a passphrase is refused here, as the bridge has no one to ask.
static int tls_files_readable(const mqtt_options *o) {
    if (o->cafile && readable(o, "--cafile", o->cafile, nullptr, 0) < 0) return -1;
    if (o->capath && readable_dir(o, "--capath", o->capath) < 0) return -1;
    if (o->certfile && readable(o, "--cert", o->certfile, nullptr, 0) < 0) return -1;
    if (!o->keyfile) return 0;
    // Static rather than on the stack because of its 64 KiB size. Only that much of the key is
    // searched.
    static char key[KEY_READ_MAX];
    if (readable(o, "--key", o->keyfile, key, sizeof key) < 0) return -1;
    // PEM marks both its encrypted forms so: "BEGIN ENCRYPTED PRIVATE KEY"
    // (PKCS #8) and "Proc-Type: 4,ENCRYPTED" (the older one).
    bool encrypted = strstr(key, "ENCRYPTED") != nullptr;
    // The key's bytes are wiped as soon as the marker has been looked for.
    memset(key, 0, sizeof key);
    if (encrypted) {
        fprintf(stderr, "%s: --key %s is protected by a passphrase, which is not supported\n",
                o->program, o->keyfile);
        return -1;
    }
    return 0;
}

int mqtt_options_check(mqtt_options *o) {
    // Any TLS file counts here, even one, such as --cert, that does not turn TLS on by itself.
    bool tls_named = o->cafile || o->capath || o->certfile || o->keyfile;
    if (o->unix_path && tls_named) {
        fprintf(stderr,
                "%s: TLS (--cafile, --capath, --cert, --key) is not for a Unix socket (--unix)\n",
                o->program);
        return -1;
    }
    // True when exactly one of the two is given.
    if (!o->certfile != !o->keyfile) {
        fprintf(stderr, "%s: %s without %s: the client certificate needs both\n", o->program,
                o->certfile ? "--cert" : "--key", o->certfile ? "--key" : "--cert");
        return -1;
    }
    if (o->certfile && !mqtt_tls(o)) {
        fprintf(stderr,
                "%s: --cert and --key need --cafile or --capath, to check the broker's "
                "certificate\n",
                o->program);
        return -1;
    }
    // Files are read only after the combinations are checked, so a mistake in those is reported
    // first.
    if (tls_files_readable(o) < 0) return -1;
    // A port that was given stays. Otherwise --cafile or --capath gives 8883, and no TLS gives
    // 1883.
    if (!o->port) o->port = mqtt_tls(o) ? TLS_PORT : PORT;
    return 0;
}

int mqtt_password_read(mqtt_options *o) {
    if (!o->password_file) {
        // Stays null when the variable is unset.
        o->password = getenv("ZQBUS_MQTT_PASSWORD");
    } else {
        FILE *f = fopen(o->password_file, "r");
        // Its path is not repeated: given the password itself by mistake,
        // --password-file would print it.
        if (!f) {
            fprintf(stderr, "%s: cannot read the password file (--password-file): %s\n", o->program,
                    strerror(errno));
            return -1;
        }
        static char text[512];
        // An empty file gives an empty but non-null password, which still needs a user below. At
        // most 511 bytes of the first line are kept.
        if (!fgets(text, sizeof text, f)) text[0] = 0;
        fclose(f);
        // Cut at the first CR or LF, so a CRLF line ending leaves no stray carriage return in the
        // password.
        text[strcspn(text, "\r\n")] = 0;
        // Points into the static buffer, so a second call overwrites the first password.
        o->password = text;
    }
    // This holds for a password from either source, the file or the environment.
    if (o->password && !o->user) {
        fprintf(stderr, "%s: a password needs a user name: give --user or ZQBUS_MQTT_USER\n",
                o->program);
        return -1;
    }
    return 0;
}

void mqtt_options_usage(FILE *out) {
    fputs("  --host HOST         the broker's host (default localhost)\n"
          "  --port PORT         the broker's port (default 1883, with TLS 8883)\n"
          "  --unix PATH         the broker's Unix socket instead\n"
          "  --user NAME         the broker's user name (or ZQBUS_MQTT_USER)\n"
          "  --password-file F   the password, the file's first line (or\n"
          "                      ZQBUS_MQTT_PASSWORD); never on the command line\n"
          "  --cafile FILE       TLS: the CAs (PEM) the broker's certificate must be\n"
          "                      signed by; its name must be HOST\n"
          "  --capath DIR        TLS: a directory of such CAs (openssl rehash)\n"
          "  --cert FILE         TLS: the client's certificate (PEM), with --key\n"
          "  --key FILE          its private key (PEM), without a passphrase: a key\n"
          "                      protected by one is not supported\n",
          out);
}
