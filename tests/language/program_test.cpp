// The opcode table, instruction decoding, the walk over instruction starts, and the program
// record's release and size estimate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/program.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// One expected row of the opcode tables. A row fills either opcode or extended and leaves the
// other at -1, and operands lists the kinds in the order they follow the opcode.
struct opcode_case {
    const char *id;
    int opcode;
    int extended; // -1: an ordinary opcode
    const char *mnemonic;
    std::vector<operand_kind> operands;
    bool ticks;
};

TEST(Opcodes, TableDescribesEachOpcode) {
    const opcode_case cases[] = {
        {"if", OP_IF, -1, "IF", {OPND_LABEL}, true},
        {"fork-named", OP_FORK_NAMED, -1, "FORK_NAMED", {OPND_FORK, OPND_VAR}, true},
        {"for-range", OP_FOR_RANGE, -1, "FOR_RANGE", {OPND_VAR, OPND_LABEL}, true},
        {"call-func", OP_CALL_FUNC, -1, "CALL_FUNC", {OPND_FUNC}, true},
        {"put-slot-0", 34, -1, "PUT", {}, true},
        {"put-slot-31", 65, -1, "PUT", {}, true},
        {"put-operand", 66, -1, "PUT", {OPND_VAR}, true},
        {"push-slot-0", 67, -1, "PUSH", {}, false},
        {"push-operand", 99, -1, "PUSH", {OPND_VAR}, false},
        {"push-clear-slot-31", 131, -1, "PUSH_CLEAR", {}, false},
        {"push-literal", 133, -1, "PUSH_LITERAL", {OPND_LITERAL}, false},
        {"return-0", 142, -1, "RETURN 0", {}, false},
        {"extended", 145, -1, "EXTENDED", {}, false},
        {"map-insert", 147, -1, "MAP_INSERT", {}, false},
        {"num-low", 148, -1, "NUM", {}, false},
        {"num-high", 255, -1, "NUM", {}, false},
        {"rangeset", -1, 0, "RANGESET", {}, false},
        {"first", -1, 2, "FIRST", {OPND_STACK}, false},
        {"continue", -1, 8, "CONTINUE", {}, false},
        {"catch", -1, 9, "CATCH", {}, true},
        {"try-except", -1, 10, "TRY_EXCEPT", {OPND_BYTE}, true},
        {"exit-id", -1, 14, "EXIT_ID", {OPND_VAR, OPND_STACK, OPND_LABEL}, true},
        {"scatter",
         -1,
         15,
         "SCATTER",
         {OPND_BYTE, OPND_BYTE, OPND_BYTE, OPND_TARGETS, OPND_LABEL},
         true},
        {"for-list-2", -1, 18, "FOR_LIST_2", {OPND_VAR, OPND_VAR, OPND_LABEL}, true},
        {"complement", -1, 24, "COMPLEMENT", {}, true},
    };
    for (const opcode_case &c : cases) {
        // The sign of extended picks the table. Zero is a real extended code (RANGESET), so the
        // unused mark has to be negative.
        const opcode_spec &info =
            c.extended < 0 ? opcode_info(c.opcode) : extended_info(c.extended);
        // Stops the test on a missing entry, since the string comparison and the operand copy
        // below need a filled one.
        ASSERT_NE(info.mnemonic, nullptr) << c.id;
        EXPECT_STREQ(info.mnemonic, c.mnemonic) << c.id;
        // Copies num_operands kinds into a vector, so that a wrong count fails as well as a wrong
        // kind or order.
        EXPECT_EQ(std::vector<operand_kind>(info.operands, info.operands + info.num_operands),
                  c.operands)
            << c.id;
        EXPECT_EQ(info.ticks, c.ticks) << c.id;
    }
}

