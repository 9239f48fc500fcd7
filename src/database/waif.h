// Waifs: small refcounted instances of a class object. waif_bytes, dup_waif and waif_released
// answer the value runtime's calls (runtime/hooks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/hooks.h"
#include "runtime/structures.h"

struct Object;
struct WaifPropdefs;

struct Waif {
    Objid waif_class; // the class object; #-1 after the class was recycled
    Objid owner;
    WaifPropdefs *propdefs;
    Var *propvals;
    uint64_t map[3];
};

// The waifs whose last reference went, each once however often that happened, until the
// main loop has run their recycle verbs.
size_t destroyed_waif_count();
// Whether w is among them and its recycle verb has not run yet.
bool waif_awaits_recycle(Waif *w);

// Drops one reference to a class's property table; the last one frees it.
void free_waif_propdefs(WaifPropdefs *table);
// A property of class o is renamed from `old` (the definition's stored name) to new_name:
// o's table follows the name, or is released to be rebuilt on demand.
void waif_rename_propdef(Object *o, const char *old, const char *new_name);

// The database record of a waif (the value codec meets TYPE_WAIF): "c" and the waif the first
// time a dump meets it, "r" and its save index after that. The pair around a dump resets the
// save indexes, so that a retried dump writes the same records again.
void write_waif(Var w);
void waif_before_saving();
void waif_after_saving();
// The reader's side: read_waif reads one record (the codec met TYPE_WAIF); the pair around a
// load makes and frees the index table, and gives every loaded waif its class's table.
Var read_waif();
void waif_before_loading();
void waif_after_loading();

// Property access on a waif by programmer progr: E_NONE with *value a new reference, or the
// error. waif_put_prop takes value over on success and leaves it to the caller otherwise.
enum error waif_get_prop(Waif *w, const char *name, Var *value, Objid progr);
enum error waif_put_prop(Waif *w, const char *name, Var value, Objid progr);
