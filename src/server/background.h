// Background jobs: work that may take long runs on a worker of the main pool while its task
// waits, or inline when the calling frame's thread mode is off. Owns the job table and the
// main pool; background_thread and its callback type are declared in runtime/hooks.h, since
// every floor starts jobs, and register_background in interpreter/server_hooks.h.
// A job's values are its own (a private copy made on the main thread); on a worker it still
// must not drop a reference to a list or map that keeps others, since that would hand the
// block to the cycle collector, which belongs to the main thread.
#pragma once

#include <cstdint>

#include "interpreter/execute.h"
#include "interpreter/server_hooks.h"
#include "runtime/hooks.h"
#include "runtime/structures.h"
#include "server/tasks.h"

struct thpool_;

// One job, from its making until the main loop has seen its byte.
struct background_waiter {
    vmstruct *vm;                 // the suspended task, stored by the suspender
    int32_t handle;               // the job's number in the table
    background_callback callback; // the work
    Var args;                     // the work's input, owned by the job
    bool active;                  // the task still waits for this job
    int pipe[2];                  // read end polled by the main loop, write end the worker's
    Var result;                   // filled by the callback
    char *title;                  // shown by thread_info(), released with the job
    thpool_ **pool;               // the pool variable whose pool runs the job
};

// The main pool; null after thread_pool() asked for none.
extern thpool_ *background_pool;

// The value by which extension built-ins and jobs report a failure without raising it:
// ["error" -> code, "message" -> msg] in *out.
void make_error_map(error code, const char *msg, Var *out);

// Borrows v; answers an equal value that shares no string, list or map with anything else,
// so that a job may count references inside it beside the main thread. A block met twice in
// v is copied once. Objects (anonymous, waifs) and iterators are not copied: a job only reads
// them.
Var background_private_copy(Var v);

// Makes a job numbered next_background_handle, entered in the table, with its pipe. Consumes
// args and title; pool null means the main pool. Null (logged, args and title released) when
// no pipe can be made.
background_waiter *make_background_waiter(background_callback callback, Var args, char *title,
                                          thpool_ **pool);
// The suspender of background_thread: stores vm in the job (data) and hands the job off, or
// answers E_QUOTA (the job released) when the owner of vm's first frame may queue no more.
error background_suspender(vmstruct *vm, void *job);
// Marks the job active for vm, lets the main loop watch its pipe and queues it on its pool;
// without a pool (or the memory to queue it) it runs at once on this thread, and its byte is
// seen all the same.
void background_hand_off(background_waiter *job, vmstruct *vm);
// On a worker: runs the work and writes the one byte that tells the main loop it is done.
void run_callback(void *job);
// On the main thread once fd (the job's read end) is readable: resumes the task when it still
// waits, then releases the job.
void network_callback(int fd, void *job);
// The external task queue of the jobs whose task still waits, in handle order, each with the
// status "waiting on thread %d". A kill leaves the job running and only forgets its task.
task_enum_action background_enumerator(task_closure closure, void *data);
// Unregisters and closes the pipe, releases the values and the title, and removes the job
// from the table; the numbering starts again at 1 when the table becomes empty. Never while
// the job is queued on a pool or running.
void deallocate_background_waiter(background_waiter *job);
