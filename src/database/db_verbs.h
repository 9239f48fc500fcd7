// Verbs: the Verbdef record of an object's verb list, the argument specifiers and the fifteen
// prepositions, the lookups by command, by name or position and by call (the callable-verb
// cache and its counters), and the accessors through a handle.
#pragma once

#include <cstdint>

#include "runtime/structures.h"

struct Object;
struct Program;

enum db_verb_flag : unsigned {
    VERBFLAG_READ = 0x1,
    VERBFLAG_WRITE = 0x2,
    VERBFLAG_EXEC = 0x4,
    VERBFLAG_DEBUG = 0x8,
};
// The flag bits of a verb's perms; above them sit the two object specifiers.
constexpr unsigned VERBFLAG_BITS = 0xF;

enum db_arg_spec : int {
    ASPEC_NONE = 0,
    ASPEC_ANY = 1,
    ASPEC_THIS = 2,
};

// PREPSPEC_ANY, PREPSPEC_NONE, or 0 to NUM_PREPS - 1, a preposition's number.
enum db_prep_spec : int {
    PREPSPEC_ANY = -2,
    PREPSPEC_NONE = -1,
};
constexpr int NUM_PREPS = 15;

struct Verbdef {
    const char *names; // refcounted; space-separated names
    Program *program;  // null until code is set
    Objid owner;
    uint16_t perms; // flag bits 0-3, direct-object specifier 4-5, indirect-object 6-7
    int16_t prep;   // preposition specifier
    Verbdef *next;  // the next verb of the same object
    // Whether the program leaves its frame's type constants as they came (see
    // db_verb_call_info); -1 until the first call asks, and again after new code.
    int8_t keeps_constants = -1;
};

// What a lookup found: the defining object and its verb.
struct found_verb {
    Object *definer;
    Verbdef *verb;
};
// The command, defined and indexed lookups each answer with a pair of their own, valid until
// their next call; the callable lookup with one inside the cache, valid until the next flush.
// Deleting a verb invalidates every handle to it.
typedef found_verb *db_verb_handle;

// ---- prepositions ----

// Splits each preposition's alternatives into words; the lookups build it on first use.
void dbpriv_build_prep_table();
// The number of the preposition among the argc command words, or -1. With first and last,
// the first word position that starts a preposition wins and *first, *last receive the
// phrase's first and last positions; without them the phrase must be all argc words.
int db_find_prep(int argc, char **argv, int *first, int *last);
// "#n" or n (0-14), or a preposition's words, up to a "/": its number, or -1.
db_prep_spec db_match_prep(const char *s);
// "none", "any", or the preposition's whole entry with every alternative; "?" for a code no
// preposition has.
const char *db_unparse_prep(db_prep_spec prep);

// ---- verb lists (obj is OBJ or ANON) ----

// Appends a verb without program; takes over the refcounted names. Returns its 1-based
// position.
int db_add_verb(Var obj, const char *names, Objid owner, unsigned flags, db_arg_spec dobj,
                db_prep_spec prep, db_arg_spec iobj);
// Unlinks the verb from its object and releases it.
void db_delete_verb(db_verb_handle h);
// 0 for a value that names no object.
int db_count_verbs(Var obj);
// Calls fn(data, names) for each verb in order; stops at the first nonzero answer and
// returns 1, else 0.
typedef int (*db_verb_func)(void *data, const char *names);
int db_for_all_verbs(Var obj, db_verb_func fn, void *data);

// ---- lookups (null when nothing is found) ----

// The first verb on oid or its ancestors named verb whose specifiers fit the command's.
db_verb_handle db_find_command_verb(Objid oid, const char *verb, db_arg_spec dobj,
                                    db_prep_spec prep, db_arg_spec iobj);
// One of obj's own verbs, by name or, with allow_numbers and a text that is a number, by
// 0-based position (a name match met first wins).
db_verb_handle db_find_defined_verb(Var obj, const char *text, int allow_numbers);
// obj's verb at the 1-based index.
db_verb_handle db_find_indexed_verb(Var obj, unsigned index);
// The executable verb a call of name on recv runs, through the cache. recv is OBJ, ANON or
// WAIF (which finds nothing here); any other type stops the server.
db_verb_handle db_find_callable_verb(Var recv, const char *name);

// ---- accessors through a handle (a null handle stops the server) ----

// OBJ, or the borrowed ANON of an anonymous definer.
Var db_verb_definer(db_verb_handle h);
const char *db_verb_names(db_verb_handle h);
// Takes over the refcounted names.
void db_set_verb_names(db_verb_handle h, const char *names);
Objid db_verb_owner(db_verb_handle h);
void db_set_verb_owner(db_verb_handle h, Objid owner);
unsigned db_verb_flags(db_verb_handle h);
// Replaces the flag bits; the specifiers stay.
void db_set_verb_flags(db_verb_handle h, unsigned flags);
// The program, or the shared empty one; borrowed.
Program *db_verb_program(db_verb_handle h);
// Frees the old program and takes over the new.
void db_set_verb_program(db_verb_handle h, Program *program);
void db_verb_arg_specs(db_verb_handle h, db_arg_spec *dobj, db_prep_spec *prep, db_arg_spec *iobj);
void db_set_verb_arg_specs(db_verb_handle h, db_arg_spec dobj, db_prep_spec prep, db_arg_spec iobj);
// What a verb call takes from the verb, read at once: the accessors' answers above, and
// whether the program (of the current version) names no type-constant slot but to push a
// copy of it, so that a frame of it ends with those slots as they were filled.
struct db_verb_call_info {
    Program *program; // borrowed
    Objid owner;
    Var definer; // borrowed
    const char *names;
    unsigned flags;
    bool keeps_constants;
};
db_verb_call_info db_verb_for_call(db_verb_handle h);
// A verb call's lookup on object o at once: false when o is not a valid object; otherwise *h
// is db_find_callable_verb's answer and, when it found a verb, *info what the call takes.
// name is a reference-counted string (a STR value's).
bool db_find_object_verb_for_call(Objid o, const char *name, db_verb_handle *h,
                                  db_verb_call_info *info);
// 1 when the verb has the flag, progr owns it, or progr is a wizard.
int db_verb_allows(db_verb_handle h, Objid progr, db_verb_flag flag);

// ---- the callable-verb cache ----

// Forgets every cached answer of the callable lookup; called before any change that could
// alter one.
void db_priv_affected_callable_verb_lookup();
// {hits, negative hits, misses, flushes, the 17 chain-length counts}.
Var db_verb_cache_stats();
// The same counts, written to the log.
void db_log_cache_stats();

// ---- for the object store ----

// Releases each verb of o (program, names, record); o is left without verbs.
void dbpriv_release_verbs(Object *o);
// object_bytes()'s share for o's verbs: per verb its names' length, 41 and its program's size.
Num dbpriv_verbs_bytes(const Object *o);
// Every verb of o owned by `from` becomes owned by `to`.
void dbpriv_replace_verb_owners(Object *o, Objid from, Objid to);
