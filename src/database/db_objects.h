// The object store: the Object record, the object table and anonymous objects.
#pragma once

#include <cstdint>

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
int is_wizard(Objid oid);
// Stand-in until the object table exists: makes is_wizard answer `on` for oid (tests).
void set_wizard_stand_in(Objid oid, bool on);
// Empties an anonymous object whose last reference went while it was invalid.
void db_destroy_anonymous_object(Object *o);
