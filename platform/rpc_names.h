// The platform's name registry: a text name for every module and message id.
#pragma once

// Names must live as long as the process; the registry keeps the pointer.
// Every registration is kept, in call order, repeats included. 0.
int rpc_add_mod_name(int id, const char *name);
int rpc_add_msg_name(int id, const char *name);

// The name of an id: the first registration of that id wins. An id that was
// never registered reads as its decimal number ("999"), so it can be typed
// back as an argument. The text stays valid for at least the next seven
// lookups, so several names can be printed in one call.
const char *rpc_mod_name(int id);
const char *rpc_msg_name(int id);

// Calls cb for every registration in call order until cb returns non-zero;
// returns that value, or 0 when the walk ran to the end.
typedef int (*rpc_name_cb)(int id, const char *name);
int rpc_foreach_mod_name(rpc_name_cb cb);
int rpc_foreach_msg_name(rpc_name_cb cb);
