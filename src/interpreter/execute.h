// The interpreter's task-ending reasons and the saved-task record type.
#pragma once

enum abort_reason {
    ABORT_KILLED = -1, // the task was killed; no hook
    ABORT_SECONDS = 0,
    ABORT_TICKS = 1,
};

struct vmstruct;

#include <csignal>

// Set by the running task's timer when its seconds are used up; long computations inside
// built-ins (pattern matching, compiling) poll it and give up.
extern volatile sig_atomic_t task_timed_out;
