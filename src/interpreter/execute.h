// The interpreter's task-ending reasons and the saved-task record type.
#pragma once

enum abort_reason {
    ABORT_KILLED = -1, // the task was killed; no hook
    ABORT_SECONDS = 0,
    ABORT_TICKS = 1,
};

struct vmstruct;
