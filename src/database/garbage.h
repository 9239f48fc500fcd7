// The cycle collector's root buffer and its entry point from value release.
#pragma once

#include <cstddef>

#include "runtime/structures.h"

// Called when a LIST, MAP or ANON loses a reference but keeps others: a candidate root.
void gc_possible_root(Var v);
size_t gc_roots_count();
