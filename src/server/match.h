// Object matching: the object a player means by a phrase of a command line.
#pragma once

#include "runtime/structures.h"

// The object that phrase names for player: "" gives NOTHING; "#N" the object N when it is
// valid; "me" and "here" the player and its location; otherwise the object among the
// player's contents and then its location's whose name or alias is the phrase (or failing
// that, begins with it), AMBIGUOUS when two objects fit equally, FAILED_MATCH when none does.
Objid match_object(Objid player, const char *phrase);
