// The platform's own diagnostic lines (standard error).
#pragma once

// level: 0 none, 1 errors (the default), 2 warnings, 3 information, 4 every
// frame; a negative level keeps the current one (ZQBUS_LOG in the
// environment sets the start value). mask: reserved, -1.
void rpc_set_log(int level, int mask);