TEST(Opcodes, ShortFormsAndNumbers) {
    // For the short forms, code minus bias gives the slot or number held in the opcode itself.
    // Code 148 stands for -10, so the bias is 158 and code 255 stands for 97; by the same sum the
    // byte 159 in later tests is NUM 1.
    EXPECT_EQ(65 - opcode_info(65).bias, 31);
    EXPECT_EQ(98 - opcode_info(98).bias, 31);
    EXPECT_EQ(100 - opcode_info(100).bias, 0);
    EXPECT_EQ(148 - opcode_info(148).bias, -10);
    EXPECT_EQ(255 - opcode_info(255).bias, 97);
    // These codes have table entries but are marked as not in use; the corpus coverage test skips
    // entries marked this way.
    EXPECT_FALSE(opcode_info(OP_FOR_LIST).in_use);
    EXPECT_FALSE(opcode_info(OP_PUSH_CLEAR).in_use);
    // Unassigned extended codes give a null mnemonic: 1 is a gap between assigned codes, and 25
    // lies just past COMPLEMENT at 24.
    EXPECT_EQ(extended_info(1).mnemonic, nullptr);
    EXPECT_EQ(extended_info(25).mnemonic, nullptr);
}

// Operand widths in bytes. The order label, literal, fork, var, stack is the one the brace lists
// in the tests rely on.
struct vector_widths {
    uint8_t label, literal, fork, var, stack;
};

// Wraps code without copying it. The Bytecodes points into the vector's storage, so the vector
// must outlive it and must not be resized meanwhile.
Bytecodes vector_of(std::vector<uint8_t> &code, vector_widths w) {
    Bytecodes bc{};
    bc.label_width = w.label;
    bc.literal_width = w.literal;
    bc.fork_width = w.fork;
    bc.var_width = w.var;
    bc.stack_width = w.stack;
    bc.code = code.data();
    bc.size = static_cast<uint32_t>(code.size());
    return bc;
}

// size counts the opcode, its prefix and its operands, but not a DONE that follows. values and
// kinds run in parallel, one entry per decoded operand.
struct decode_case {
    const char *id;
    vector_widths widths;
    std::vector<uint8_t> code;
    unsigned size; // 0: the instruction does not fit
    std::vector<uint32_t> values;
    std::vector<operand_kind> kinds;
};

