// What the end of a send means for its sender, said in one line with its
// errno (docs/bus.md, "Sends"): whether it was carried out, and so whether
// a retry may duplicate it. send_msg() and send_msg_async() say the same.
#include "bus_host.h"
#include "labels.h"
#include "log.h"
#include "module_priv.h"

#include <errno.h>
#include <string.h>

int send_verdict_failed(const char *request, rpc_addr_t to, int status, const char *text,
                        size_t len, int timeout_ms) {
    int err = status_errno(status);
    switch (status) {
    case BUS_LATE: // S3: handed over, and not answered in time
        zq_fail("%s: no answer within %d ms; it may have been carried out", request, timeout_ms);
        return err;
    case BUS_LEFT: // S4
        zq_fail("%s: %s left the bus before answering; it may have been carried out", request,
                mod_label(to));
        return err;
    default:
        break;
    }
    if (!len) {
        text = bus_status_text(status);
        len = strlen(text);
    }
    int n = len < 160 ? (int)len : 160;
    if (status == BUS_TOO_LARGE) // the request's payload, or the receiver's reply (S6)
        zq_fail("%s: %.*s", request, n, text);
    else // no module, no room, or expired: the router kept it (S1)
        zq_fail("%s: %.*s; it was not handed over, so not carried out", request, n, text);
    return err;
}

int send_unanswered(const char *request, int timeout_ms) {
    zq_fail("%s: no acknowledgement within %d ms; the bus router did not say whether it was "
            "handed over: it may have been carried out",
            request, timeout_ms);
    return ETIME;
}

int reply_too_large(const char *request) {
    zq_fail("%s: the reply was over %d bytes", request, (int)ZQBUS_REPLY_MAX);
    return EMSGSIZE;
}
