// Socket activation: the listening socket a service manager hands over.
#pragma once

// The socket passed to this process by the protocol of sd_listen_fds(3)
// (descriptor 3, $LISTEN_FDS of them, for the process $LISTEN_PID), with
// those variables taken out of the environment; -1 when none was passed;
// -2 when the router cannot take what was (said on stderr).
int activation_socket(void);
