// Properties: the definitions on their defining objects, the value slots every object keeps
// for its own and its ancestors' properties, the lookup by name (clear values, the eleven
// built-in properties), adding, deleting and renaming definitions, and the property side of
// a change of parents.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/structures.h"

struct Object;

enum db_prop_flag {
    PROPFLAG_READ = 1,
    PROPFLAG_WRITE = 2,
    PROPFLAG_CHOWN = 4,
};

// The built-in properties by number; 0 is an ordinary property.
enum db_builtin_prop {
    BP_NONE,
    BP_NAME,
    BP_OWNER,
    BP_PROGRAMMER,
    BP_WIZARD,
    BP_R,
    BP_W,
    BP_F,
    BP_A,
    BP_LOCATION,
    BP_LAST_MOVE,
    BP_CONTENTS,
};

// A property defined on an object.
struct Propdef {
    const char *name; // refcounted, in the case in which it was defined
    int32_t hash;     // str_hash of the name
};

// One property value an object holds. An object's slots are its own properties' first, then
// one block per ancestor in the order of db_ancestors, each in its definitions' order.
struct Pval {
    Var value; // CLEAR: inherited from the parents
    Objid owner;
    uint16_t perms; // db_prop_flag bits
};

// The result of a lookup, valid until the object's slots are laid out anew.
struct db_prop_handle {
    int built_in;    // a db_builtin_prop
    Object *definer; // the defining object; null for a built-in
    void *ptr;       // the object's Pval, or for a built-in its record; null when not found
};

// Looks name up on obj (OBJ or ANON): built-in names first, then obj's own definitions, then
// its ancestors'. When found and value is not null, *value is the effective value: a new
// reference for a built-in, borrowed from the slots for an ordinary property (a clear value
// resolved through the parents).
db_prop_handle db_find_property(Var obj, const char *name, Var *value);
int db_is_property_built_in(db_prop_handle h);
int db_is_property_defined_on(db_prop_handle h, Var obj);
// The slot's own value, borrowed (CLEAR stays CLEAR); a built-in's field value as a new
// reference.
Var db_property_value(db_prop_handle h);
// Takes over value. A built-in accepts only what it can hold (STR name, OBJ owner, any truth
// for the flags, nothing for location, last_move and contents): callers check first, since
// anything else is an internal error that stops the server.
void db_set_property_value(db_prop_handle h, Var value);
// Owner and perms of an ordinary property's slot; a built-in handle stops the server.
Objid db_property_owner(db_prop_handle h);
void db_set_property_owner(db_prop_handle h, Objid owner);
unsigned db_property_flags(db_prop_handle h);
void db_set_property_flags(db_prop_handle h, unsigned flags);
// 1 when the slot's perms hold f, progr owns the slot, or progr is a wizard.
int db_property_allows(db_prop_handle h, Objid progr, db_prop_flag f);

// Defines name on obj with value (the slot takes its own reference), owner and perms; every
// permanent descendant gets a clear slot. 0, changing nothing, when obj already has a
// property of that name (own, inherited or built-in) or a descendant defines it.
int db_add_propdef(Var obj, const char *name, Var value, Objid owner, unsigned flags);
// Removes obj's own definition and its slots in obj and every descendant; 0 when obj defines
// no such property.
int db_delete_propdef(Var obj, const char *name);
// Renames obj's own definition; 0 when obj defines no `old`, or when `new_name` (unless it
// differs from `old` only in case) is found on obj or defined on a descendant.
int db_rename_propdef(Var obj, const char *old, const char *new_name);
int db_count_propdefs(Var obj);
// Calls fn(data, name) for each of obj's own definitions in order (fn(data, value) for each
// of its slots); stops at the first nonzero answer and returns 1, else 0.
typedef int (*db_propdef_func)(void *data, const char *name);
int db_for_all_propdefs(Var obj, db_propdef_func fn, void *data);
typedef int (*db_propval_func)(void *data, Var value);
int db_for_all_propvals(Var obj, db_propval_func fn, void *data);
// The loader's definition: a new reference to the refcounted name, and its hash.
Propdef dbpriv_new_propdef(const char *name);

// 1 when obj can take new_parents (OBJ or LIST of OBJ) without two properties of one name in
// a layout: no name is defined twice in the new ancestry, nor both there and on obj, below it
// or on one of the anonymous children carried along (anon_kids: LIST of ANON, or no list).
int dbpriv_check_properties_for_chparent(Var obj, Var new_parents, Var anon_kids);
// Re-lays the slots of o (OBJ or ANON) from the layout of old_ancestors to that of
// new_ancestors (each: o first, then its ancestors in db_ancestors order), after its parents
// changed. Every parent of o that is itself being re-laid must have been re-laid already.
void dbpriv_fix_properties_after_chparent(Var o, Var old_ancestors, Var new_ancestors);

// The object held in #0's property of that name; NOTHING when #0 is not valid, has no such
// property, or the value is not an object.
Objid get_system_object(const char *name);

// Releases o's property definitions (names and array) and value slots (values and array);
// o is left with none.
void dbpriv_release_properties(Object *o);
// object_bytes()'s share for o's properties: 16 plus the name's length plus 1 per definition,
// 16 plus the value's size per slot.
Num dbpriv_properties_bytes(const Object *o);
// Every value slot of o owned by `from` becomes owned by `to`.
void dbpriv_replace_property_owners(Object *o, Objid from, Objid to);
// The invariant checker's share for one object (OBJ or ANON): definitions sound (names,
// hashes, counts), one slot per property of the object and its ancestors, the definer's own
// slots never clear. Empty when they hold, else what is broken.
std::string dbpriv_check_property_slots(Var obj);
