// The benchmark's child processes: daemons and roles alike end with it.
#pragma once

#include <sys/types.h>

// fork(), with standard output flushed first (so that no child writes the
// parent's buffer again) and the child set to get SIGKILL should the
// benchmark die. The child's pid, 0 in the child, -1 on failure.
pid_t fork_child(void);

// Ends a child: SIGTERM, then SIGKILL when it has not gone within a second.
// Reaps it; *pid becomes -1.
void end_child(pid_t *pid);

// Whether the child has ended; if so it is reaped and *pid becomes -1.
bool child_ended(pid_t *pid);
