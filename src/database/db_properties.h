// Properties: definitions, value slots and the lookup through inheritance.
#pragma once

#include <cstdint>

#include "runtime/structures.h"

struct Object;

// A property defined on an object.
struct Propdef {
    const char *name; // refcounted, in the case in which it was defined
    int32_t hash;     // str_hash of the name
};

// One property value an object holds: its own properties' first, then each ancestor's block.
struct Pval {
    Var value;
    Objid owner;
    uint16_t perms;
};

struct db_prop_handle {
    void *ptr; // null when nothing was found
    int built_in;
    Objid definer;
};

db_prop_handle db_find_property(Var obj, const char *name, Var *value);
// The object held in #0's property of that name; NOTHING when #0 is not valid, has no such
// property, or the value is not an object.
Objid get_system_object(const char *name);

// Releases o's property definitions (names and array) and value slots (values and array);
// o is left with none.
void dbpriv_release_properties(Object *o);
// object_bytes()'s share for o's properties: 16 plus the name's length plus 1 per definition,
// 16 plus the value's size per slot.
Num dbpriv_properties_bytes(const Object *o);
// Every value slot of o owned by `from` becomes owned by `to`.
void dbpriv_replace_property_owners(Object *o, Objid from, Objid to);
