// The decompiler and line numbers: the line of each kind of position (statements, closing
// jumps, fork ends, except and finally markers, the final DONE), fork vectors, the one-entry
// cache, program counters that are not instruction starts, and corrupt bytecode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/decompile.h"
#include "language/source_text.h"
#include "language/tree_build.h"
#include "runtime/storage.h"
#include "support/small_stack.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// Stands in the `extended` field for an instruction that has no extended opcode. It has to equal
// what decode_instruction reports for such an instruction, because pc_of compares the two
// directly.
constexpr int ORDINARY = -1;

// Any negative number selects the main vector; others index the fork vectors without a range
// check, so callers must pass one that exists.
const Bytecodes &vector_of(const Program *p, int vector) {
    return vector < 0 ? p->main_vector : p->fork_vectors[vector];
}

// The pc of the occurrence'th instruction (from 0) with this opcode, or this extended opcode.
unsigned pc_of(const Bytecodes &bc, int opcode, int extended, int occurrence) {
    instruction ins;
    // Steps by the decoded size, so operand bytes are never taken for opcodes. The count goes down
    // only on a match, because && evaluates it last: with occurrence 1 the first match lowers it
    // to 0 and the second one is returned.
    for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
        if (ins.opcode == opcode && ins.extended == extended && occurrence-- == 0) return pc;
    // This failure does not end the test. The caller goes on with pc 0, so a wrong line reported
    // after this message is a consequence of it.
    ADD_FAILURE() << "no such instruction";
    return 0;
}

// One position: the occurrence'th instruction of its kind in `vector`, and its line.
struct position {
    // -1 is the main vector, and 0 and up are fork vectors. They are numbered as their code is
    // finished, so an inner fork comes before the one around it: in "nested forks" the inner body
    // is vector 0 and the outer one is vector 1.
    int vector;
    int opcode;
    // ORDINARY, unless opcode is E.
    int extended;
    int occurrence;
    // Counted from 1, as the program starts with first_line 1.
    int line;
};

struct line_case {
    const char *id;
    const char *source; // written as the unparser lays it out, so the lines are its lines
    std::vector<position> positions;
};

// Short PUT of the first user slots: x 24, y 25, z 26, and so on in order of entry.
constexpr int put(int slot) {
    // Holds for slots below 32. PUT x with slot 24 is byte 58, so the short forms start at 34, and
    // slot 32 would give 66, which is OP_PUT itself.
    return OP_PUT_SHORT + slot;
}
// The first byte of a two-byte instruction; the extended opcode follows it.
constexpr int E = OP_EXTENDED;

