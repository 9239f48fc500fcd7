// Test setters of the object database's stand-ins.
#pragma once

#include "runtime/structures.h"

// Makes oid a wizard (creating the object, with free numbers below it, when it does not
// exist), or takes the flag back (destroying the object again if it was made here).
void set_wizard_stand_in(Objid oid, bool on);

// Empties the table of destroyed waifs.
void forget_destroyed_waifs();
