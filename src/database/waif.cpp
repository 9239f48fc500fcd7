// Waifs. Stand-in until waifs exist: the destroyed-waif table is real, a waif's size is that
// of its record alone, and copying one stops the server as it always will. Owns the table of
// destroyed waifs.
#include "database/waif.h"

#include <map>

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
