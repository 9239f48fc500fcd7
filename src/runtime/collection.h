// Membership in either kind of collection: the is_member() built-in, registered by
// register_collection.
#pragma once

#include "runtime/package.h"
#include "runtime/structures.h"

package bf_is_member(Var arglist, unsigned char next, void *vdata, Objid progr);

void register_collection();
