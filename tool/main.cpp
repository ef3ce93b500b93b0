// busprobe: joins the bus as module 61, makes one request, leaves.
#include "busprobe.h"
#include "ids.h"
#include "options.h"
#include "rpc_log.h"
#include "zq_event.h"

int main(int argc, char **argv) {
    zq_module *probe = new busprobe;
    parse_options(argc, argv);
    rpc_set_log(-1, -1);
    probe->create(MOD_PRBE, nullptr);
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}
