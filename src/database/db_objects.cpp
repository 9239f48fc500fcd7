// The object store. Until the object table exists these are stand-ins: no object is valid,
// nobody is a wizard, and destroying an anonymous object only marks it invalid and drops
// the values it holds.
#include "database/db_objects.h"

#include "runtime/storage.h"
#include "runtime/utils.h"

int valid(Objid) { return 0; }

int is_wizard(Objid) { return 0; }

void db_destroy_anonymous_object(Object *o) {
    free_str(o->name);
    o->name = nullptr;
    free_var(o->parents);
    o->parents = nothing;
    db_object_set_flag(o, OBJFLAG_INVALID);
}
