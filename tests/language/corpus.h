// Test support: the corpus of sample programs, which covers every construct and every operand
// width; the round trips and the line-table check both run it.
#pragma once

#include <string>
#include <vector>

struct corpus_entry {
    const char *id;
    std::string source;
};

// The entries in a fixed order (tests name them by position).
std::vector<corpus_entry> round_trip_corpus();
