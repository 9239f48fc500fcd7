// The object store. Until the object table exists these are stand-ins: no object is valid,
// nobody is a wizard (unless a test names one), and destroying an anonymous object only
// marks it invalid and drops the values it holds.
#include "database/db_objects.h"

#include "runtime/storage.h"
#include "runtime/utils.h"

int valid(Objid) { return 0; }

static Objid stand_in_wizard = NOTHING;

int is_wizard(Objid oid) { return oid != NOTHING && oid == stand_in_wizard; }

void db_stand_in_set_wizard(Objid oid) { stand_in_wizard = oid; }

void db_destroy_anonymous_object(Object *o) {
    free_str(o->name);
    o->name = nullptr;
    free_var(o->parents);
    o->parents = nothing;
    db_object_set_flag(o, OBJFLAG_INVALID);
}
