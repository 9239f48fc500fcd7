// The property built-ins (properties, property_info, set_property_info, add_property,
// delete_property, clear_property, is_clear_property) and the object-value checks that they
// share with the verb built-ins.
#pragma once

#include "runtime/structures.h"

// OBJ, ANON or WAIF.
bool is_object_value(Var v);
// An object value that names a live object: valid() for OBJ, is_valid() for ANON; a WAIF
// never is.
bool is_valid_object_value(Var v);
// E_TYPE for a value that is not an object value, E_INVARG for one that is not valid.
error object_value_refusal(Var v);
// Reads letters (any order, either case) among `letters`, bit i for letters[i]; false when
// another character appears.
bool parse_flag_letters(const char *text, const char *letters, unsigned *bits);
// The letters of the set bits, in the order of `letters` (at most eight).
Var flag_letters(unsigned bits, const char *letters);

void register_property();
