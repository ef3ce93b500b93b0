// Asking the running router who is on the bus: busrouter --status and
// --wait-for. The router's socket is found as every program finds it.
#pragma once

// Prints a line for each module on the bus and each monitor attached, after
// a header, and a count; with json, one JSON object a line instead. The
// module names are the registry's (register_names() first). The exit
// status: 0, or 2 when the router could not be asked (said in one line).
int status_print(int json);

// Waits until module id is on the bus, asking every few tens of
// milliseconds, at most timeout_ms. The exit status: 0 once it is there, 2
// at the deadline or when the router cannot be asked (said in one line).
int status_wait_for(int id, int timeout_ms);
