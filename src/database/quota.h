// The quota hook called when an invalid anonymous object is destroyed.
#pragma once

#include "runtime/structures.h"

// Does nothing: this server keeps no object quotas of its own.
void incr_quota(Objid owner);