TEST(LineNumbers, EachKindOfPosition) {
    // A loop's closing jump is on its end line, but the closing jump of an if arm is on the line
    // of the arm's last statement, or on the arm's heading when it is empty. The final DONE is one
    // past the last line, so an eight-line program has it on 9. Names get slots in the order the
    // parser enters them, which is not always reading order: in "except markers" slot 26 is e,
    // because y in the clause's body was entered before it.
    const line_case cases[] = {
        {"simple statements and the final DONE",
         "x = 1;\ny = 2;",
         {{-1, put(24), ORDINARY, 0, 1},
          {-1, put(25), ORDINARY, 0, 2},
          {-1, OP_DONE, ORDINARY, 0, 3}}},
        {"closing jumps of if and elseif arms",
         "if (a)\n"
         "  x = 1;\n"
         "  y = 2;\n"
         "elseif (b)\n"
         "  z = 3;\n"
         "else\n"
         "  w = 4;\n"
         "endif",
         {{-1, OP_IF, ORDINARY, 0, 1},
          {-1, OP_JUMP, ORDINARY, 0, 3},
          {-1, OP_ELSEIF, ORDINARY, 0, 4},
          {-1, OP_JUMP, ORDINARY, 1, 5},
          {-1, put(29), ORDINARY, 0, 7},
          {-1, OP_DONE, ORDINARY, 0, 9}}},
        {"closing jump of an empty arm",
         "if (a)\nelseif (b)\n  x = 1;\nendif",
         {{-1, OP_JUMP, ORDINARY, 0, 1}, {-1, OP_JUMP, ORDINARY, 1, 3}}},
        {"closing jump of a while loop",
         "while (c)\n  x = 1;\nendwhile",
         {{-1, OP_WHILE, ORDINARY, 0, 1}, {-1, OP_JUMP, ORDINARY, 0, 3}}},
        {"closing jump of a named while loop",
         "while w (c)\n  break w;\nendwhile",
         {{-1, E, EOP_WHILE_ID, 0, 1}, {-1, E, EOP_EXIT_ID, 0, 2}, {-1, OP_JUMP, ORDINARY, 0, 3}}},
        {"closing jump of a range loop",
         "x = 0;\nfor i in [1..3]\n  continue;\nendfor",
         {{-1, OP_FOR_RANGE, ORDINARY, 0, 2},
          {-1, E, EOP_EXIT, 0, 3},
          {-1, OP_JUMP, ORDINARY, 0, 4}}},
        {"closing jump of a list loop",
         "for v, k in (l)\n  x = v;\n  y = k;\nendfor",
         {{-1, E, EOP_FOR_LIST_2, 0, 1}, {-1, OP_JUMP, ORDINARY, 0, 4}}},
        {"the end of a fork vector",
         "x = 1;\nfork (0)\n  y = 2;\nendfork\nz = 3;",
         {{-1, OP_FORK, ORDINARY, 0, 2},
          {0, put(25), ORDINARY, 0, 3},
          {0, OP_DONE, ORDINARY, 0, 4},
          {-1, put(26), ORDINARY, 0, 5},
          {-1, OP_DONE, ORDINARY, 0, 6}}},
        {"nested forks",
         "fork t (1)\n  fork (2)\n    x = 1;\n  endfork\nendfork",
         {{-1, OP_FORK_NAMED, ORDINARY, 0, 1},
          {1, OP_FORK, ORDINARY, 0, 2},
          {0, put(24), ORDINARY, 0, 3},
          {0, OP_DONE, ORDINARY, 0, 4},
          {1, OP_DONE, ORDINARY, 0, 5}}},
        {"except markers",
         "try\n"
         "  x = 1;\n"
         "except e (E_PERM)\n"
         "  y = 2;\n"
         "except (ANY)\n"
         "endtry",
         {{-1, E, EOP_TRY_EXCEPT, 0, 1},
          {-1, E, EOP_END_EXCEPT, 0, 2},
          {-1, put(26), ORDINARY, 0, 3},
          {-1, OP_POP, ORDINARY, 1, 3},
          {-1, OP_JUMP, ORDINARY, 0, 4},
          {-1, OP_POP, ORDINARY, 3, 5},
          {-1, OP_DONE, ORDINARY, 0, 7}}},
        {"the codes of a clause are on its line",
         "try\n  x = 1;\nexcept (E_PERM)\nexcept (@y)\nendtry",
         {{-1, OP_PUSH_SHORT + 25, ORDINARY, 0, 4}, {-1, E, EOP_PUSH_LABEL, 0, 3}}},
        {"except markers of empty bodies",
         "try\nexcept (E_PERM)\nexcept (ANY)\nendtry",
         {{-1, E, EOP_END_EXCEPT, 0, 1}, {-1, OP_JUMP, ORDINARY, 0, 2}}},
        {"finally markers",
         "try\n  x = 1;\nfinally\n  y = 2;\nendtry",
         {{-1, E, EOP_TRY_FINALLY, 0, 1},
          {-1, E, EOP_END_FINALLY, 0, 3},
          {-1, put(25), ORDINARY, 0, 4},
          {-1, E, EOP_CONTINUE, 0, 5}}},
        {"expressions with patterns of their own",
         "x = 1;\nl[1][2] = `y ! ANY => a && b ? c | d';\n{z, ?w = 5} = l;\nreturn;",
         {{-1, OP_PUT_TEMP, ORDINARY, 0, 2},
          {-1, OP_INDEXSET, ORDINARY, 1, 2},
          {-1, OP_PUSH_TEMP, ORDINARY, 0, 2},
          {-1, E, EOP_END_CATCH, 0, 2},
          {-1, OP_AND, ORDINARY, 0, 2},
          {-1, OP_JUMP, ORDINARY, 0, 2},
          {-1, OP_POP, ORDINARY, 1, 2}, // the catch's handler
          {-1, OP_POP, ORDINARY, 2, 2}, // after the stores
          {-1, OP_POP, ORDINARY, 3, 2},
          {-1, E, EOP_SCATTER, 0, 3},
          {-1, OP_POP, ORDINARY, 4, 3}, // after the default
          {-1, OP_POP, ORDINARY, 5, 3},
          {-1, OP_RETURN0, ORDINARY, 0, 4}}},
    };
    for (const line_case &c : cases) {
        Program *p = compile_source(c.source);
        ASSERT_NE(p, nullptr) << c.id;
        // The expected lines only mean something if the unparser lays the program out exactly like
        // the source, so this is checked first. The unparsed text ends in a newline that the table
        // leaves out.
        EXPECT_EQ(unparse_text(p, false, true), std::string(c.source) + "\n") << c.id;
        for (const position &at : c.positions) {
            // The lookup runs for several positions on one program, so the one-entry cache is
            // replaced along the way and a stale answer would show up here too.
            unsigned pc = pc_of(vector_of(p, at.vector), at.opcode, at.extended, at.occurrence);
            EXPECT_EQ(find_line_number(p, at.vector, pc), at.line)
                << c.id << ": vector " << at.vector << " pc " << pc;
        }
        free_program(p);
    }
}

