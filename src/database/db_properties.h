// Properties: definitions, value slots and the lookup through inheritance.
#pragma once

#include "runtime/structures.h"

struct db_prop_handle {
    void *ptr; // null when nothing was found
    int built_in;
    Objid definer;
};

db_prop_handle db_find_property(Var obj, const char *name, Var *value);
// The object held in #0's property of that name; NOTHING when #0 is not valid, has no such
// property, or the value is not an object.
Objid get_system_object(const char *name);
