// Waifs. Stand-in until waifs exist: the destroyed-waif table is real, a waif's size is that
// of its record alone, and copying one stops the server as it always will.
#include "database/waif.h"

#include "server/server.h"

std::map<Waif *, bool> destroyed_waifs;

int waif_bytes(Waif *) { return 56; }

Var dup_waif(Waif *) {
    panic_vesk("can't dup waif yet");
}