TEST(LineNumbers, CountFromFirstLine) {
    Program *p = compile_source("x = 1;\nif (x)\n  y = 2;\nendif");
    ASSERT_NE(p, nullptr);
    p->first_line = 10;
    EXPECT_EQ(find_line_number(p, -1, pc_of(p->main_vector, put(25), ORDINARY, 0)), 12);
    // DONE is a single byte and ends the vector, so size - 1 is its pc.
    EXPECT_EQ(find_line_number(p, -1, p->main_vector.size - 1), 14);
    free_program(p);
}

TEST(LineNumbers, OneEntryCache) {
    Program *p = compile_source("x = 1;\ny = 2;\nz = 3;");
    ASSERT_NE(p, nullptr);
    // These are the values of a fresh program. Vector -2 names neither the main vector nor a fork,
    // so the entry cannot match a real question.
    EXPECT_EQ(p->cached_line, 1);
    EXPECT_EQ(p->cached_pc, 0u);
    EXPECT_EQ(p->cached_vector, -2);
    unsigned pc = pc_of(p->main_vector, put(25), ORDINARY, 0);
    EXPECT_EQ(find_line_number(p, -1, pc), 2);
    EXPECT_EQ(p->cached_line, 2);
    EXPECT_EQ(p->cached_pc, pc);
    EXPECT_EQ(p->cached_vector, -1);
    // The same question is answered from the cache alone.
    p->cached_line = 77;
    EXPECT_EQ(find_line_number(p, -1, pc), 77);
    // Another one is looked up and replaces the entry.
    unsigned third = pc_of(p->main_vector, put(26), ORDINARY, 0);
    EXPECT_EQ(find_line_number(p, -1, third), 3);
    EXPECT_EQ(p->cached_pc, third);
    // The answer is 2 again and not the planted 77, so the line was looked up anew after the third
    // statement took over the entry.
    EXPECT_EQ(find_line_number(p, -1, pc), 2);
    free_program(p);
}

// A new program's cache answers no question, not even pc 0 of the main vector, whose code
// need not be on the first line: the codes of an except clause come before the try's body.
TEST(LineNumbers, FirstLookupOfANewProgram) {
    const char *source = "try\n  x = 1;\nexcept (E_PERM)\n  y = 2;\nendtry";
    Program *p = compile_source(source);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(unparse_text(p, false, true), std::string(source) + "\n");
    EXPECT_EQ(find_line_number(p, -1, 0), 3);
    EXPECT_EQ(find_line_number_by_decompiling(p, -1, 0), 3);
    free_program(p);
    p = compile_source(source);
    ASSERT_NE(p, nullptr);
    p->first_line = 10;
    // This asks with exactly the key a fresh cache holds. The answer has to follow first_line and
    // be 10, not the bare 1 stored in the entry.
    EXPECT_EQ(find_line_number(p, p->cached_vector, p->cached_pc), 10); // no such vector
    free_program(p);
}

