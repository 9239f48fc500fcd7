// Waifs. Stand-in until waifs exist: the destroyed-waif table is real, a waif's size is that
// of its record alone, copying one stops the server as it always will, and no class property
// table is ever built, so there is none to free or rename, and a saved waif has no values.
// Owns the table of destroyed waifs and the save indexes of a dump.
#include "database/waif.h"

#include <map>
#include <unordered_map>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "runtime/panic.h"

// Each destroyed waif with whether its recycle verb has run.
static std::map<Waif *, bool> destroyed_waifs;

int waif_bytes(Waif *) {
    return 56;
}

Var dup_waif(Waif *) {
    panic_vesk("can't dup waif yet");
}

Objid waif_class_of(const Waif *w) {
    return w->waif_class;
}

Objid waif_owner_of(const Waif *w) {
    return w->owner;
}

void waif_released(Waif *w) {
    destroyed_waifs.emplace(w, false);
}

size_t destroyed_waif_count() {
    return destroyed_waifs.size();
}

bool waif_awaits_recycle(Waif *w) {
    auto it = destroyed_waifs.find(w);
    return it != destroyed_waifs.end() && !it->second;
}

void forget_destroyed_waifs() {
    destroyed_waifs.clear();
}

void free_waif_propdefs(WaifPropdefs *) {}

// Releasing the table is always sound: it is rebuilt from the definitions on demand.
void waif_rename_propdef(Object *o, const char *, const char *) {
    free_waif_propdefs(o->waif_propdefs);
    o->waif_propdefs = nullptr;
}

// ---- the database record ----

static std::unordered_map<Waif *, int> save_index;

void waif_before_saving() { save_index.clear(); }
void waif_after_saving() { save_index.clear(); }

void write_waif(Var w) {
    auto [entry, first] = save_index.try_emplace(w.v.waif, static_cast<int>(save_index.size()));
    if (!first) {
        dbio_printf("r %d\n.\n", entry->second);
        return;
    }
    dbio_printf("c %d\n", entry->second);
    dbio_write_objid(w.v.waif->waif_class);
    dbio_write_objid(w.v.waif->owner);
    dbio_write_num(0); // no class table, so no property values
    dbio_write_num(-1);
    dbio_printf(".\n");
}

Var read_waif() {
    dbio_input_fail("DBIO_READ_VAR: Waif records cannot be read\n");
    return zero;
}

void waif_before_loading() {}
void waif_after_loading() {}

enum error waif_get_prop(Waif *, const char *, Var *, Objid) { return E_PROPNF; }
enum error waif_put_prop(Waif *, const char *, Var, Objid) { return E_PROPNF; }
