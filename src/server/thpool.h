// A pool of worker threads sharing one job queue, which runs background jobs off the main
// thread. Owns the process-wide threads_keepalive flag that every pool's workers obey.
#pragma once

#include <atomic>

struct thpool_;

typedef void (*thpool_function)(void *argument);

// Set by thpool_init and cleared by thpool_destroy; workers of every pool run while it is set.
extern std::atomic<bool> threads_keepalive;

// Starts a pool of n workers (a negative n counts as 0) and returns once all of them are
// alive; null, after a line on standard error, when the pool cannot be made.
thpool_ *thpool_init(int n);
// Queues function(argument) for the next idle worker: 0, or -1 when no memory.
int thpool_add_work(thpool_ *pool, thpool_function function, void *argument);
// Stops the workers, waiting for any that is running a job to finish it; jobs still queued are
// dropped unrun. Frees the pool; null does nothing.
void thpool_destroy(thpool_ *pool);
// The number of workers alive, read under the count mutex.
int thpool_threads_alive(thpool_ *pool);

// ---- test hook: null and untouched in the server ----

// Consulted before each worker is started: true makes that start fail as the system's refusal
// would.
extern bool (*thpool_start_fault)(int index);
