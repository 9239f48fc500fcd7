// A checker of compiled programs that knows only the opcode table: instruction layout, labels,
// operand ranges, and the value stack simulated along every path of every vector.
#pragma once

#include <string>

#include "language/program.h"

// "" when the program is sound, else the first fault found, naming its vector and pc. The
// program must already hold its variable names.
std::string check_program(const Program *prog);
