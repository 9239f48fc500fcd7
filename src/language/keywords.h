// The reserved words of Vesk: each word, the language version from which it is reserved,
// the parser token it stands for and, for error names, the error code.
#pragma once

#include <cstddef>
#include <span>

#include "language/program.h"
#include "runtime/structures.h"

struct keyword {
    const char *name; // as stored; matching ignores case
    DB_Version version;
    int token;   // the parser's token number
    error value; // the code of an error name; E_NONE for every other word
};

// The entry for a word of 2 to 9 characters, compared without regard to case, or null.
const keyword *find_keyword(const char *word);
// The same for the first `length` characters of word.
const keyword *find_keyword(const char *word, size_t length);
// The whole table, in its order.
std::span<const keyword> all_keywords();
