// One-shot timers of the main thread: wall-clock timers multiplexed onto alarm() and
// SIGALRM, and at most one CPU-time timer on the main thread's own CPU clock (SIGVTALRM).
#pragma once

#include <cstdint>

// Ids are drawn from one 64-bit counter shared by every kind of timer: never -1 (the
// "no timer" answer), never reused within a run.
typedef int64_t timer_id;
// Runs inside the signal handler, so it only records what happened.
typedef void (*timer_proc)(timer_id id, void *data);

// These belong to the main thread.
timer_id set_timer(unsigned seconds, timer_proc proc, void *data);
// -1 when a CPU-time timer is already set or none is available.
timer_id set_virtual_timer(unsigned seconds, timer_proc proc, void *data);
// 1 if the timer existed, else 0.
int cancel_timer(timer_id id);
// Whole seconds until the timer fires; 0 when it is due, overdue or unknown.
unsigned timer_wakeup_interval(timer_id id);
// Waits until a wall-clock timer of that many seconds has fired, whatever other signals
// arrive meanwhile.
void timer_sleep(unsigned seconds);
// Unblocks the timer signals, for code that left a handler other than by returning.
void reenable_timers();
int virtual_timer_available();

// Called by each new thread other than the main one: blocks there the asynchronous signals
// (timers, children, shutdown, hang-up and the user signals), so that they reach the main
// thread. Changes no handler.
void block_async_signals();
