// The object store: the Object record, the table of numbered objects, the users list, the
// location, parent and child links with their walks and the ancestor cache, changes of
// parents, and anonymous objects. is_wizard and db_release_anonymous answer the value
// runtime's calls (runtime/hooks.h). Everything here belongs to the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/hooks.h"
#include "runtime/structures.h"

struct Pval;
struct Propdef;
struct Verbdef;
struct WaifPropdefs;

enum db_object_flag {
    OBJFLAG_USER = 0,
    OBJFLAG_PROGRAMMER = 1,
    OBJFLAG_WIZARD = 2,
    OBJFLAG_READ = 4,
    OBJFLAG_WRITE = 5,
    OBJFLAG_FERTILE = 7,
    OBJFLAG_ANONYMOUS = 8,
    OBJFLAG_INVALID = 9,
    OBJFLAG_RECYCLED = 10,
};

struct propdef_list {
    int32_t max;
    int32_t cur;
    Propdef *l;
};

struct Object {
    Objid id;        // -1 for an anonymous object, except while a dump or load numbers it
    Objid owner;
    const char *name;
    int32_t flags;
    Var location;    // OBJ
    Var last_move;   // MAP {"time", "source"}, or INT 0 under clear_last_move
    Var contents;    // LIST of OBJ
    Var parents;     // OBJ (#-1 for none) or LIST of OBJ
    Var children;    // LIST of OBJ: permanent objects naming this one among their parents
    Pval *propvals;
    int32_t propval_count;
    Verbdef *verbdefs;
    propdef_list propdefs;
    // Layout stamp, renewed at every re-layout of the object's property slots. 64 bits, so
    // that the counter never wraps within a run and a stale anonymous object never passes.
    uint64_t nonce;
    WaifPropdefs *waif_propdefs;
};

// Set by the -m option: objects keep INT 0 as their last move and moves do not record one.
extern bool clear_last_move;

// ---- the table and its numbers ----

// The object numbered oid, or null when the number is negative, past the table or recycled.
Object *dbpriv_find_object(Objid oid);
int valid(Objid oid);
Objid db_last_used_objid();
// Lowers the highest number in use to the highest occupied slot; empties the ancestor cache.
void db_reset_last_used_objid();
// Gives back the numbers a failed create took: see the rule at the definition.
void db_set_last_used_objid(Objid objid);
// A new empty object, in the free slot n when 1 <= n < the numbers in use (recreate), else
// at the next number. Owner and parents are the caller's to set.
Objid db_create_object(Objid n);
// Writes the creation values of every field but id, owner, nonce and waif_propdefs.
void db_init_object(Object *o);
// The loader's create: the slot rule of db_create_object, only id and waif_propdefs set,
// every other field zero for the loader to fill. Null when a damaged file names an object
// for a slot that is already taken.
Object *dbpriv_new_object(Objid n);
// Reserves the next number as an empty slot; 0 when the slot is somehow taken.
int dbpriv_new_recycled_object();
// Frees a barren orphan (no location, contents, parents or children); panics otherwise.
void db_destroy_object(Objid oid);
void dbpriv_assign_nonce(Object *o);
// After a load: the anonymous objects the file numbered leave the loader's table, each with a
// fresh nonce in number order and its number gone.
void dbpriv_after_load();
// After a failed load: every object, numbered or anonymous, and the users list are freed,
// whatever links the half-read records hold; the store is empty.
void dbpriv_clear_store();
// After a dump that did not end the process: every anonymous object numbered past `last`
// leaves the table again, unnumbered, and the numbers in use end at `last`.
void dbpriv_unnumber_anonymous(Objid last);

// ---- anonymous objects ----

// Detaches the fresh object n into an anonymous one and gives its number back (last: the
// highest number in use before its create). Returns the record with one reference.
Object *db_make_anonymous(Objid n, Objid last);
// Empties an anonymous object and marks it invalid; safe to call again. Its block lives
// until its last reference goes.
void db_destroy_anonymous_object(Object *o);
// 1 when every parent is a valid permanent object with a nonce no newer than o's own; on
// failure o is marked invalid for good.
int parents_ok(Object *o);
// For ANON: holds an object, not marked invalid, parents_ok. Otherwise valid() of the number.
int is_valid(Var v);
// Writes the number of an ANON value for a dump, numbering its object now if needed; -1 for
// none or an invalid object.
void db_write_anonymous(Var v);
// Reads the number of an ANON value during a load: a new reference to the object the load
// keeps for that number, made empty (a placeholder) when it is first met, or no object for
// -1. The placeholders live beside the numbered table, never in it. A number below the
// objects read so far or at dbpriv_anonymous_limit fails the input (dbio_input_fail).
Var db_read_anonymous();
// The loader's view of the placeholders: the one for number n (null when none), and the
// lowest number at or past `from` that has one (INT64_MAX when none).
Object *dbpriv_anonymous_placeholder(Objid n);
Objid dbpriv_next_anonymous_number(Objid from);
// Bounds the table a damaged file can make the loader allocate; the loader sets it from the
// file's size (every number awaits a record of several bytes), no bound otherwise.
extern Objid dbpriv_anonymous_limit;

