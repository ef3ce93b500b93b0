// The simulation's oracle: it sees what every client writes (told by the
// world) and every byte the router writes (sim_net's tap), and after every
// step checks each clause of docs/bus.md it can see (sim_clauses.h).
#pragma once

#include "bus_frame.h"
#include "sim_clauses.h"
#include "sim_inspect.h"

#include <list>
#include <map>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

struct sim_net;
struct router;

// What a client asked of the router: a message (msg is unique in a run).
struct sim_request {
    uint32_t msg;
    uint16_t type;
    int sender_fd, sender_id, to;
    uint32_t seq, deadline;
    uint64_t written_step;
    uint64_t end_offset;           // where it ends in its sender's stream
    bool outcome;                  // it has had one
    int verdict;                   // the bus_status it got, or -1 for an answer
    uint64_t outcome_step;         // the step it came in
    bool not_carried;              // told it was not carried out
    bool exempt;                   // the router was stopped while it waited: no timeliness
    int handed_fd;                 // the module it was handed over to (a send or post), or -1
    uint32_t handed_seq;           // the seq its receiver saw (the router's ticket)
    bool told_in_time;             // its verdict waited in its sender's queue before its deadline
    bool big_answer;               // its receiver answered with more than 16 KiB
    bool answer_queued;            // an answer waited in its sender's queue before its deadline
    std::vector<int> broadcast_to; // the modules a broadcast was handed to
};

// The router's writes to one connection, cut into frames as they go.
struct sim_stream {
    std::string header;
    bus_frame f;
    uint64_t start_time; // when the frame's first byte was written
    size_t left;         // payload bytes still to come
    std::string head;    // the payload's first bytes
};

enum sim_conn_kind { K_NEW, K_MODULE, K_MONITOR, K_STATUS };

struct sim_peer {
    sim_conn_kind kind = K_NEW;
    int id = -1;
    bool hello_expired = false;
    bool welcomed = false, refused = false;
    uint64_t welcome_step = 0;
    bool hung_up = false, closed = false;        // by the peer; by the router
    uint64_t closed_step = 0, closed_rsteps = 0; // oracle step, router steps
    bool reading = false;                        // reads all the router writes, every step
    uint64_t reading_since = 0;                  // step
    uint64_t bytes_in = 0;                       // what its socket took from it
    uint64_t last_written = 0;                   // router steps: when the router last wrote to it
    uint64_t status_bytes = 0;
    uint16_t last_type = 0;
    uint32_t last_len = 0;
    sim_stream stream;
    std::vector<uint64_t> seen; // a monitor's copies; a module's messages, in order
};

// A delivered message whose arrival is awaited.
struct sim_awaited {
    uint32_t msg;
    int fd;
    uint64_t since; // router steps
};

struct sim_oracle {
    sim_net *net;
    router *r;
    uint64_t step, router_steps;
    std::map<uint32_t, sim_request> reqs;
    std::map<std::pair<int, uint32_t>, uint32_t> by_seq; // (fd, seq) -> msg
    std::set<uint32_t> open;                             // requests without an outcome
    std::list<uint32_t> unread_broadcasts;               // broadcasts without a verdict
    std::map<int, sim_peer> peers;
    std::vector<uint32_t> verdicts_to_check; // DELIVERED, checked at the step's end
    std::vector<sim_awaited> awaited;
    std::map<uint64_t, uint64_t> answers_written; // an answer's key: the step it was written
    // Items routed (messages handed over or delivered; answers passed on),
    // with the step their sender wrote them in.
    std::map<uint64_t, uint64_t> routed;
    uint64_t io_calls, dispatched; // the world's counters at the last check
    size_t tapped_frames;
    // The first failure of each clause in this run.
    bool failed[C_COUNT];
    uint64_t failed_step[C_COUNT];
    std::string failed_why[C_COUNT];
    sim_router_view view;
    // F5: since when each connection has had room for its large frame in
    // part (by fd: where the frame starts in its stream, and since when),
    // and since when some frame has waited in line (0: none).
    std::map<int, std::pair<uint64_t, uint64_t>> room_since;
    uint64_t line_since;
    // The connections in line at the last check, and how many have left it
    // since: each given its room is work handed to the router (F3).
    std::set<int> in_line;
    uint64_t line_left;
};

void oracle_init(sim_oracle *o, sim_net *net, router *r);

// What the world tells it.
void oracle_connected(sim_oracle *o, int fd);
void oracle_hello(sim_oracle *o, int fd, sim_conn_kind kind, int id, bool expired);
void oracle_wrote(sim_oracle *o, int fd, size_t taken);
void oracle_message(sim_oracle *o, int fd, const bus_frame &f, uint64_t end_offset);
void oracle_answer(sim_oracle *o, int fd, uint32_t msg, bool big);
void oracle_hung_up(sim_oracle *o, int fd);
void oracle_reading(sim_oracle *o, int fd, bool reading);
void oracle_router_stopped(sim_oracle *o);
void oracle_router_step(sim_oracle *o);

// After every step.
void oracle_check(sim_oracle *o);
// At the end of a run, once every client has read and every deadline passed.
void oracle_finish(sim_oracle *o);

// The payload an answer starts with, naming what it answers and who wrote it.
struct sim_answer_mark {
    uint32_t magic; // SIM_HONEST or SIM_FORGED
    uint32_t msg;
    int32_t by_fd;
};
enum : uint32_t { SIM_HONEST = 0x4e535741, SIM_FORGED = 0x47524f46 };
