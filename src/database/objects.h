// The object built-ins: making, remaking, recycling and moving objects, changing their
// parents, and the questions about parents, children, locations, users, ownership and free
// numbers. Also the quota hook that creation consults.
#pragma once

#include "runtime/structures.h"

// Whether owner may have one more object; this server keeps no quotas, so always 1.
int decr_quota(Objid owner);

void register_objects();
