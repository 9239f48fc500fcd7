// Waifs: small refcounted instances of a class object, whose properties are the class's ":"
// properties. waif_stored_values, dup_waif and waif_released answer the value runtime's calls
// (runtime/hooks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/hooks.h"
#include "runtime/structures.h"

struct Object;

// 56 plus the value_bytes of every stored value, after bringing the waif up to date.
int waif_bytes(Waif *w);
struct Propdef;

// The ":" properties of a class and its ancestors, in db_ancestors order (class first) and
// each object's definition order; shared by the class and its waifs. Each name is a
// reference to the defining Propdef's own string.
struct WaifPropdefs {
    int32_t refcount;
    int32_t length;
    Propdef *defs;
};

struct Waif {
    Objid waif_class; // the class object; #-1 after the class was recycled
    Objid owner;
    WaifPropdefs *propdefs;
    // Stored values: those of properties below 96 whose map bit is set, packed in index
    // order, then one slot (CLEAR when unset) for each property from 96 on. Null when none.
    Var *propvals;
    uint64_t map[3]; // bit i % 32 of word i / 32: property i (< 96) has a stored value
};

constexpr int WAIF_MAPPED_PROPS = 96;
constexpr char WAIF_PROP_PREFIX = ':';

// A new waif of class (which must name an object) owned by owner; one reference.
Var new_waif(Objid waif_class, Objid owner);
// Frees a waif whose last reference went, with its stored values.
void free_waif(Waif *w);
// 1 when value is waif, or holds it in a list or in a stored value of a waif inside (maps and
// anonymous objects are not searched).
int refers_to(Var value, Var waif);

// Live waifs, in all and of one class.
int64_t live_waif_count();
int32_t live_waifs_of_class(Objid waif_class);

// The waifs whose last reference went, each once however often that happened, until the
// main loop has run their recycle verbs.
size_t destroyed_waif_count();
// Whether w is among them and its recycle verb has not run yet.
bool waif_awaits_recycle(Waif *w);
// Runs a destroyed waif's recycle verb; the waif is borrowed (no references are left to it).
using waif_recycle_runner = void (*)(Var waif);
// The main loop's step: run_recycle (when given) runs for each destroyed waif whose verb has
// not run, which is then marked as run; then each marked waif that nothing holds is freed and
// leaves the table. One that its verb stored somewhere stays, marked, so that its verb never
// runs twice; waifs released meanwhile wait for the next step.
void sweep_destroyed_waifs(waif_recycle_runner run_recycle = nullptr);

// Builds class's table of ":" properties afresh, releasing the previous one.
void gen_waif_propdefs(Object *waif_class);
// Drops one reference to a class's property table; the last one frees it.
void free_waif_propdefs(WaifPropdefs *table);
// A property of class o is renamed from `old` to new_name, both the definition's stored
// (refcounted) names: o's table follows the name, or is released to be rebuilt on demand.
void waif_rename_propdef(Object *o, const char *old, const char *new_name);

// The database record of a waif (the value codec meets TYPE_WAIF): "c" and the waif the first
// time a dump meets it, "r" and its save index after that. The codec drives a record in steps,
// so that waifs held in waifs nest in its own work list: write_waif writes the head (the whole
// "r" record, or "c", the class, the owner and the table length), and write_waif_value then
// writes each stored value's index line and hands the value over, until it writes the end.
// The pair around a dump resets the save indexes, so that a retried dump writes the same
// records again.
struct waif_writing {
    Waif *w;
    int32_t count; // the table length
    int32_t next;  // the next property index to look at
    int32_t slot;  // its slot among the stored values, when it has one
};
void write_waif(Var w);
// After write_waif: true, with *record, when its head opened a record whose values follow.
bool waif_record_opened(waif_writing *record);
// Writes the next stored value's index line and gives the value (borrowed) in *value; false
// after writing the record's end.
bool write_waif_value(waif_writing *record, Var *value);
void waif_before_saving();
void waif_after_saving();
// The reader's side, in the same steps: read_waif reads the head (the codec met TYPE_WAIF) and
// gives the whole value of an "r" record, or the new waif of a "c" record, registered under its
// index before its values; read_waif_index then reads each index line and read_waif_value
// stores the value read after it. The pair around a load makes and frees the index table, and
// gives every loaded waif its class's table.
struct waif_reading {
    size_t load_index; // the waif's index in this load
    int32_t count;     // the table length the file gives
    int32_t index;     // the index line last read, -1 before the first
};
Var read_waif();
// After read_waif: true, with *record, when it read a whole "c" head; its index lines follow.
bool waif_record_opened(waif_reading *record);
// Reads the next index line: true when a value follows it; false at the record's end (its
// closing line read) or when the input failed (a bad index, a bad end, the end of the file).
bool read_waif_index(waif_reading *record);
// Takes value over as that of the index last read.
void read_waif_value(const waif_reading *record, Var value);
void waif_before_loading();
void waif_after_loading();

// Property access on a waif by programmer progr: E_NONE with *value a new reference, or the
// error. waif_put_prop takes value over on success and leaves it to the caller otherwise.
enum error waif_get_prop(Waif *w, const char *name, Var *value, Objid progr);
enum error waif_put_prop(Waif *w, const char *name, Var value, Objid progr);

// new_waif() and waif_stats().
void register_waif();
