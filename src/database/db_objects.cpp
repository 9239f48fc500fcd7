// The object store. Until the object table exists these are stand-ins: no object is valid,
// nobody is a wizard unless a test says so, and destroying an anonymous object only marks it
// invalid and drops the values it holds.
#include "database/db_objects.h"

#include <set>

#include "database/hooks.h"
#include "database/quota.h"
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

bool db_release_anonymous(Var v) {
    Object *o = v.v.anon;
    if (db_object_has_flag(o, OBJFLAG_RECYCLED)) return true;
    if (db_object_has_flag(o, OBJFLAG_INVALID)) {
        incr_quota(o->owner);
        db_destroy_anonymous_object(o);
        return true;
    }
    queue_anonymous_object(v);
    return false;
}

Var anonymizing_var_ref(Var v, Objid progr) {
    if (v.type != TYPE_ANON) return var_ref(v);
    if (v.v.anon && valid(progr) && (is_wizard(progr) || v.v.anon->owner == progr))
        return complex_var_ref(v);
    Var hidden;
    hidden.type = TYPE_ANON;
    hidden.v.anon = nullptr;
    return hidden;
}
