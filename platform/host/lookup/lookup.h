// Module and message ids as a person types them: a number or a name of the
// vocabulary (register_names() first).
#pragma once

// 0 with *id set, or -1 when arg is neither a module id nor a module name.
int module_arg(const char *arg, int *id);
// 0 with *id set, or -1 when arg is neither a message id nor a message name.
int message_arg(const char *arg, unsigned *id);
