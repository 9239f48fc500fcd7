// The code generator: turns a parsed program's syntax tree into a Program's main vector,
// fork vectors and shared literal pool.
#pragma once

#include "language/ast.h"
#include "language/program.h"

// A new program compiled from the tree at version. The tree stays the caller's; the caller
// then gives the program its variable names (names_to_program). An impossible tree is an
// internal fault and ends the server.
Program *generate_code(Stmt *program, DB_Version version);
