// Waifs: small refcounted instances of a class object. waif_bytes, dup_waif and waif_released
// answer the value runtime's calls (runtime/hooks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/hooks.h"
#include "runtime/structures.h"

struct WaifPropdefs;

struct Waif {
    Objid waif_class; // the class object; #-1 after the class was recycled
    Objid owner;
    WaifPropdefs *propdefs;
    Var *propvals;
    uint64_t map[3];
};

// The waifs whose last reference went, each once however often that happened, until the
// main loop has run their recycle verbs.
size_t destroyed_waif_count();
// Whether w is among them and its recycle verb has not run yet.
bool waif_awaits_recycle(Waif *w);
