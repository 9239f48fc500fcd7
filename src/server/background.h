// Background jobs: work that may take long runs on a worker thread while its task waits, or
// inline when the calling frame's thread mode is off. For now every job runs inline; the
// worker pool and the suspension of the task come with the thread pool. background_thread and
// its callback type are declared in runtime/hooks.h, since every floor starts jobs.
#pragma once

#include "runtime/hooks.h"
#include "runtime/structures.h"

// The value by which extension built-ins and jobs report a failure without raising it:
// ["error" -> code, "message" -> msg] in *out.
void make_error_map(error code, const char *msg, Var *out);