TEST(LineNumbers, CountersThatAreNotInstructionStarts) {
    Program *p = compile_source("x = 1000;\nfork (0)\n  return 2000;\nendfork");
    ASSERT_NE(p, nullptr);
    // The bytes are PUSH_LITERAL at 0 with its operand at 1, PUT at 2, POP at 3, NUM at 4, FORK at
    // 5 with its operand at 6, and DONE at 7, so the size is 8.
    const Bytecodes &main = p->main_vector;
    // PUSH_LITERAL 0, PUT x, POP, NUM 0, FORK 0, DONE
    EXPECT_TRUE(valid_program_counter(p, -1, 0));
    EXPECT_FALSE(valid_program_counter(p, -1, 1)); // the literal operand
    EXPECT_TRUE(valid_program_counter(p, -1, 2));
    EXPECT_TRUE(valid_program_counter(p, -1, main.size - 1));
    // One past the last byte is not a valid counter, although size - 1 is.
    EXPECT_FALSE(valid_program_counter(p, -1, main.size));
    EXPECT_TRUE(valid_program_counter(p, 0, 0));
    EXPECT_FALSE(valid_program_counter(p, 0, 1));
    // The program has one fork, so vector 0 is the last one; -2 is refused as well, although
    // vector_of would take it for the main vector.
    EXPECT_FALSE(valid_program_counter(p, 1, 0));
    EXPECT_FALSE(valid_program_counter(p, -2, 0));
    // None of them stops the server.
    EXPECT_EQ(find_line_number(p, -1, 1), 1);
    EXPECT_EQ(find_line_number(p, -1, main.size - 2), 2); // the FORK's operand
    EXPECT_EQ(find_line_number(p, -1, main.size + 100), 5);
    EXPECT_EQ(find_line_number(p, 0, 1), 3);
    EXPECT_EQ(find_line_number(p, 0, 1000), 4);
    EXPECT_EQ(find_line_number(p, 7, 0), 1);
    free_program(p);
}

TEST(LineNumbers, ManyStatements) {
    std::string source;
    for (int i = 0; i < 20000; i++)
        source += "if (x)\n  x = x + 1;\nendif\n";
    Program *p = compile_source(source);
    ASSERT_NE(p, nullptr);
    const Bytecodes &main = p->main_vector;
    EXPECT_EQ(find_line_number(p, -1, pc_of(main, put(24), ORDINARY, 19999)), 3 * 19999 + 2);
    EXPECT_EQ(find_line_number(p, -1, main.size - 1), 60001);
    free_program(p);
}

// ---- decompiling -----------------------------------------------------------------------------

TEST(Decompile, ForkVectorsAndTheirTrees) {
    Program *p = compile_source("fork (1) return 5; endfork return;");
    ASSERT_NE(p, nullptr);
    Stmt *main = decompile_program(p, -1);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->kind, SK_FORK);
    ASSERT_NE(main->s.fork.body, nullptr);
    EXPECT_EQ(main->s.fork.body->kind, SK_RETURN);
    ASSERT_NE(main->next, nullptr);
    EXPECT_EQ(main->next->kind, SK_RETURN);
    // A bare return has no value expression, so readers of the tree must check for null.
    EXPECT_EQ(main->next->s.value_expr, nullptr);
    free_stmt(main);
    // Asked for by its number, the fork vector gives the body alone. The DONE that closes it adds
    // no statement, so next is null.
    Stmt *fork = decompile_program(p, 0);
    ASSERT_NE(fork, nullptr);
    EXPECT_EQ(fork->kind, SK_RETURN);
    EXPECT_EQ(fork->next, nullptr);
    free_stmt(fork);
    free_program(p);
}

