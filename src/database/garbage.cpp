// Cycle collector. Stand-in until the collector exists: it keeps the colour and buffered-bit
// contract of possible roots and holds them in a root buffer that nothing scans yet.
#include "database/garbage.h"

#include <vector>

#include "runtime/storage.h"

static std::vector<Var> roots;

void gc_possible_root(Var v) {
    gc_color c = gc_get_color(v.v.ptr);
    if (c == GC_GREEN || c == GC_YELLOW || c == GC_PURPLE) return;
    gc_set_color(v.v.ptr, GC_PURPLE);
    if (!gc_is_buffered(v.v.ptr)) {
        gc_set_buffered(v.v.ptr, true);
        roots.push_back(v);
    }
}

size_t gc_roots_count() { return roots.size(); }
