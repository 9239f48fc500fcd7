// Test support for program text: compiling source through parse_list_as_program, unparsing a
// program into lines, comparing two programs instruction for instruction, and the built-in
// registry that both the parser and the unparser name functions through.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/program.h"

// Registers every built-in for the test program's run (the parser looks names up in the
// registry and the unparser prints them from it).
class builtin_registry : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;
};

// Compiles text, one list element per line, at the current version; null after an error,
// with the messages in *errors when given. Every program compiled passes the bytecode checker
// (a fault fails the calling test).
Program *compile_source(const std::string &text, std::vector<std::string> *errors = nullptr);

// The program's text, line by line.
std::vector<std::string> unparse_lines(Program *prog, bool fully_parenthesize, bool indent,
                                       int vector = -1);
// The lines joined, each followed by a newline.
std::string unparse_text(Program *prog, bool fully_parenthesize, bool indent, int vector = -1);

// "" when the two programs have the same vectors (widths, bytes, max_stack), the same literal
// pool (types, values, order) and the same variable names; else the first difference.
std::string program_difference(const Program *a, const Program *b);

// s written n times over.
std::string repeat(const std::string &s, int n);
