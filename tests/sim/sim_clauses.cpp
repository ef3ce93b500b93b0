// The clauses' names and what each means: see sim_clauses.h.
#include "sim_clauses.h"

#include <string.h>

// Entry i must describe enumerator i of sim_clause, since sim_clause_named returns the index and
// callers print sim_clauses[c] for clause c. A new clause needs its enumerator and its entry at
// the same position. With fewer initializers than C_COUNT the rest are left with null pointers,
// which strcmp in sim_clause_named would then be handed.
const sim_clause_info sim_clauses[C_COUNT] = {
    {"R1.pool", "the pool's count is the sum of the charges beyond the floors"},
    {"R1.holds", "a client is charged at least what the router holds for it"},
    {"R1.allocated", "a client is charged what the router has allocated for it"},
    {"R1.bound", "allocated for clients <= pool + (128 KiB + 1 KiB) x connections"},
    {"R1.gone", "a client that went is charged nothing"},
    {"S1", "no send is handed over at or after its deadline"},
    {"S1.told", "a send not handed over is answered EXPIRED (or another verdict) by its deadline"},
    {"S3", "a send handed over and unanswered gets BUS_LATE at its deadline; no answer after"},
    {"S4", "a send handed over to a receiver that left gets BUS_LEFT at once"},
    {"S5.forged", "an answer for a send never handed to the answerer is dropped"},
    {"S5.asker", "an answer reaches only the connection that asked, with its own seq"},
    {"S5.later", "an answer never reaches a later holder of the asker's id"},
    {"S5.repeat", "a second answer to one send is dropped"},
    {"S6", "an answer over 16 KiB is not passed on (its sender gets BUS_TOO_LARGE)"},
    {"one", "every request gets exactly one outcome, for a seq it used"},
    {"true", "every outcome is true"},
    {"timely", "a message the router has read gets its outcome by its deadline and 250 ms"},
    {"J1", "a hello read after its deadline is refused"},
    {"J2", "an id is held by one connection at a time"},
    {"Q1", "a status answer is at most 32 KiB"},
    {"F1.bytes", "a receiver's queue holds at most 1 MiB and one frame"},
    {"F1.count", "a receiver's queue holds at most 1024 messages"},
    {"F1.reader", "a message delivered to a client that reads reaches it within bounded work"},
    {"F3", "the router's work in a step is bounded by what the step handed it"},
    {"P1", "a delivered post reaches its receiver unless the receiver ends"},
    {"F5.room", "a frame over 64 KiB in part has room for all of it, or holds one read at most"},
    {"F5.holder",
     "a sender given room for a large frame is cut when it has not sent it 1 s later while "
     "others wait in line"},
    {"W1.told", "a monitor cut off is told why (BUS_REFUSE with a reason) before its end"},
    {"W1.complete", "a monitor not cut off sees every message routed and answer passed on"},
    {"W1.order", "a monitor sees each receiver's messages in the order they were routed"},
};

// The search is linear and matches the whole name exactly and case-sensitively, so "r1.pool" or
// "R1" finds nothing. The names in the table are distinct, so at most one entry can match.
sim_clause sim_clause_named(const char *name) {
    for (int i = 0; i < C_COUNT; i++)
        if (strcmp(sim_clauses[i].name, name) == 0) return (sim_clause)i;
    // C_COUNT means "no such clause". parse_pending in bus_sim tests for it before using the
    // result as an index into arrays sized C_COUNT, and any other caller must do the same.
    return C_COUNT;
}
