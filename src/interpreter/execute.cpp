// The interpreter. Until it exists this holds the running task's time-out flag, which
// nothing sets yet, and stand-ins for the calling frame (one frame-less context whose `this`
// is #-1 unless a test sets it, threaded on) and for verb calls (no verb can be called).
#include "interpreter/execute.h"

volatile sig_atomic_t task_timed_out = 0;

static Var stand_in_this = obj_var(NOTHING);

Var caller() { return stand_in_this; }

bool get_thread_mode() { return true; }

void set_caller_stand_in(Var this_value) { stand_in_this = this_value; }

error call_verb2(Objid, const char *, Var, Var, int, bool) { return E_VERBNF; }
