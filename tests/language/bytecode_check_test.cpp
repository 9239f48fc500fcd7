// The bytecode checker itself: hand-made vectors with one fault each, and a sound one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/bytecode_check.h"

namespace {

// Feeds hand-assembled opcode vectors to check_program and compares the message it returns. Each
// table row becomes the main vector of a fresh Program that only borrows local memory, so nothing
// is freed afterwards. A second test keeps the code fixed and varies how many literals the program
// admits to.
constexpr uint8_t E = OP_EXTENDED;
constexpr uint8_t n(int value) {
    return static_cast<uint8_t>(OP_NUM_ZERO + value);
}

struct check_case {
    const char *id;
    std::vector<uint8_t> code;
    uint32_t max_stack;
    const char *fault; // a part of the expected message; "" for a sound vector
    // Last and with a default, so that a row may leave it out; only bad-width sets it.
    uint8_t label_width = 1;
};

// check_program stops at its first fault, so a row must not contain an earlier one. In
// paths-disagree, pc 5 is reached by falling through with two values and by the IF jump with one.
// In label-inside-an-instruction, the jump goes to 3, the operand byte of the PUSH_LITERAL at 2.
TEST(BytecodeCheck, FindsEachFault) {
    const check_case cases[] = {
        {"sound", {n(1), OP_POP, OP_DONE}, 1, ""},
        {"sound-branches", {n(1), OP_IF, 5, n(2), OP_POP, OP_DONE}, 1, ""},
        {"done-in-the-middle", {OP_DONE, OP_DONE}, 0, "DONE before the end"},
        {"no-done", {n(1), OP_POP}, 1, "does not end with DONE"},
        {"runs-past-the-end", {OP_JUMP}, 0, "runs past the end"},
        {"label-inside-an-instruction",
         {OP_JUMP, 3, OP_PUSH_LITERAL, 0, OP_DONE},
         0,
         "out of range"},
        {"literal-not-in-pool", {OP_PUSH_LITERAL, 0, OP_POP, OP_DONE}, 1, "out of range"},
        {"variable-past-names", {n(1), OP_PUT, 30, OP_POP, OP_DONE}, 1, "out of range"},
        {"disused-opcode", {OP_PUSH_CLEAR, 24, OP_POP, OP_DONE}, 1, "disused"},
        {"unassigned-extended", {E, 1, OP_DONE}, 0, "unknown"},
        {"pops-empty-stack", {OP_POP, OP_DONE}, 0, "pops an empty stack"},
        {"left-on-stack", {n(1), OP_DONE}, 1, "DONE with a non-empty stack"},
        {"max-stack-wrong", {n(1), OP_POP, OP_DONE}, 2, "deepest stack 1, max_stack 2"},
        {"paths-disagree",
         {n(1), n(1), OP_IF, 5, n(1), OP_POP, OP_POP, OP_DONE},
         2,
         "reached with different stacks"},
        {"pops-a-marker",
         {E, EOP_TRY_FINALLY, 6, OP_POP, E, EOP_END_FINALLY, E, EOP_CONTINUE, OP_DONE},
         2,
         "pops a marker"},
        {"finally-code-elsewhere",
         {E, EOP_TRY_FINALLY, 7, E, EOP_END_FINALLY, OP_POP, OP_POP, E, EOP_CONTINUE, OP_DONE},
         2,
         "finally code not right after END_FINALLY"},
        {"exit-deeper-than-stack", {E, EOP_EXIT, 1, 4, OP_DONE}, 0, "EXIT deeper than the stack"},
        {"bad-width", {OP_DONE}, 0, "width 3", 3},
        {"stack-width-cannot-hold-max-stack", {OP_DONE}, 256, "stack operands too narrow"},
    };
    for (const check_case &c : cases) {
        // The program points into this copy, which must outlive the check_program call.
        std::vector<uint8_t> code = c.code;
        Program prog{};
        prog.main_vector = {
            c.label_width, 1, 1, 1, 1, code.data(), static_cast<uint32_t>(code.size()),
            c.max_stack};
        prog.num_var_names = 30;
        std::string fault = check_program(&prog);
        // A sound row needs an equality test, since searching for an empty string succeeds in
        // every message.
        if (*c.fault == '\0')
            EXPECT_EQ(fault, "") << c.id;
        else
            EXPECT_NE(fault.find(c.fault), std::string::npos) << c.id << ": " << fault;
    }
}

TEST(BytecodeCheck, EqualLiteralsAreAFault) {
    std::vector<uint8_t> code = {OP_DONE};
    // The two zeros compare equal as numbers but must count as different literals; only the two
    // fives are duplicates.
    Var literals[] = {int_var(5), float_var(-0.0), float_var(0.0), int_var(5)};
    Program prog{};
    prog.main_vector = {1, 1, 1, 1, 1, code.data(), 1, 0};
    prog.literals = literals;
    // Hides the second five, which leaves 5, -0.0 and 0.0.
    prog.num_literals = 3;
    EXPECT_EQ(check_program(&prog), "");
    prog.num_literals = 4;
    EXPECT_EQ(check_program(&prog), "literals 0 and 3 are equal");
}

} // namespace
