// Verbs: the Verbdef record of an object's verb list and the flush of the callable-verb cache.
// For now only what the object store needs of them: releasing, sizing and re-owning the verbs
// of one object.
#pragma once

#include <cstdint>

#include "runtime/structures.h"

struct Object;
struct Program;

struct Verbdef {
    const char *names; // refcounted; space-separated names
    Program *program;  // null until code is set
    Objid owner;
    uint16_t perms;    // flag bits 0-3, direct-object specifier 4-5, indirect-object 6-7
    int16_t prep;      // preposition specifier
    Verbdef *next;     // the next verb of the same object
};

// Forgets every cached answer of the callable-verb lookup; called before any change that
// could alter one.
void db_priv_affected_callable_verb_lookup();

// Releases each verb of o (program, names, record); o is left without verbs.
void dbpriv_release_verbs(Object *o);
// object_bytes()'s share for o's verbs: per verb its names' length, 41 and its program's size.
Num dbpriv_verbs_bytes(const Object *o);
// Every verb of o owned by `from` becomes owned by `to`.
void dbpriv_replace_verb_owners(Object *o, Objid from, Objid to);
