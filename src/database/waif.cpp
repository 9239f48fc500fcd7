// Waifs. Stand-in until waifs exist: the destroyed-waif table is real, a waif's size is that
// of its record alone, copying one stops the server as it always will, and no class property
// table is ever built, so there is none to free or rename. Owns the table of destroyed waifs.
#include "database/waif.h"

#include <map>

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