// Operands are read high byte first: 1, 44 as a two-byte label is 1 * 256 + 44 = 300, and 0, 1, 0,
// 2 as a literal is 65538. A scatter's size depends on its third byte, the number of targets:
// scatter-wide has 2 opcode bytes, 3 counts, one target of 2 + 2 and a final label of 2, so 11.
// CALL_FUNC keeps its one-byte operand even with all widths at 2.
TEST(Decoding, OperandsReadWithTheVectorsWidths) {
    const decode_case cases[] = {
        {"label-300", {2, 1, 1, 1, 1}, {OP_JUMP, 1, 44, OP_DONE}, 3, {300}, {OPND_LABEL}},
        {"fork-named",
         {1, 1, 2, 1, 1},
         {OP_FORK_NAMED, 0, 1, 5, OP_DONE},
         4,
         {1, 5},
         {OPND_FORK, OPND_VAR}},
        {"literal-4",
         {1, 4, 1, 1, 1},
         {OP_PUSH_LITERAL, 0, 1, 0, 2, OP_DONE},
         5,
         {65538},
         {OPND_LITERAL}},
        {"exit-id",
         {1, 1, 1, 1, 2},
         {OP_EXTENDED, EOP_EXIT_ID, 3, 1, 0, 7},
         6,
         {3, 256, 7},
         {OPND_VAR, OPND_STACK, OPND_LABEL}},
        {"call-func", {2, 2, 2, 2, 2}, {OP_CALL_FUNC, 200, OP_DONE}, 2, {200}, {OPND_FUNC}},
        {"scatter",
         {1, 1, 1, 1, 1},
         {OP_EXTENDED, EOP_SCATTER, 3, 2, 4, 24, 0, 25, 1, 26, 9, 12},
         12,
         {3, 2, 4, 24, 0, 25, 1, 26, 9, 12},
         {OPND_BYTE, OPND_BYTE, OPND_BYTE, OPND_VAR, OPND_LABEL, OPND_VAR, OPND_LABEL, OPND_VAR,
          OPND_LABEL, OPND_LABEL}},
        {"scatter-wide",
         {2, 1, 1, 2, 1},
         {OP_EXTENDED, EOP_SCATTER, 1, 0, 1, 0, 30, 0, 1, 0, 9},
         11,
         {1, 0, 1, 30, 1, 9},
         {OPND_BYTE, OPND_BYTE, OPND_BYTE, OPND_VAR, OPND_LABEL, OPND_LABEL}},
        {"unassigned-extended", {1, 1, 1, 1, 1}, {OP_EXTENDED, 30}, 2, {}, {}},
        {"num", {4, 4, 4, 4, 4}, {200}, 1, {}, {}},
        {"short-put", {4, 4, 4, 4, 4}, {40, OP_DONE}, 1, {}, {}},
        {"label-runs-off", {2, 1, 1, 1, 1}, {OP_JUMP, 1}, 0, {}, {}},
        {"prefix-alone", {1, 1, 1, 1, 1}, {OP_EXTENDED}, 0, {}, {}},
        {"targets-run-off",
         {1, 1, 1, 1, 1},
         {OP_EXTENDED, EOP_SCATTER, 9, 9, 10, 24, 0},
         0,
         {},
         {}},
    };
    for (const decode_case &c : cases) {
        // The cases are const, and vector_of needs a writable vector that lives as long as bc.
        std::vector<uint8_t> code = c.code;
        Bytecodes bc = vector_of(code, c.widths);
        instruction ins;
        bool ok = decode_instruction(bc, 0, &ins);
        EXPECT_EQ(ok, c.size != 0) << c.id;
        if (!ok) continue;
        EXPECT_EQ(ins.size, c.size) << c.id;
        // Must stop on a mismatch, because the loop indexes values and kinds by the decoded count.
        ASSERT_EQ(ins.num_operands, c.values.size()) << c.id;
        for (unsigned i = 0; i < ins.num_operands; i++) {
            // The single OPND_TARGETS of the table shows up here as a VAR and LABEL pair for each
            // target.
            decoded_operand o = instruction_operand(bc, ins, i);
            EXPECT_EQ(o.value, c.values[i]) << c.id << " operand " << i;
            EXPECT_EQ(o.kind, c.kinds[i]) << c.id << " operand " << i;
        }
    }
}

TEST(Decoding, InstructionStarts) {
    // NUM 1; PUT 24 (operand form); EXIT 0 L; FIRST 0; DONE, with two-byte stacks.
    std::vector<uint8_t> code = {159, OP_PUT, 24, OP_EXTENDED, EOP_EXIT, 0, 0, 9,
                                 OP_EXTENDED, EOP_FIRST, 0, 0, OP_DONE};
    Bytecodes bc = vector_of(code, {1, 1, 1, 1, 2});
    std::vector<unsigned> starts;
    // Runs two past the end to check that positions outside the code are not starts. EXIT at 3
    // takes 2 + 2 + 1 bytes, so FIRST starts at 8, and its 2 + 2 bytes put DONE at 12.
    for (unsigned pc = 0; pc < bc.size + 2; pc++)
        if (is_instruction_start(bc, pc)) starts.push_back(pc);
    EXPECT_EQ(starts, (std::vector<unsigned>{0, 1, 3, 8, 12}));
}

