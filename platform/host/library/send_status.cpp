// The status of the calling thread's last answered send, for a caller that
// needs more than errno: the receiver's own value (-2, -22, 0, 7 ...), or
// the router's verdict when the router answered in the receiver's stead.
#include "bus_frame.h"
#include "bus_host.h"
#include "module_priv.h"

static_assert((int)ZQBUS_NO_MODULE == BUS_NO_MODULE && (int)ZQBUS_TOO_LARGE == BUS_TOO_LARGE &&
                  (int)ZQBUS_OVERLOADED == BUS_OVERLOADED && (int)ZQBUS_EXPIRED == BUS_EXPIRED &&
                  (int)ZQBUS_LATE == BUS_LATE && (int)ZQBUS_LEFT == BUS_LEFT,
              "the verdicts bus_host.h names are the router's");

// Per thread: a send and its wait run on one thread, and a callback runs
// on the loop's; no other thread's send may overwrite what a caller reads.
static thread_local int last = ZQBUS_STATUS_NONE;

void note_send_status(int status) {
    last = status;
}

int zq_bus_last_status(void) {
    return last;
}