TEST(Decompile, LiteralsTakeAReference) {
    Program *p = compile_source("return \"some text\";");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->num_literals, 1u);
    const char *text = p->literals[0].v.str;
    uint32_t before = refcount_of(text);
    Stmt *tree = decompile_program(p, -1);
    ASSERT_EQ(tree->s.value_expr->kind, EK_LITERAL);
    // Both sides are char pointers, so this compares addresses: the tree shares the program's
    // string and does not copy it.
    EXPECT_EQ(tree->s.value_expr->e.value.v.str, text);
    // The added reference lets an owned tree be freed on its own; free_stmt gives it back, and the
    // count returns to where it was.
    EXPECT_EQ(refcount_of(text), before + 1);
    free_stmt(tree);
    EXPECT_EQ(refcount_of(text), before);
    free_program(p);
}

// A tree made for reading only borrows the strings, and goes whole with the pool the caller
// opened; the pool is free again after it.
TEST(Decompile, ATreeForReadingBorrowsAndGoesWithItsPool) {
    Program *p = compile_source("x = {\"some text\", 1};\nif (x) return \"more\"; endif");
    ASSERT_NE(p, nullptr);
    // The 1 in the list is held in its opcode, so the first literal is the string. The checks
    // below rely on that.
    ASSERT_EQ(p->literals[0].type, TYPE_STR);
    const char *text = p->literals[0].v.str;
    uint32_t before = refcount_of(text);
    // The second round opens the pool again, which shows that the first one closed it.
    for (int round = 0; round < 2; round++) {
        begin_code_allocation();
        Stmt *tree = decompile_in_open_pool(p, -1);
        ASSERT_EQ(tree->kind, SK_EXPR);
        EXPECT_EQ(tree->s.expr->e.assign.value->e.elements->expr->e.value.v.str, text);
        // The count does not rise, so the tree must not outlive the program's literals and must
        // not go through free_stmt, which would give back a reference it never took.
        EXPECT_EQ(refcount_of(text), before);
        end_code_allocation(1);
        EXPECT_EQ(refcount_of(text), before);
    }
    Stmt *owned = decompile_program(p, -1); // no pool left open
    free_stmt(owned);
    free_program(p);
}

TEST(Decompile, LongChainWithoutRecursion) {
    using namespace tree;
    run_on_small_stack([] {
        Expr *chain = num(1);
        // Starting from 1 gives overflowing_depth - 1 additions, each with the whole chain so far
        // on its left. The loop below therefore walks down the left operands and counts the same
        // number.
        for (int i = 1; i < overflowing_depth; i++)
            chain = bin(EK_ADD, chain, num(1));
        Program *p = compile(seq({set(X, num(0)), ret(chain)}));
        Stmt *tree = decompile_program(p, -1);
        ASSERT_NE(tree->next, nullptr);
        int depth = 0;
        for (const Expr *e = tree->next->s.value_expr; e->kind == EK_ADD; e = e->e.bin.left)
            depth++;
        EXPECT_EQ(depth, overflowing_depth - 1);
        free_stmt(tree);
        EXPECT_EQ(find_line_number(p, -1, p->main_vector.size - 3), 2);
        free_program(p);
    });
}

// The parser refuses 255 targets without `@' (the rest position would be 256); a tree can hold
// them, and its code names no rest target.
TEST(Decompile, ScatterOf255TargetsWithoutRest) {
    using namespace tree;
    Expr *targets = scatter({});
    // tail points at the link to fill next, so targets are appended in order and the first needs
    // no special case.
    Scatter **tail = &targets->e.targets;
    for (int i = 0; i < 255; i++) {
        *tail = i == 7 ? opt(X, num(3)) : req(Y);
        tail = &(*tail)->next;
    }
    Program *p = compile(set(targets, var(L)));
    Stmt *tree = decompile_program(p, -1);
    const Expr *assigned = tree->s.expr;
    ASSERT_EQ(assigned->kind, EK_ASSIGN);
    ASSERT_EQ(assigned->e.assign.target->kind, EK_SCATTER);
    int required = 0, optional = 0, count = 0;
    for (const Scatter *sc = assigned->e.assign.target->e.targets; sc; sc = sc->next, count++) {
        EXPECT_NE(sc->kind, SCAT_REST);
        required += sc->kind == SCAT_REQUIRED;
        // An optional target counts only with its default and at position 7, so the total of 1
        // also proves that the order survived.
        optional += sc->kind == SCAT_OPTIONAL && sc->default_expr && count == 7;
    }
    EXPECT_EQ(count, 255);
    EXPECT_EQ(required, 254);
    EXPECT_EQ(optional, 1);
    free_stmt(tree);
    free_program(p);
}

