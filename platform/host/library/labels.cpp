/*
 * Builds the text the platform's lines use to name modules, messages and requests, adding a name
 * only when the lookup gives more than the id's digits. Module labels rotate through four static
 * buffers; message and request labels each reuse one buffer.
 */
#include "labels.h"

#include "bus_frame.h"
#include "rpc_names.h"

#include <stdio.h>
#include <string.h>

// True when name is just id written in decimal, as name "999" for id 999.
static int is_number_of(const char *name, long long id) {
    char num[24];
    snprintf(num, sizeof num, "%lld", id);
    return strcmp(name, num) == 0;
}

const char *mod_label(int id) {
    static char ring[4][64];
    static unsigned next;
    // The fifth call reuses the first call's buffer, so up to four labels can sit in one line
    // together.
    char *s = ring[next++ % 4];
    const char *name = rpc_mod_name(id);
    if (is_number_of(name, id))
        snprintf(s, sizeof ring[0], "module %d", id);
    else
        snprintf(s, sizeof ring[0], "module %d (%s)", id, name);
    return s;
}

const char *msg_label(unsigned id) {
    static char buf[32];
    const char *name = rpc_msg_name((int)id);
    if (!is_number_of(name, (int)id)) return name;
    snprintf(buf, sizeof buf, "message %u", id);
    return buf;
}

const char *request_label(int type, int to, unsigned msg) {
    static const char *kinds[] = {"send", "post", "broadcast"};
    static char what[160];
    if (type == BUS_BROADCAST)
        snprintf(what, sizeof what, "broadcast %s", msg_label(msg));
    else
        snprintf(what, sizeof what, "%s %s to %s", kinds[type - BUS_SEND], msg_label(msg),
                 mod_label(to));
    return what;
}
