// The clauses of docs/bus.md the simulation's oracle checks, each a named
// check that can be listed, reported and left pending on its own.
#pragma once

enum sim_clause {
    C_R1_POOL,      // the pool's count is the sum of the clients' charges beyond their floors
    C_R1_HOLDS,     // a client is charged at least what the router holds for it
    C_R1_ALLOCATED, // a client is charged what the router has allocated for it
    C_R1_BOUND,     // all allocated for clients within pool + (128 KiB + 1 KiB) x connections
    C_R1_GONE,      // a client that went is charged nothing
    C_S1,           // no send handed over (its first byte written) at or after its deadline
    C_S1_TOLD,      // a send not handed over by its deadline: its sender told so by then
    C_S3,           // a send handed over and unanswered: BUS_LATE by its deadline; no answer after
    C_S4,           // a send handed over to a receiver that left: BUS_LEFT at once
    C_S5_FORGED,    // an answer to a send never handed to the answerer is dropped
    C_S5_ASKER,     // an answer reaches only the connection that asked, with its own seq
    C_S5_LATER,     // an answer never reaches a later holder of the asker's id
    C_S5_REPEAT,    // a second answer to one send is dropped
    C_S6,           // an answer over 16 KiB is not passed on
    C_ONE,          // every request gets exactly one outcome, for a seq it used
    C_TRUE,         // every outcome is true (see sim_oracle.cpp: what each verdict means)
    C_TIMELY,       // a message the router has read gets its outcome by its deadline and a grace
    C_J1,           // an expired hello is refused
    C_J2,           // an id is held by one connection at a time
    C_Q1,           // a status answer is at most 32 KiB
    C_F1_BYTES,     // a receiver's queue holds at most 1 MiB (and the frame that passed it)
    C_F1_COUNT,     // a receiver's queue holds at most 1024 messages
    C_F1_READER,    // a message delivered to a reading client reaches it within a bounded work
    C_F3,           // the router's work in a step is bounded by what the step handed it
    C_P1,           // a delivered post reaches its receiver unless the receiver ends
    C_F5_ROOM,      // a large frame in part has room for all of it, or holds one read at most
    C_F5_HOLDER,    // one given room for a large frame sends it within 1 s while others wait
    C_W1_TOLD,      // a monitor cut off gets a BUS_REFUSE with a reason before its end
    C_W1_COMPLETE,  // a monitor not cut off sees every message routed and answer passed on
    C_W1_ORDER,     // a monitor sees messages in the order they were routed
    C_COUNT
};

struct sim_clause_info {
    const char *name;
    const char *what;
};

extern const sim_clause_info sim_clauses[C_COUNT];
// The clause with this name, or C_COUNT.
sim_clause sim_clause_named(const char *name);