// ---- corrupt bytecode ------------------------------------------------------------------------

constexpr uint8_t n(int value) {
    // Small integers are part of the opcode. NUM 1 is byte 159, so zero is 158 and 97 is 255, the
    // largest that fits; this is why 98 needs a literal.
    return static_cast<uint8_t>(OP_NUM_ZERO + value);
}

struct corrupt_case {
    const char *id;
    std::vector<uint8_t> code;
    // EXPECT_DEATH searches for this as a pattern in what the dying process printed, so a part of
    // the message such as "Overshot end" is enough.
    const char *message;
};

// A program with the names and the one literal (98) of a real one and the given main vector.
Program *with_code(const std::vector<uint8_t> &code) {
    // The rest of the program is kept, and with it the operand widths of one byte. Variable 24 is
    // x, literal 0 is the 98, and there is no fork vector, so operands beyond these are the
    // unknown ones in the cases.
    Program *p = compile_source("x = 98;");
    myfree(p->main_vector.code, M_BYTECODES);
    // The new bytes come from the same allocator with the same tag as the old ones, because
    // free_program releases them later.
    p->main_vector.code = static_cast<uint8_t *>(mymalloc(code.size(), M_BYTECODES));
    std::copy(code.begin(), code.end(), p->main_vector.code);
    p->main_vector.size = static_cast<uint32_t>(code.size());
    return p;
}

TEST(DecompileDeathTest, CorruptBytecode) {
    // Labels are byte positions in the vector. In "past the end of a range", AND ends its range at
    // 4, but the PUSH_LITERAL at 3 has its operand there. In "while jumping elsewhere", the
    // closing jump goes to 1, the WHILE itself, although the loop begins at 0, where its condition
    // is pushed.
    const corrupt_case cases[] = {
        {"empty stack", {OP_POP, OP_DONE}, "Empty expr stack in DECOMPILE!"},
        {"done before the end", {OP_DONE, OP_DONE}, "DONE not at end in DECOMPILE!"},
        {"disused opcode", {OP_PUSH_CLEAR, 24, OP_POP, OP_DONE}, "Unknown opcode in DECOMPILE!"},
        {"unassigned extended", {E, 1, OP_DONE}, "Unknown extended opcode in DECOMPILE!"},
        {"jump outside a pattern", {OP_JUMP, 2, OP_DONE}, "Unexpected opcode in DECOMPILE!"},
        {"no jump closing an arm", {n(1), OP_IF, 5, n(2), OP_POP, OP_DONE}, "Missing JUMP"},
        {"past the end of a range",
         {n(1), OP_AND, 4, OP_PUSH_LITERAL, 0, OP_POP, OP_DONE},
         "Overshot end in DECOMPILE!"},
        {"appending to a non-list",
         {n(1), n(2), OP_LIST_ADD_TAIL, OP_POP, OP_DONE},
         "Missing list expression in DECOMPILE!"},
        {"verb call without arguments",
         {n(1), n(2), n(3), OP_CALL_VERB, OP_POP, OP_DONE},
         "Missing arglist for CALL_VERB in DECOMPILE!"},
        {"list loop without none",
         {n(1), n(2), E, EOP_FOR_LIST_1, 24, 8, OP_JUMP, 2, OP_DONE},
         "Not a `none' value in DECOMPILE!"},
        {"while jumping elsewhere",
         {n(1), OP_WHILE, 5, OP_JUMP, 1, OP_DONE},
         "WHILE jumps to wrong place in DECOMPILE!"},
        {"unknown literal", {OP_PUSH_LITERAL, 9, OP_POP, OP_DONE}, "Unknown literal in DECOMPILE!"},
        {"unknown variable", {OP_PUSH, 200, OP_POP, OP_DONE}, "Unknown variable in DECOMPILE!"},
        {"unknown fork vector", {n(0), OP_FORK, 0, OP_DONE}, "Unknown fork vector in DECOMPILE!"},
    };
    for (const corrupt_case &c : cases) {
        Program *p = with_code(c.code);
        // The statement runs in a child process and only that one dies, so the program is still
        // whole here and is freed as usual.
        EXPECT_DEATH(free_stmt(decompile_program(p, -1)), c.message) << c.id;
        free_program(p);
    }
}

