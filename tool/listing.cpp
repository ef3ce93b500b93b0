// The -l listing, the -h usage text and the --help text.
#include "console.h"
#include "options.h"
#include "rpc_names.h"

#include <stdio.h>

// Counts of entries printed so far; they decide where a row ends and carry over between calls.
static int mods_listed, msgs_listed;

// Called once per module by the registry walk: each "name:id" is followed by a tab, and every
// fourth by a newline instead, four to a row.
int list_mod_entry(int id, const char *name) {
    __wrap_printf("%s:%d", name, id);
    __wrap_printf(++mods_listed % 4 ? "\t" : "\n");
    return 0;
}

// Messages come in columns 46 characters wide, four to a line.
int list_msg_entry(int id, const char *name) {
    char entry[48];
    // snprintf gives the length the whole entry would have had, so width is clamped to the 47
    // characters the buffer holds; a longer entry is cut short and gets no padding.
    int width = snprintf(entry, sizeof entry, "%s:%d", name, id);
    if (width > (int)sizeof entry - 1) width = (int)sizeof entry - 1;
    __wrap_printf("%s", entry);
    // Spaces fill the entry out to 46 columns; an entry already 46 wide or wider runs straight
    // into the next one.
    for (; width < 46; width++)
        __wrap_printf(" ");
    // A newline closes every fourth message column.
    if (++msgs_listed % 4 == 0) __wrap_printf("\n");
    return 0;
}

// The device's usage text, shown by -h; prog is the name the program was started under.
void print_usage(const char *prog) {
    __wrap_printf("Usage: %s [options]\n", prog);
    __wrap_printf("\t-s send [default option]\n");
    __wrap_printf("\t-p post\n");
    __wrap_printf("\t-b broadcast\n");
    __wrap_printf("\t-t <to> to mod, should be mod_name or mod_id\n");
    // The fifteen names are whatever the registry holds for these module ids, printed in this
    // order.
    __wrap_printf("\t\tmod name list:<%s> <%s> <%s> <%s> <%s> <%s> <%s> <%s> <%s> <%s> <%s> <%s> "
                  "<%s> <%s> <%s>...\n",
                  rpc_mod_name(51), rpc_mod_name(74), rpc_mod_name(72), rpc_mod_name(77),
                  rpc_mod_name(78), rpc_mod_name(80), rpc_mod_name(75), rpc_mod_name(71),
                  rpc_mod_name(73), rpc_mod_name(79), rpc_mod_name(83), rpc_mod_name(84),
                  rpc_mod_name(85), rpc_mod_name(76), rpc_mod_name(87));
    __wrap_printf("\t-c <cmd> should be msg_name or msg_id\n");
    __wrap_printf("\t-n <channel mask> [default: ffffffff]\n");
    __wrap_printf("\t-m <param in hex>\n");
    __wrap_printf("\t-l list mod and msg\n");
    __wrap_printf("\t-g <level=[value in hex]:mask=[value in hex]> or <all> or <err>\n");
    // The examples use PLYM, a name -t resolves through the registry.
    __wrap_printf("\t\texample1:%s -t PLYM -g level=00000001:mask=ffffffff\n", prog);
    __wrap_printf("\t\texample2:%s -t PLYM -g all\n", prog);
    __wrap_printf("\t\texample3:%s -t PLYM -g err\n", prog);
    __wrap_printf("\t\texample4:%s -t PLYM -g none\n", prog);
    // The options table maps -d to a handler that does nothing; the text only shows the form.
    __wrap_printf("\t-d <cmd=[cmd_str]:[param_str1]=[val_str1]:[param_str2]=[val_str2]:[param_"
                  "str3]=[val_str3]>\n");
}

// The host's own --help text. It is one printf format, so a percent sign added to it would be read
// as a conversion.
void print_help(void) {
    __wrap_printf("Usage: busprobe [-s|-p|-b] [-t TO] [-c CMD] [-n MASK] [-m HEX] [-g LEVEL]\n"
                  "       busprobe -u UID | -w SSID:PASSWORD | -w - | -a PATH  [-t ID]\n"
                  "       busprobe -l | -h | --help | --version\n"
                  "Joins the bus as module 61 (PRBE), makes one request, says what it did and\n"
                  "leaves. Options are read left to right; the last word on a field wins.\n"
                  "  -s, -p, -b  send (acknowledged; the default), post, broadcast\n"
                  "  -t TO       the destination: a module id or name (81, PLYM)\n"
                  "  -c CMD      the message: an id or name (24008, MSG_PLAY_STATUS)\n"
                  "  -n MASK     the channel mask in hex (default ffffffff)\n"
                  "  -m HEX      the payload in hex (f0a is f0 a0; \"\" is none), at most 32768\n"
                  "              characters\n"
                  "  -g LEVEL    a log-level request to the destination: all, none, err or\n"
                  "              level=HEX:mask=HEX\n"
                  "  -u UID      set the device UID (20 characters): to SYS_\n"
                  "  -w SSID:PW  Wi-Fi credentials: to LINK; -w - reads the line SSID:PASSWORD\n"
                  "              from standard input, so that the password is never on the\n"
                  "              command line\n"
                  "  -a PATH     an SD-card update from PATH: to UPDM\n"
                  "  -d TEXT     accepted and ignored\n"
                  "  -l          list every module and message name (exit status 1)\n"
                  "  -h          the device's usage text\n"
                  "  --version   print the version\n"
                  "Exit status: 0 delivered, 1 a bad command line, 2 not delivered; one line on\n"
                  "standard error says why.\n"
                  "$ZQBUS_SOCKET: the router's socket (default $XDG_RUNTIME_DIR/zqbus.sock, else\n"
                  "/tmp/zqbus-<uid>/bus.sock).\n"
                  "$ZQBUS_TIMEOUT_MS: how long a send waits for its acknowledgement (default\n"
                  "3000).\n"
                  "$ZQBUS_COLOR: always or never highlights the request line; auto (the default)\n"
                  "on a terminal unless $NO_COLOR is set.\n"
                  "$ZQBUS_LOG: the level of the platform's own lines, from 0 (none) to 4 (every\n"
                  "frame); default 1 (errors).\n");
}
