// Properties. Stand-in until properties exist: no property is ever found. What the object
// store needs of an object's definitions and slots (release, size, owner fix-up) is real.
#include "database/db_properties.h"

#include "database/db_objects.h"
#include "runtime/storage.h"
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

void dbpriv_release_properties(Object *o) {
    for (int32_t i = 0; i < o->propdefs.cur; i++) free_str(o->propdefs.l[i].name);
    myfree(o->propdefs.l, M_PROPDEF);
    o->propdefs = {0, 0, nullptr};
    for (int32_t i = 0; i < o->propval_count; i++) free_var(o->propvals[i].value);
    myfree(o->propvals, M_PVAL);
    o->propvals = nullptr;
    o->propval_count = 0;
}

Num dbpriv_properties_bytes(const Object *o) {
    Num bytes = 0;
    for (int32_t i = 0; i < o->propdefs.cur; i++)
        bytes += 16 + 1 + (o->propdefs.l[i].name ? memo_strlen(o->propdefs.l[i].name) : 0);
    for (int32_t i = 0; i < o->propval_count; i++) bytes += 16 + value_bytes(o->propvals[i].value);
    return bytes;
}

void dbpriv_replace_property_owners(Object *o, Objid from, Objid to) {
    for (int32_t i = 0; i < o->propval_count; i++)
        if (o->propvals[i].owner == from) o->propvals[i].owner = to;
}
