// Properties. Stand-in until the object store exists: no property is ever found.
#include "database/db_properties.h"

db_prop_handle db_find_property(Var, const char *, Var *) { return {nullptr, 0, NOTHING}; }
