// What the object database needs of the server, declared here and defined there.
#pragma once

#include "runtime/structures.h"

// Takes over an anonymous object whose last reference went while it was still valid, until
// the main loop has run its recycle verb.
void queue_anonymous_object(Var v);