// ---- accessors: by number, by OBJ or ANON value (the 2 forms), by record (dbpriv_) ----

Objid db_object_owner(Objid oid);
Objid db_object_owner2(Var obj);
Objid dbpriv_object_owner(const Object *o);
void db_set_object_owner(Objid oid, Objid owner);
void dbpriv_set_object_owner(Object *o, Objid owner);
const char *db_object_name(Objid oid);
const char *dbpriv_object_name(const Object *o);
// Releases the old name; the reference to the refcounted `name` passes to the object.
void dbpriv_set_object_name(Object *o, const char *name);
Objid db_object_location(Objid oid);
Objid dbpriv_object_location(const Object *o);
// Borrowed fields.
Var dbpriv_object_last_move(const Object *o);
Var dbpriv_object_contents(const Object *o);
Var db_object_parents(Objid oid);
Var db_object_parents2(Var obj);
Var db_object_children2(Var obj);

int db_object_has_flag2(Var obj, db_object_flag f);
int dbpriv_object_has_flag(const Object *o, db_object_flag f);
// Setting or clearing OBJFLAG_USER of a permanent object also edits the users list.
void db_set_object_flag(Objid oid, db_object_flag f);
void db_set_object_flag2(Var obj, db_object_flag f);
void dbpriv_set_object_flag(Object *o, db_object_flag f);
void db_clear_object_flag(Objid oid, db_object_flag f);
void dbpriv_clear_object_flag(Object *o, db_object_flag f);
// Borrowed; every permanent object with the user flag.
Var db_all_users();
// The loader's setter; takes over the list.
void dbpriv_set_all_users(Var users);

// 1 when oid is valid and has the flag.
int is_programmer(Objid oid);
int is_user(Objid oid);
// 1 when progr is a valid wizard or owns obj, else obj's flag bit.
int db_object_allows(Var obj, Objid progr, db_object_flag f);

// Calls fn(data, element) for each element of oid's contents (children) in order, reading the
// list afresh before each call; stops at the first nonzero answer and returns 1, else 0.
typedef int (*db_object_func)(void *data, Objid element);
int db_for_all_contents(Objid oid, db_object_func fn, void *data);
int db_for_all_children(Objid oid, db_object_func fn, void *data);

// ---- moves, walks and maintenance ----

// Moves what into where (#-1 for nowhere) at position (<= 0: last) and records the move.
void db_change_location(Objid what, Objid where, int position);
// Depth-first walks over children, locations and parents, each object once (the first path
// wins); `full` puts obj itself first. obj is OBJ or ANON; the lists are new.
Var db_descendants(Var obj, bool full);
Var db_all_locations(Var obj, bool full);
Var db_find_ancestors(Var obj, bool full);
// db_find_ancestors through the cache for permanent objects with parents.
Var db_ancestors(Var obj, bool full);
void db_clear_ancestor_cache();
// Drops oid's cached ancestors (a change of its parents), logging when others still hold
// the list.
void db_drop_ancestor_cache_entry(Objid oid);
// 1 when obj is parent or descends from it.
int db_object_isa(Var obj, Var parent);
// Moves object n to the lowest free number below it, if any; returns its number.
Objid db_renumber_object(Objid n);
// Every owner, verb owner and property owner equal to oid becomes #-1.
void db_fixup_owners(Objid oid);
// The memory estimate of object_bytes().
Num db_object_bytes(Var obj);

// ---- changing parents ----

// Why db_change_parents refuses, in the order it checks.
enum chparent_refusal {
    CHPARENT_OK,
    CHPARENT_BAD_PARENTS,         // a parent named twice, or one that is not an OBJ
    CHPARENT_BAD_ANON_KIDS,       // a carried child named twice, not ANON, not valid, or not a
                                  // child of the object
    CHPARENT_PROPERTY_CONFLICT,   // dbpriv_check_properties_for_chparent
};
chparent_refusal dbpriv_chparent_refusal(Var obj, Var new_parents, Var anon_kids);
// Gives obj (OBJ or ANON) new_parents (OBJ, #-1 for none, or LIST of OBJ; borrowed, a list
// is copied) and re-lays the property slots of obj, of its descendants and of the anonymous
// children carried along (anon_kids: LIST of ANON; anything else carries none), which stay
// valid. 1 when done; 0 when refused, with nothing changed. The callers have checked that
// every new parent is valid and neither obj nor one of its descendants.
int db_change_parents(Var obj, Var new_parents, Var anon_kids);

// The store's invariants (locations and contents agree, parents and children agree,
// anonymous objects in no list, the users list matches the user flags, each slot's number,
// the ancestor cache up to date, each object's property slots match its definitions and
// ancestry): an empty string when they hold, else the first broken one.
std::string db_check_invariants();

// A reference suitable for handing to programmer progr: anonymous objects it may not see
// come back as an ANON with no object.
Var anonymizing_var_ref(Var v, Objid progr);
