// The interpreter: the calling frame as built-ins see it, and verb calls. The task-ending
// reasons are in runtime/package.h; the time-out flag, which lower floors poll, in
// runtime/hooks.h.
#pragma once

#include "runtime/hooks.h"
#include "runtime/package.h"
#include "runtime/structures.h"

struct vmstruct;

// The top frame's `this` (borrowed): while a built-in runs, the this of the verb calling it.
Var caller();
// The top frame's thread mode.
bool get_thread_mode();

// Finds verb vname on recv (or on this_value when that is a valid anonymous object) and
// pushes its frame, which then owns args; on an error nothing is pushed and args stays the
// caller's. Errors: E_INVIND, E_VERBNF, E_MAXREC.
error call_verb2(Objid recv, const char *vname, Var this_value, Var args, int do_pass,
                 bool threaded);