// Instructions read in place rather than decoded whole: cut off by the end of the vector, or
// with another instruction where a pattern expects them, they stop the server as the general
// decoding does, whichever way the tree is made: for a tree of its own, for printing, or with
// a pc wanted.
TEST(DecompileDeathTest, InstructionsReadInPlace) {
    // The cut-off vectors end right where the next operand byte would be read, so a reader that
    // does not compare with the size first would run past the allocation.
    const corrupt_case cases[] = {
        {"literal", {OP_PUSH_LITERAL}, "Overshot end in DECOMPILE!"},
        {"built-in call", {n(1), OP_MAKE_SINGLETON_LIST, OP_CALL_FUNC}, "Overshot end"},
        {"if", {n(1), OP_IF}, "Overshot end in DECOMPILE!"},
        {"and", {n(1), OP_AND}, "Overshot end in DECOMPILE!"},
        {"extended byte", {E}, "Overshot end in DECOMPILE!"},
        {"label", {E, EOP_PUSH_LABEL}, "Overshot end in DECOMPILE!"},
        {"stack operand", {E, EOP_FIRST}, "Overshot end in DECOMPILE!"},
        {"list loop", {n(1), OP_PUSH_LITERAL, 0, E, EOP_FOR_LIST_1, 24}, "Overshot end"},
        {"clause count", {E, EOP_TRY_EXCEPT}, "Overshot end in DECOMPILE!"},
        {"scatter counts", {n(1), E, EOP_SCATTER}, "Overshot end in DECOMPILE!"},
        {"scatter targets", {n(1), E, EOP_SCATTER, 2, 1, 3, 24, 0}, "Overshot end"},
        {"closing jump", {n(1), OP_IF, 5, OP_JUMP}, "Overshot end in DECOMPILE!"},
        {"other instruction where the jump goes",
         {n(1), OP_IF, 5, OP_PUSH_LITERAL},
         "Overshot end in DECOMPILE!"},
        {"other end of a catch",
         {n(0), E, EOP_PUSH_LABEL, 9, E, EOP_CATCH, n(1), E, EOP_END_EXCEPT, 9, OP_DONE},
         "Missing END_CATCH in DECOMPILE!"},
        {"other end of a try body",
         {n(0), E, EOP_PUSH_LABEL, 9, E, EOP_TRY_EXCEPT, 1, E, EOP_END_FINALLY, OP_DONE},
         "Missing END_EXCEPT in DECOMPILE!"},
        {"other end of a finally part",
         {E, EOP_TRY_FINALLY, 5, E, EOP_END_FINALLY, E, EOP_END_CATCH, 9, OP_DONE},
         "Missing CONTINUE in DECOMPILE!"},
    };
    for (const corrupt_case &c : cases) {
        Program *p = with_code(c.code);
        // The three ways of making a tree run over the same bytes and have to stop with the same
        // message. Each dies in its own child process, so they can share one program.
        EXPECT_DEATH(free_stmt(decompile_program(p, -1)), c.message) << c.id;
        EXPECT_DEATH(decompile_for_printing(p, -1), c.message) << c.id;
        EXPECT_DEATH(free_stmt(program_to_tree(p, -1, -1, 0)), c.message) << c.id;
        free_program(p);
    }
}

TEST(DecompileDeathTest, IllegalProgramCounter) {
    Program *p = compile_source("x = 1;");
    ASSERT_NE(p, nullptr);
    // The size is one past the final DONE. find_line_number answers such a counter with a line,
    // but program_to_tree treats a wanted pc that it never meets as fatal.
    EXPECT_DEATH(free_stmt(program_to_tree(p, -1, -1, static_cast<int>(p->main_vector.size))),
                 "Illegal PC in FIND_LINE_NUMBER!");
    free_program(p);
}

} // namespace
