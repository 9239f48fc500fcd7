// The object store: the Object record, the object table and anonymous objects. is_wizard and
// db_release_anonymous answer the value runtime's calls (runtime/hooks.h).
#pragma once

#include <cstdint>

#include "runtime/hooks.h"
#include "runtime/structures.h"

struct Pval;
struct Propdef;
struct Verbdef;
struct WaifPropdefs;

enum db_object_flag {
    OBJFLAG_USER = 0,
    OBJFLAG_PROGRAMMER = 1,
    OBJFLAG_WIZARD = 2,
    OBJFLAG_READ = 4,
    OBJFLAG_WRITE = 5,
    OBJFLAG_FERTILE = 7,
    OBJFLAG_ANONYMOUS = 8,
    OBJFLAG_INVALID = 9,
    OBJFLAG_RECYCLED = 10,
};

struct Propdefs {
    int32_t max;
    int32_t cur;
    Propdef *l;
};

struct Object {
    Objid id;
    Objid owner;
    const char *name;
    int32_t flags;
    Var location;
    Var last_move;
    Var contents;
    Var parents;
    Var children;
    Pval *propvals;
    int32_t propval_count;
    Verbdef *verbdefs;
    Propdefs propdefs;
    int32_t nonce;
    WaifPropdefs *waif_propdefs;
};

inline bool db_object_has_flag(const Object *o, db_object_flag f) { return (o->flags >> f) & 1; }
inline void db_object_set_flag(Object *o, db_object_flag f) { o->flags |= 1 << f; }

int valid(Objid oid);
// Empties an anonymous object whose last reference went while it was invalid.
void db_destroy_anonymous_object(Object *o);
// A reference suitable for handing to programmer progr: anonymous objects it may not see
// come back as an ANON with no object.
Var anonymizing_var_ref(Var v, Objid progr);
