// Command parsing: splitting a line into words, and a command line into verb, objects and
// preposition. parse_into_words answers the object database's call and is declared with its
// other upward calls in database/hooks.h.
#pragma once

#include <cstdint>

#include "database/hooks.h"
#include "runtime/structures.h"

// A parsed command line. Strings are refcounted and owned here, as is the args list.
struct Parsed_Command {
    const char *verb;    // the first word
    const char *argstr;  // the text after the verb word
    Var args;            // LIST of STR: the words after the verb word
    const char *dobjstr; // the direct-object phrase, or ""
    Objid dobj;          // its match, NOTHING when there is no phrase
    const char *prepstr; // the preposition's words, or ""
    int32_t prep;        // the preposition's number, -1 when there is none
    const char *iobjstr; // the indirect-object phrase, or ""
    Objid iobj;          // its match, NOTHING when there is no phrase
};

// A LIST of STR of the words of text (borrowed; it is copied before splitting).
Var parse_into_wordlist(const char *text);
// A new string of the n words joined by single spaces; "" for n = 0.
const char *build_string(int n, char **words);
// Parses line for player into the server's one Parsed_Command and returns its address, or
// null when the line has no words. Release it with free_parsed_command before the next parse.
Parsed_Command *parse_command(const char *line, Objid player);
// Releases the strings and list of pc, leaving it empty.
void free_parsed_command(Parsed_Command *pc);
