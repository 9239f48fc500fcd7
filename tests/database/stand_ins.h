// Test setters of the object database's stand-ins.
#pragma once

#include "runtime/structures.h"

// Makes is_wizard answer `on` for oid.
void set_wizard_stand_in(Objid oid, bool on);

// Empties the table of destroyed waifs.
void forget_destroyed_waifs();
