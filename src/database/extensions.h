// The built-ins that report on the database's internals: the callable-verb cache's counters
// (extensions.cpp) and the cycle collector's run_gc() and gc_stats() (garbage.cpp).
#pragma once

void register_gc();
void register_extensions();
