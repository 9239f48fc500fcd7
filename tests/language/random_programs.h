// Random Vesk source from the whole grammar, for the parser's fuzz and the round trips: one
// generator, each program made from a seed of its own so that any part of a run can be redone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What random_program writes.
struct program_forms {
    // Also forms the parser refuses: loop exits outside loops or of unknown names, several
    // scatter rests, ANY before the last except clause; and now and then keywords as names,
    // markers outside brackets, unknown built-ins, operands as assignment targets and scatter
    // targets, bare assignments and conditionals as operands, a float literal out of range.
    // Without them nearly every program compiles.
    bool refused = false;
    // The built-in functions called, by name; the parser must know them.
    std::vector<const char *> builtins = {"tostr", "toliteral", "index", "chr"};
};

// Up to six statements, nested up to four deep; the same seed and forms give the same text.
std::string random_program(uint32_t seed, const program_forms &forms);
