// The results of every round, by measure and bus, and the Markdown table
// made of them.
#pragma once

#include <string>
#include <vector>

enum { BUS_ZQ, BUS_NATS, BUS_MQTT, BUS_DBUS, BUS_FLOOR, N_BUSES };

enum row_kind {
    ROW_RATE,    // per second, median over the rounds
    ROW_MICROS,  // microseconds, median over the rounds
    ROW_PERCENT, // a change, computed once
    ROW_CPU,     // microseconds: CPU seconds over all rounds / messages over all rounds
    ROW_COUNT,   // a total over all rounds
    ROW_FIRST,   // the first round's figure that is one (later rounds may find memory that
                 // earlier ones freed)
};

struct table_row {
    std::string label;
    row_kind kind;
    std::vector<double> samples[N_BUSES]; // one a round, NaN for a failed run
    double total[N_BUSES];                // ROW_CPU (CPU seconds), ROW_COUNT
    double per[N_BUSES];                  // ROW_CPU: messages
};

// The row's figure for a bus: the median of its samples, the first of them,
// or its total; NaN when it has none.
double row_value(const table_row &r, int bus);

// | measure | each bus | this bus / each peer |, peers being the buses after
// the first.
void print_table(const std::vector<table_row> &rows, const char *const names[N_BUSES]);
