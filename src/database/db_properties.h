// Properties: definitions, value slots and the lookup through inheritance.
#pragma once

#include "runtime/structures.h"

struct db_prop_handle {
    void *ptr; // null when nothing was found
    int built_in;
    Objid definer;
};

db_prop_handle db_find_property(Var obj, const char *name, Var *value);
