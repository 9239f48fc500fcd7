// Value builders and printers shared by the unit tests.
#pragma once

#include <initializer_list>
#include <string>

#include "runtime/map.h"
#include "runtime/structures.h"

// A list of the items; takes over their references.
Var list_of(std::initializer_list<Var> items);
// A map of the pairs (key a, value b), inserted in order; takes over their references.
Var map_of(std::initializer_list<var_pair> entries);
// The literal form of v (borrowed), as toliteral() prints it.
std::string literal(Var v);
