// The cycle collector: the root buffer that gc_possible_root (declared in runtime/hooks.h)
// fills, and the collection that finds cycles among lists, maps and anonymous objects and
// hands the anonymous objects of the garbage to finalization. register_gc is declared in
// database/extensions.h with the database's other reporting built-ins.
#pragma once

#include <cstdint>

#include "runtime/hooks.h"
#include "runtime/structures.h"

// Runs one collection over the buffered roots; main thread, between tasks. Garbage is not
// freed here: its counts are restored and its anonymous objects queued for finalization,
// whose destruction of them releases the references that formed the cycles.
void gc_collect();
// The values appended to the root buffer since the last collection.
int32_t gc_roots_count();
// Nonzero when run_gc() asked for a collection since the last one.
int32_t gc_run_called();
