// The wizard setter of tests/database/stand_ins.h: a real wizard object at the asked number,
// made for the test and destroyed again when the test takes the flag back.
#include "database/stand_ins.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "database/db_objects.h"

static std::set<Objid> made_for_tests;

// Creates object oid, reserving the free numbers below it. In an empty store #0 is made as a
// plain object rather than reserved, so that server options can still be set on it.
static void make_object_at(Objid oid) {
    if (oid < 1 && db_last_used_objid() >= oid) {
        fprintf(stderr, "set_wizard_stand_in: #%lld cannot be made\n", static_cast<long long>(oid));
        abort();
    }
    if (oid > 0 && db_last_used_objid() < 0) {
        db_create_object(SYSTEM_OBJECT);
        made_for_tests.insert(SYSTEM_OBJECT);
    }
    while (db_last_used_objid() < oid - 1) dbpriv_new_recycled_object();
    db_create_object(oid);
    made_for_tests.insert(oid);
}

void set_wizard_stand_in(Objid oid, bool on) {
    if (on) {
        if (!valid(oid)) make_object_at(oid);
        db_set_object_flag(oid, OBJFLAG_WIZARD);
        return;
    }
    if (!valid(oid)) return;
    db_clear_object_flag(oid, OBJFLAG_WIZARD);
    if (made_for_tests.erase(oid)) {
        db_destroy_object(oid);
        if (made_for_tests.erase(SYSTEM_OBJECT) && valid(SYSTEM_OBJECT)) db_destroy_object(SYSTEM_OBJECT);
        db_reset_last_used_objid();
    }
}
