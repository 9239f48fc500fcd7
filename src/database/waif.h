// Waifs: small refcounted instances of a class object.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/structures.h"

struct WaifPropdefs;

struct Waif {
    Objid waif_class; // the class object; #-1 after the class was recycled
    Objid owner;
    WaifPropdefs *propdefs;
    Var *propvals;
    uint64_t map[3];
};

// Waifs whose last reference went, each with whether its recycle verb has run.
extern std::map<Waif *, bool> destroyed_waifs;

int waif_bytes(Waif *w);
Var dup_waif(Waif *w);
