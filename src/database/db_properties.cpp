// Properties. Stand-in until the object store exists: no property is ever found.
#include "database/db_properties.h"

#include "database/db_objects.h"
#include "runtime/utils.h"

db_prop_handle db_find_property(Var, const char *, Var *) { return {nullptr, 0, NOTHING}; }

Objid get_system_object(const char *name) {
    if (!valid(SYSTEM_OBJECT)) return NOTHING;
    Var value;
    db_prop_handle h = db_find_property(obj_var(SYSTEM_OBJECT), name, &value);
    if (!h.ptr) return NOTHING;
    if (value.type == TYPE_OBJ) return value.v.obj;
    if (h.built_in) free_var(value);
    return NOTHING;
}
