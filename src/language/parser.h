// Compiling Vesk source text into programs: the parser's client, the two front ends and
// the shared empty program.
#pragma once

#include <cstddef>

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

// The most entries the parser's stack may hold when it reads a token. What is still open
// holds one or a few (a bracket, a statement's head, an operator awaiting its right side);
// a left-grouped chain such as a + b + ... holds none per term, however long. A program
// nested deeper is refused with "Program nested too deeply.", before the stack reaches
// its own bound of 10000 entries. No later pass recurses, so only the parser needs a limit.
constexpr unsigned MAX_PARSE_NESTING = 9900;

// Null after at least one error, every message having gone through client.error.
Program *parse_program(DB_Version version, Parser_Client client, void *data);
// The same for length bytes of text (a NUL byte among them ends it); client.getc is asked
// only once the text is used up, for what follows it.
Program *parse_program_text(DB_Version version, const char *text, size_t length,
                            Parser_Client client, void *data);
// Compiles lines (a LIST of STR, borrowed) at the current version; *errors always receives
// a new LIST of the messages, empty on success.
Program *parse_list_as_program(Var lines, Var *errors);
// The shared empty program, compiled on first use; no new reference.
Program *null_program();

// How built-in calls find their function numbers: number_func_by_name unless a test
// replaces it. Returns the previous lookup.
typedef unsigned (*builtin_finder)(const char *name);
builtin_finder set_builtin_lookup(builtin_finder lookup);
