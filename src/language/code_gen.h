// The code generator: turns a parsed program's syntax tree into a Program's main vector,
// fork vectors and shared literal pool.
#pragma once

#include "language/ast.h"
#include "language/program.h"

// The operators that compile to one instruction each, read by the code generator (kind to
// instruction) and the decompiler (instruction to kind).
struct operator_code {
    Expr_Kind kind;
    bool extended; // code is an extended_opcode
    uint8_t code;
    bool unary;
};

inline constexpr operator_code operator_codes[] = {
    {EK_MUL, false, OP_MULTIPLY, false},    {EK_DIV, false, OP_DIVIDE, false},
    {EK_MOD, false, OP_MOD, false},         {EK_ADD, false, OP_ADD, false},
    {EK_SUB, false, OP_SUBTRACT, false},    {EK_EQ, false, OP_EQ, false},
    {EK_NE, false, OP_NE, false},           {EK_LT, false, OP_LT, false},
    {EK_LE, false, OP_LE, false},           {EK_GT, false, OP_GT, false},
    {EK_GE, false, OP_GE, false},           {EK_IN, false, OP_IN, false},
    {EK_NEGATE, false, OP_NEGATE, true},    {EK_NOT, false, OP_NOT, true},
    {EK_POW, true, EOP_EXPONENT, false},    {EK_BITOR, true, EOP_BITOR, false},
    {EK_BITAND, true, EOP_BITAND, false},   {EK_BITXOR, true, EOP_BITXOR, false},
    {EK_BITSHL, true, EOP_BITSHL, false},   {EK_BITSHR, true, EOP_BITSHR, false},
    {EK_COMPLEMENT, true, EOP_COMPLEMENT, true},
};

// A new program compiled from the tree at version. The tree stays the caller's; the caller
// then gives the program its variable names (names_to_program). An impossible tree is an
// internal fault and ends the server.
Program *generate_code(Stmt *program, DB_Version version);
