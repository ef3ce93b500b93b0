// busprobe: joins the bus as module 61, makes one request, leaves.
#include "busprobe.h"
#include "ids.h"
#include "options.h"
#include "rpc_log.h"
#include "zq_event.h"

#include <new>

// The module lives until the process ends and is never deleted. It is built
// in static storage rather than by operator new, which would start malloc
// for this one object (see util/new_delete.cpp); the platform library takes
// what else a run needs from its arena.
alignas(busprobe) static unsigned char module_room[sizeof(busprobe)];

int main(int argc, char **argv) {
    zq_module *probe = new (module_room) busprobe;
    parse_options(argc, argv);
    rpc_set_log(-1, -1);
    probe->create(MOD_PRBE, nullptr);
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}
