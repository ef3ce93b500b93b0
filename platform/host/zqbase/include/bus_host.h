// What the host bus offers beyond the platform interface.
#pragma once

#include <stdint.h>

// create(ZQBUS_MONITOR, nullptr) attaches the module as a monitor: it gets no
// id, sends nothing, and its filter() sees a copy of every message the router
// routes (sends, posts and broadcasts), none of which it acknowledges, and of
// every acknowledgement of a send (ZQBUS_FLAG_ACK).
enum : unsigned { ZQBUS_MONITOR = 0xFFFFFFFEu };

// The flag a monitor's filter() gets for a receiver's acknowledgement of a
// send: from is the receiver that acknowledged, to the send's sender,
// msg->id and msg->seq (and seq) the send's; there is no payload as a rule.
// A module on the bus never gets it. ZQ_RPC_FLAG_E's values take two bits,
// so this one is a value of that type too.
enum : int { ZQBUS_FLAG_ACK = 3 };

// create() returns once the module's request to join is on its way, so a
// program's first message travels with it; the router's answer is read with
// the first reply or the first turn of the event loop. A module that needs
// to know it has joined (before saying so, say) waits here, with the ctx its
// hooks get: 0 joined; -1 not (the reason is printed, the run's status is 2
// and the module is off the bus).
int zq_bus_joined(void *ctx);

// The library reads the time through the program it is loaded into, as the
// device's library does: every program defines get_tick_count (the project's
// programs take it from the utility library), and the linker exports it to
// the library. Milliseconds of a monotonic clock; with refresh 0 a reading
// a moment old will do.
extern "C" uint64_t get_tick_count(int refresh);
