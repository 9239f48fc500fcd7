// Compiling Vesk source text into programs: the parser's client, the two front ends and
// the shared empty program.
#pragma once

#include "language/program.h"
#include "runtime/structures.h"

// How the parser reads source and reports; the data pointer given to parse_program is
// passed unchanged to all three.
struct Parser_Client {
    void (*error)(void *data, const char *message);
    // Null: every warning counts as an error and goes to error.
    void (*warning)(void *data, const char *message);
    // The next byte of the source as a value 0-255, or -1 at the end.
    int (*getc)(void *data);
};

// The deepest nesting of expressions and statements a program may have, far above real
// code. eval() accepts any text; a program nested deeper is refused with a compile error,
// which bounds the work stacks of every later walk over the program.
constexpr unsigned MAX_PARSE_NESTING = 1000;

// Null after at least one error, every message having gone through client.error.
Program *parse_program(DB_Version version, Parser_Client client, void *data);
// Compiles lines (a LIST of STR, borrowed) at the current version; *errors always receives
// a new LIST of the messages, empty on success.
Program *parse_list_as_program(Var lines, Var *errors);
// The shared empty program, compiled on first use; no new reference.
Program *null_program();

// How built-in calls find their function numbers: number_func_by_name unless a test
// replaces it. Returns the previous lookup.
typedef unsigned (*Builtin_Lookup)(const char *name);
Builtin_Lookup set_builtin_lookup(Builtin_Lookup lookup);
