// A message a module's filter() got, as the line buslisten prints and
// busbridge publishes.
#pragma once

#include "json_line.h"
#include "zq_module.h"

// Its json_message, read now: an acknowledgement carries the time since its
// send's line; a send is remembered for its acknowledgement when
// remember_send (a monitor, which sees both).
json_message heard(ZQ_RPC_FLAG_E flag, rpc_addr_t from, rpc_addr_t to, const rpc_msg_t *msg,
                   const void *data, int len, bool remember_send);

// m's line (m->data being data) in a buffer to free(), *n its length with
// the newline; null when out of memory. Unless show_secret, the payload's
// secret is zeroed in data first, so that it goes no further than this
// process.
char *heard_line(json_message *m, void *data, bool show_secret, int *n);
