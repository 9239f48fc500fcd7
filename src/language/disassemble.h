// The bytecode listing: a program's vectors with their operand widths and maximum stack, and
// every instruction with its bytes, tick mark, mnemonic and decoded operands.
#pragma once

#include <cstdio>

#include "language/program.h"

// Sends each line of the listing, without a newline, to print.
void disassemble(Program *prog, void (*print)(const char *line, void *data), void *data);
// The same, each line followed by a newline.
void disassemble_to_file(FILE *f, Program *prog);
void disassemble_to_stderr(Program *prog);
