// The cycle collector's root buffer; gc_possible_root, its entry point from value release,
// is declared in runtime/hooks.h.
#pragma once

#include <cstddef>

#include "runtime/hooks.h"
#include "runtime/structures.h"

size_t gc_roots_count();
