// The platform's event loop.
#pragma once

// One turn of the loop: waits for the next thing to do (a message, a module
// hook that is due) and does it. When nothing is left to wait for (no module
// on the bus), it ends the process through zq_module::terminate(). (The
// host bus adds zq_event_turn(), which returns instead: bus_host.h.)
void zq_event_schedule(void *evt_base);
