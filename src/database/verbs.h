// The verb built-ins (verbs, verb_info, set_verb_info, verb_args, set_verb_args, add_verb,
// delete_verb, verb_code, set_verb_code, respond_to, eval), the disassemble() built-in, and
// the verb descriptors they share.
#pragma once

#include "database/db_verbs.h"
#include "runtime/structures.h"

// A descriptor names a verb by name (STR) or by 1-based position (INT): E_NONE, E_INVARG for
// an INT below 1, E_TYPE for anything else.
error validate_verb_descriptor(Var desc);
// The verb of obj (OBJ or ANON) that a valid descriptor names; null when none. A STR of
// digits is a 0-based position when the server option support_numeric_verbname_strings is on.
db_verb_handle find_described_verb(Var obj, Var desc);

void register_verbs();
// disassemble() needs the verb lookups, so it lives with them rather than with the listing.
void register_disassemble();
