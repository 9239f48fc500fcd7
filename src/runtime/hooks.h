// What the value runtime needs of the floors above it. Declared here and defined there, so
// that the runtime includes nothing higher: these lines are the runtime's upward boundary.
#pragma once

#include <csignal>

#include "runtime/package.h"
#include "runtime/structures.h"

struct Waif;

// ---- defined by the object database ----

// A LIST, MAP or ANON lost a reference but keeps others: a candidate root for the cycle
// collector.
void gc_possible_root(Var v);
// The last reference to the anonymous object v went (its count is 0). True when its block is
// to be freed now (recycled, or invalid and now emptied); false when the object store queued
// it for its recycle verb and keeps the block.
bool db_release_anonymous(Var v);
// A waif's stored values, brought up to date with its class: their count, and the array
// (borrowed) in *values. The value runtime sizes a waif as 56 bytes plus their value_bytes.
int32_t waif_stored_values(Waif *w, const Var **values);
// Waifs cannot be copied: stops the server.
Var dup_waif(Waif *w);
// The class object and the owner of a waif, which its literal form shows.
Objid waif_class_of(const Waif *w);
Objid waif_owner_of(const Waif *w);
// The last reference to the waif w went.
void waif_released(Waif *w);
int is_wizard(Objid oid);

// ---- defined by the interpreter ----

// Set by the running task's timer when its seconds are used up; long computations inside
// built-ins (pattern matching, compiling) poll it and give up.
extern volatile sig_atomic_t task_timed_out;

// ---- defined by the server ----

// The work of a background job: reads args, which the job owns, and stores a new value in
// *result. On a worker it must not change a reference count that the main thread can see, so
// what it needs beyond reading is prepared in args before the hand-off.
typedef void (*background_callback)(Var args, Var *result);

// Runs callback on args and answers with its result as the built-in's value. Consumes args
// and title (a string from str_dup, describing the job).
package background_thread(background_callback callback, Var args, char *title);
