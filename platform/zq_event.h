// The platform's event loop.
#pragma once

// One turn of the loop: waits for the next thing to do (a message, a module
// hook that is due) and does it. When nothing is left to wait for (no module
// on the bus), the process ends with the status zq_module::terminate() gives.
void zq_event_schedule(void *evt_base);