TEST(Programs, NewProgramFields) {
    Program *p = new_program();
    EXPECT_EQ(p->first_line, 1u);
    EXPECT_EQ(p->ref_count, 1);
    EXPECT_EQ(p->cached_line, 1);
    EXPECT_EQ(p->cached_pc, 0u);
    // Line lookups number the main vector -1 and the forks from 0, so -2 matches no vector and the
    // fresh cache cannot be taken for a hit.
    EXPECT_EQ(p->cached_vector, -2);
    EXPECT_EQ(p->num_literals, 0u);
    EXPECT_EQ(p->num_fork_vectors, 0u);
    EXPECT_EQ(p->num_var_names, 0u);
    EXPECT_EQ(p->main_vector.code, nullptr);
    EXPECT_EQ(program_ref(p), p);
    EXPECT_EQ(p->ref_count, 2);
    // Drops the count from 2 to 1, so p can still be read; the second call gives up the last
    // reference, and p must not be used after it.
    free_program(p);
    EXPECT_EQ(p->ref_count, 1);
    free_program(p);
}

// Copies the bytes to a block from mymalloc, since the code belongs to the program and goes away
// with it.
uint8_t *code_block(std::initializer_list<uint8_t> bytes) {
    auto *code = static_cast<uint8_t *>(mymalloc(bytes.size(), M_BYTECODES));
    std::copy(bytes.begin(), bytes.end(), code);
    return code;
}

// A program with a literal pool, one fork vector and two names, built by hand.
Program *sample_program(const char *literal, const char *name) {
    Program *p = new_program();
    p->main_vector.code = code_block({OP_PUSH_LITERAL, 1, OP_POP, 159, OP_DONE});
    // Sizes are set by hand and must match the byte lists, here 5 and for the fork 3; the size
    // estimate is checked against both.
    p->main_vector.size = 5;
    p->num_literals = 2;
    p->literals = static_cast<Var *>(mymalloc(2 * sizeof(Var), M_LIT_LIST));
    p->literals[0] = int_var(5);
    // The program takes over the caller's reference to literal, and below to name, without adding
    // one. Callers pass a new string or a str_ref of one they keep.
    p->literals[1] = str_var(literal);
    p->num_fork_vectors = 1;
    p->fork_vectors = static_cast<Bytecodes *>(mymalloc(sizeof(Bytecodes), M_FORK_VECTORS));
    // The block from mymalloc is raw storage, so the record is cleared before its code and size
    // are filled in.
    p->fork_vectors[0] = Bytecodes{};
    p->fork_vectors[0].code = code_block({158, OP_POP, OP_DONE});
    p->fork_vectors[0].size = 3;
    p->num_var_names = 2;
    p->var_names = static_cast<const char **>(mymalloc(2 * sizeof(char *), M_NAMES));
    p->var_names[0] = str_dup("NUM");
    p->var_names[1] = name;
    return p;
}

TEST(Programs, FreeReleasesLiteralsAndNames) {
    const char *literal = str_dup("a literal");
    const char *name = str_dup("player");
    // The extra references go to the program, while the test's own keep both strings alive so that
    // their counts can be read after the release.
    Program *p = sample_program(str_ref(literal), str_ref(name));
    EXPECT_EQ(refcount_of(literal), 2u);
    EXPECT_EQ(refcount_of(name), 2u);
    free_program(p);
    EXPECT_EQ(refcount_of(literal), 1u);
    EXPECT_EQ(refcount_of(name), 1u);
    free_str(literal);
    free_str(name);
}

TEST(Programs, BytesCountRecordCodeLiteralsForksAndNames) {
    Program *p = sample_program(str_dup("abc"), str_dup("player"));
    // Main code is 5 bytes and fork code 3. Each name costs a pointer plus its characters and the
    // final zero: 3 + 1 for NUM, 6 + 1 for player. Literals are counted through value_bytes.
    unsigned expected = sizeof(Program) + 5 + value_bytes(p->literals[0]) +
                        value_bytes(p->literals[1]) + sizeof(Bytecodes) + 3 + (sizeof(char *) + 4) +
                        (sizeof(char *) + 7);
    EXPECT_EQ(program_bytes(p), expected);
    free_program(p);
}

} // namespace
