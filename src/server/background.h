// Background jobs: work that may take long runs on a worker thread while its task waits, or
// inline when the calling frame's thread mode is off. For now every job runs inline; the
// worker pool and the suspension of the task come with the thread pool.
#pragma once

#include "interpreter/functions.h"
#include "runtime/structures.h"

// The work of a job: reads args, which the job owns, and stores a new value in *result. On a
// worker it must not change a reference count that the main thread can see, so what it needs
// beyond reading is prepared in args before the hand-off.
typedef void (*background_callback)(Var args, Var *result);

// Runs callback on args and answers with its result as the built-in's value. Consumes args
// and title (a string from str_dup, describing the job).
package background_thread(background_callback callback, Var args, char *title);
