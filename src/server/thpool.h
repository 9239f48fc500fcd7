// A pool of worker threads sharing one job queue, which runs background jobs off the main
// thread. Each pool tells its own workers when to stop, so that a pool being replaced can
// retire while its successor runs.
#pragma once

struct thpool_;

typedef void (*thpool_function)(void *argument);

// Starts a pool of n workers (a negative n counts as 0) and returns once all of them are
// alive; null, after a line on standard error, when the pool cannot be made or any of its
// workers cannot be started (those that were are stopped again).
thpool_ *thpool_init(int n);
// Queues function(argument) for the next idle worker: 0, or -1 when no memory.
int thpool_add_work(thpool_ *pool, thpool_function function, void *argument);
// Takes every job still queued on from, in order: onto the back of to's queue, or, with to
// null, running each here before returning.
void thpool_move_work(thpool_ *from, thpool_ *to);
// Tells the workers to stop and drops the jobs still queued unrun; returns at once. A worker
// busy with a job finishes it first, and the last worker to stop frees the pool (at once when
// none is alive). Null does nothing.
void thpool_destroy(thpool_ *pool);
// The number of workers alive, read under the count mutex.
int thpool_threads_alive(thpool_ *pool);

// ---- test hook: null and untouched in the server ----

// Consulted before each worker is started: true makes that start fail as the system's refusal
// would.
extern bool (*thpool_start_fault)(int index);
