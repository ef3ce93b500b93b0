// How a program of ours reaches an MQTT broker: where it is, who we are and
// TLS, read from long options and the environment, for a session
// (mqtt_session.h). Shared by the programs that speak to a broker.
#pragma once

#include <stdio.h>
#include <string>

struct option;

struct mqtt_options {
    const char *program;       // the messages' "PROGRAM: "
    const char *host;          // a host name or address ("localhost")
    int port;                  // 0 until checked: then 1883, or 8883 with TLS
    const char *unix_path;     // the broker's Unix socket instead, or null
    const char *user;          // or null (ZQBUS_MQTT_USER)
    const char *password_file; // its first line is the password, or null
    const char *password;      // or null; never printed
    const char *cafile;        // the CAs the broker's certificate is checked against
    const char *capath;        // a directory of them; either one turns TLS on
    const char *certfile;      // the client's certificate and its key: both or neither
    const char *keyfile;
};

// getopt_long's entries for the options below, ended by a zero entry. Their
// values are MQTT_OPTION and up, clear of the letters and of a program's own
// values below it; each its own, so that an abbreviation two of them share
// (--ca) is refused as getopt_long refuses any other.
enum { MQTT_OPTION = 0x200 };
extern const option mqtt_long_options[];
// The long option's name (without "--") for such a value, to give to
// mqtt_option with its argument; null for any other value.
const char *mqtt_option_name(int opt);

// The defaults: localhost, no TLS, the user from ZQBUS_MQTT_USER.
void mqtt_options_init(mqtt_options *o, const char *program);
// Takes the long option name (without "--") with its value: "host", "port",
// "unix", "user", "password-file", "cafile", "capath", "cert", "key", and
// "password", which is always refused. 0, or -1 said in one line.
int mqtt_option(mqtt_options *o, const char *name, const char *value);
// Once every option is read: the options together make sense and each file
// named can be read. Sets the default port. 0, or -1 said.
int mqtt_options_check(mqtt_options *o);
// The password: the password file's first line, or ZQBUS_MQTT_PASSWORD.
// 0, or -1 said (a password file that cannot be read).
int mqtt_password_read(mqtt_options *o);
// Whether the connection is made over TLS.
bool mqtt_tls(const mqtt_options *o);
// The broker as messages name it: the Unix socket, or HOST:PORT ([HOST]:PORT
// for an IPv6 address). After mqtt_options_check, which sets the port.
std::string mqtt_where(const mqtt_options *o);
// The usage's lines for these options.
void mqtt_options_usage(FILE *out);
