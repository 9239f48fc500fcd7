// The object store. Until the object table exists these are stand-ins: no object is valid,
// nobody is a wizard unless a test says so, and destroying an anonymous object only marks it
// invalid and drops the values it holds.
#include "database/db_objects.h"

#include <set>

#include "runtime/storage.h"
#include "runtime/utils.h"

static std::set<Objid> stand_in_wizards;

int valid(Objid) { return 0; }

int is_wizard(Objid oid) { return stand_in_wizards.count(oid) != 0; }

void set_wizard_stand_in(Objid oid, bool on) {
    if (on) stand_in_wizards.insert(oid);
    else stand_in_wizards.erase(oid);
}

void db_destroy_anonymous_object(Object *o) {
    free_str(o->name);
    o->name = nullptr;
    free_var(o->parents);
    o->parents = nothing;
    db_object_set_flag(o, OBJFLAG_INVALID);
}
