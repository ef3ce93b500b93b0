// The module platform: the classes a bus module derives from.
//
// A module is an object of a class derived from zq_module. It joins the bus
// with create(), receives messages through filter(), sends with send_msg(),
// post_msg() and broadcast_msg(), and leaves with destroy().  The virtual
// operations below are declared in the platform's slot order; a program built
// on this header calls the same vtable slots as the device's library, so the
// order must never change.
#pragma once

#include <stdint.h>

typedef int32_t rpc_addr_t; // a module id; -1 is "no module", 0 is "everyone"

// How a message travels.
enum ZQ_RPC_FLAG_E {
    ZQ_RPC_FLAG_SEND = 0,      // the receiver acknowledges, the sender waits
    ZQ_RPC_FLAG_POST = 1,      // handed to the receiver, nobody waits
    ZQ_RPC_FLAG_BROADCAST = 2, // handed to every other module
};

// The header of a received message.
struct rpc_msg_t {
    uint32_t id;   // message id
    uint32_t mask; // channel mask
    uint32_t seq;  // the sender's sequence number of this message
    int32_t len;   // payload bytes
};

// What an asynchronous send learns about its message.
struct rpc_ack_param_set_t {
    void *user;      // the pointer given to send_msg_async
    rpc_addr_t from; // the module that answered (the destination)
    uint32_t msg;    // message id
    int status;      // the receiver's status (0 or more acknowledged); -1 not delivered or not
                     // answered in time
};

// filter() returns this to answer a send later (zq_bus_reply on the host
// bus), or never.
enum { ZQ_FILTER_NO_ACK = 1 };

struct zq_mod_priv;

class zq_mod_base {
  public:
    // router_id: the router's own module id; flags: reserved, 0; rx_depth and
    // tx_depth: how many messages may wait in each direction; reserved: 0.
    zq_mod_base(unsigned int router_id, int flags, int rx_depth, int tx_depth, int reserved);

    // A message arrived. ctx is the module's context (the one on_run gets),
    // conn and seq identify the message for a later answer. For a send, the
    // return value is the answer's status (0 or more acknowledges, a
    // negative value refuses); ZQ_FILTER_NO_ACK leaves it unanswered.
    virtual int filter(void *ctx, void *conn, int seq, ZQ_RPC_FLAG_E flag, rpc_addr_t from,
                       rpc_addr_t to, rpc_msg_t *msg, void *data, int len);
    virtual ~zq_mod_base();
    // Joins the bus as module id; on success the platform calls on_init() and
    // then, from its event loop, on_run() once. 0, or -1.
    virtual int create(unsigned int id, zq_mod_base *parent);
    // Leaves the bus. 0, or -1 when the module was not on it.
    virtual int destroy();
    // Writes the module's state to fd; *len receives the bytes written.
    virtual int dump(int fd, int *len);
    // Sends without waiting; cb gets the outcome from the event loop.
    // timeout_ms 0 means the platform's default. 0, or -1.
    virtual int send_msg_async(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                               int len, int (*cb)(rpc_ack_param_set_t), void *user, int timeout_ms);
    // Sends and waits for the receiver's answer, at most timeout_ms (0: the
    // platform's default). The answer's reply goes to ack; *ack_len is the
    // room there on the way in and the reply's length on the way out. ack and
    // ack_len may be null. 0, or -1.
    virtual int send_msg(void *ctx, rpc_addr_t to, unsigned int msg, unsigned int mask, char *data,
                         int len, char *ack, int *ack_len, int timeout_ms);
    // Hands the message to the receiver's connection without waiting for the
    // receiver. 0 once it is on its way, or -1. On the host bus the router's
    // verdict comes later: a failure is said then (and makes the run's status
    // 2), at the latest when the module leaves or the program ends
    // (zq_bus_settle counts them).
    virtual int post_msg(rpc_addr_t to, unsigned int msg, unsigned int mask, char *data, int len);
    // Hands the message to every other module, as post_msg. 0, or -1.
    virtual int broadcast_msg(unsigned int msg, unsigned int mask, char *data, int len);
    virtual int register2router();
    virtual int unregister2router();
    virtual int on_init();
    // The module is leaving the bus: called by destroy(), and from the event
    // loop when the connection to the router ends under the module (the
    // router went away or refused it). In that case every message already
    // received has been through filter() first, waiting send_msg_async()
    // calls have failed, and the loss has been said; the module may create()
    // again. When nothing else is left to wait for, zq_event_schedule() then
    // ends the process, with status 2.
    // When the other hooks run: bus_host.h on the host bus.
    virtual void on_release();
    virtual void on_prepare();
    virtual void on_finished();
    virtual void on_tick(void *ctx);
    virtual void on_run(void *ctx);

    // The process's event loop, for zq_event_schedule().
    static void *get_evt_base();

  protected:
    zq_mod_priv *priv_;

  private:
    zq_mod_base(const zq_mod_base &) = delete;
    zq_mod_base &operator=(const zq_mod_base &) = delete;
};

class zq_module : public zq_mod_base {
  public:
    zq_module(unsigned int router_id, int flags, int rx_depth, int tx_depth, int reserved);
    ~zq_module() override;

    // Ends the process. Its status tells whether every request of the run
    // was delivered: 0 if so, 2 if one was not (the reason went to stderr).
    [[noreturn]] static void terminate();
};
