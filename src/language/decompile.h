// The decompiler: rebuilds the syntax tree of a program's vector from its bytecode, the exact
// inverse of the code generator; and the source line of a program counter, found by marking
// the statement that holds it and counting lines in the unparser's layout.
#pragma once

#include "language/ast.h"
#include "language/program.h"

// The tree of the main vector (vector -1) or of one fork vector; the caller frees it with
// free_stmt. Corrupt bytecode ends the server.
Stmt *decompile_program(Program *prog, int vector);
// The same tree made for reading only, in the node pool the caller has open, its string
// literals borrowing the program's strings: the caller frees it whole, by ending the pool
// with end_code_allocation(1), and never node by node. A dump prints every program this way.
Stmt *decompile_in_open_pool(Program *prog, int vector);
// The same tree made for printing at once, in an arena of this thread's that the next call
// reuses: it lasts until then, and is never freed by the caller.
const Stmt *decompile_for_printing(Program *prog, int vector);

// Decompiles `vector`; when pc is 0 or more, also marks the statement holding position pc of
// vector pc_vector (-1 the main vector) for a line lookup. A pc at or past the end of that
// vector ends the server.
Stmt *program_to_tree(Program *prog, int vector, int pc_vector, int pc);

// True when `vector` names a vector of prog (-1 the main one) and an instruction starts at pc
// in it. A program counter read from a file must pass this before it is run or looked up.
bool valid_program_counter(const Program *prog, int vector, unsigned pc);

// The source line of the instruction at pc in `vector` (-1 the main vector, else a fork
// vector's number), counted from the program's first_line; answered from the program's
// one-entry cache when (vector, pc) was the last question (a new program's cache holds no
// question). A pc inside an instruction counts as that instruction, one past the end as the
// final DONE, and an unknown vector answers first_line: none of them stops the server. Other
// answers come from the program's line table, built with one decompile of the whole program by
// the first lookup that the cache does not answer.
int find_line_number(Program *prog, int vector, unsigned pc);

// find_line_number's answer found without the table or the cache, by decompiling the program
// with that one pc marked and counting lines up to it: what the table is checked against.
int find_line_number_by_decompiling(Program *prog, int vector, unsigned pc);
