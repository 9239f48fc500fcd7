// Verbs. Until the verb records and the callable-verb cache exist: the record's release,
// size and owner fix-up that the object store calls, and a flush with no cache behind it.
#include "database/db_verbs.h"

#include "database/db_objects.h"
#include "language/program.h"
#include "runtime/storage.h"

void db_priv_affected_callable_verb_lookup() {}

void dbpriv_release_verbs(Object *o) {
    Verbdef *v = o->verbdefs;
    o->verbdefs = nullptr;
    while (v) {
        Verbdef *next = v->next;
        free_str(v->names);
        if (v->program) free_program(v->program);
        myfree(v, M_VERBDEF);
        v = next;
    }
}

Num dbpriv_verbs_bytes(const Object *o) {
    Num bytes = 0;
    for (const Verbdef *v = o->verbdefs; v; v = v->next) {
        bytes += 41;
        if (v->names) bytes += memo_strlen(v->names);
        if (v->program) bytes += program_bytes(v->program);
    }
    return bytes;
}

void dbpriv_replace_verb_owners(Object *o, Objid from, Objid to) {
    for (Verbdef *v = o->verbdefs; v; v = v->next)
        if (v->owner == from) v->owner = to;
}
