// The interpreter's task-ending reasons and the saved-task record type; the calling frame
// as built-ins see it, and verb calls.
#pragma once

#include <csignal>

#include "runtime/structures.h"

enum abort_reason {
    ABORT_KILLED = -1, // the task was killed; no hook
    ABORT_SECONDS = 0,
    ABORT_TICKS = 1,
};

struct vmstruct;

// Set by the running task's timer when its seconds are used up; long computations inside
// built-ins (pattern matching, compiling) poll it and give up.
extern volatile sig_atomic_t task_timed_out;

// The top frame's `this` (borrowed): while a built-in runs, the this of the verb calling it.
Var caller();
// The top frame's thread mode.
bool get_thread_mode();
// Stand-in until the activation stack exists: sets the value caller() answers (tests).
void set_caller_stand_in(Var this_value);

// Finds verb vname on recv (or on this_value when that is a valid anonymous object) and
// pushes its frame, which then owns args; on an error nothing is pushed and args stays the
// caller's. Errors: E_INVIND, E_VERBNF, E_MAXREC.
error call_verb2(Objid recv, const char *vname, Var this_value, Var args, int do_pass,
                 bool threaded);
