// The bytecode listing: its exact lines for compiled programs and for hand-made vectors with
// unknown variables and opcodes. Built-in names come from the registry as it stands, so the
// expected CALL_FUNC line asks name_func_by_num rather than naming a real built-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "interpreter/functions.h"
#include "language/disassemble.h"
#include "language/tree_build.h"

namespace {

using namespace tree;
using text_lines = std::vector<std::string>;

// Lists compiled or hand-made bytecode and compares the text line by line. The disassembler hands
// each line to a callback, which stores it in a vector, and the tests then compare the whole
// listing, its tail after the header, or just the instruction texts. Compiled trees go through a
// helper that also frees the program. The hand-made programs live on the stack of their test, so
// their code and names must outlive the listing and are never passed to free_program.
void collect(const char *line, void *data) {
    // The line is copied into a string, so it need not stay valid after the call.
    static_cast<text_lines *>(data)->push_back(line);
}

text_lines listing(Program *p) {
    text_lines lines;
    // The address of lines travels as the untyped data pointer, and collect casts it back, so both
    // have to name the same type.
    disassemble(p, collect, &lines);
    return lines;
}

// The 40 names give slots such as 32 and 33, which are past the short forms, a name to show (v32
// and v33).
text_lines compiled_listing(Stmt *tree, unsigned num_names = 40) {
    Program *p = compile(tree, num_names);
    text_lines lines = listing(p);
    free_program(p);
    return lines;
}

// Byte columns (4 + 5 * 4 characters) and the tick column come before an instruction's text.
constexpr size_t TEXT_COLUMN = 27;

// The text of every instruction line, with " * " before it when the instruction ticks.
text_lines instruction_texts(const text_lines &lines) {
    // A long instruction spreads its bytes over several lines and shows its text on the last. A
    // line with five byte columns and no text is 4 + 5 * 4 = 24 characters long, so the length
    // test drops it. Cutting at 27 - 3 = 24 keeps the tick column.
    text_lines texts;
    for (const std::string &line : lines)
        if (line.size() > TEXT_COLUMN && line[3] == ':')
            texts.push_back(line.substr(TEXT_COLUMN - 3));
        else if (line.size() > TEXT_COLUMN && line.compare(0, 4, "    ") == 0)
            texts.push_back(line.substr(TEXT_COLUMN - 3));
    return texts;
}

TEST(Disassemble, AssignmentAtVersion17) {
    // Checks the header too. Its seven lines come before the first instruction, which is why other
    // tests start comparing at index 7.
    EXPECT_EQ(compiled_listing(set(X, num(1))),
              (text_lines{
                  "Language version number: 17", "First line number: 1", "",
                  "Main code vector:", "=================",
                  "[Bytes for labels = 1, literals = 1, forks = 1, variables = 1, stack refs = 1]",
                  "[Maximum stack size = 1]", "  0: 159                   NUM 1",
                  "  1: 058                 * PUT x", "  2: 144                   POP",
                  "  3: 143                   DONE"}));
}

TEST(Disassemble, LongInstructionsContinueOnFurtherLines) {
    // SCATTER starts at 1 and takes 12 bytes, so the default of y begins at 13, the number shown
    // as y/13. The final 16 is where execution goes on after the defaults. The counts 3/1/3 are
    // three targets, one required, and the rest in third position.
    text_lines lines = compiled_listing(set(scatter({req(X), opt(Y, num(5)), rest(Z)}), var(L)));
    EXPECT_EQ(text_lines(lines.begin() + 7, lines.end()),
              (text_lines{"  0: 094                   PUSH l", "  1: 145 015 003 001 003",
                          "     024 000 025 013 026",
                          "     000 016             * SCATTER 3/1/3: x/0 y/13 z/0 16",
                          " 13: 163                   NUM 5", " 14: 059                 * PUT y",
                          " 15: 144                   POP", " 16: 144                   POP",
                          " 17: 143                   DONE"}));
}

TEST(Disassemble, ForListPushesTheNoneValue) {
    // The comparison starts one line early to include the stack size: 2, for the list and the none
    // value. The loop's jump goes back to 3, behind both pushes, so they run once.
    text_lines lines = compiled_listing(for_list(X, -1, var(L), nullptr));
    EXPECT_EQ(text_lines(lines.begin() + 6, lines.end()),
              (text_lines{"[Maximum stack size = 2]", "  0: 094                   PUSH l",
                          "  1: 133 000               PUSH_LITERAL <literal type = 6>",
                          "  3: 145 017 024 009     * FOR_LIST_1 x 9",
                          "  7: 140 003               JUMP 3", "  9: 143                   DONE"}));
}

TEST(Disassemble, LiteralsByType) {
    // 98 is the smallest positive integer that does not fit in an opcode. The floats check that
    // 3.0 keeps its point, which tells it from an integer, and that negative zero keeps its sign.
    text_lines texts = instruction_texts(compiled_listing(
        seq({set(X, num(98)), set(X, obj(5)), set(X, errlit(E_PERM)), set(X, flt(2.5)),
             set(X, flt(3.0)), set(X, flt(1e20)), set(X, flt(-0.0)), set(X, str("a\"b\\c"))})));
    text_lines literals;
    // The other instructions of the assignments are left out, so only the order and the form of
    // the literals count.
    for (const std::string &t : texts)
        if (t.find("PUSH_LITERAL") != std::string::npos) literals.push_back(t);
    EXPECT_EQ(literals,
              (text_lines{"   PUSH_LITERAL 98", "   PUSH_LITERAL #5", "   PUSH_LITERAL E_PERM",
                          "   PUSH_LITERAL 2.5", "   PUSH_LITERAL 3.0", "   PUSH_LITERAL 1e+20",
                          "   PUSH_LITERAL -0.0", "   PUSH_LITERAL \"a\\\"b\\\\c\""}));
}

TEST(Disassemble, OperandsOfEachKind) {
    const struct {
        const char *id;
        // A function and not a finished tree, so each tree is made just before it is compiled. The
        // lambdas capture nothing, which lets them convert to a plain pointer.
        Stmt *(*build)();
        // The labels follow from the layout. In "named-loop" the condition is at 0, the IF at 6
        // and the continue at 15. The loop ends at 21, so WHILE_ID and the named break both go to
        // 21, while the continue and the closing jump go back to 0.
        text_lines expected; // instruction texts that must appear, in order
    } cases[] = {
        {"named-loop",
         [] {
             return while_stmt(Z, num(1), seq({if_stmt(var(X), brk(Z)), cont()}));
         },
         {" * WHILE_ID z 21", " * IF 15", " * EXIT_ID z 0 21", "   JUMP 15", " * EXIT 0 0",
          "   JUMP 0"}},
        {"for-two", [] { return for_list(X, Z, var(L), nullptr); }, {" * FOR_LIST_2 x z 10"}},
        {"for-range", [] { return for_range(X, num(1), num(2), nullptr); }, {" * FOR_RANGE x 7"}},
        {"fork-named", [] { return fork_stmt(Z, num(0), nullptr); }, {" * FORK_NAMED 0 z"}},
        {"try-except",
         [] {
             return try_except(ret(var(X)),
                               {{Z, args({el(errlit(E_TYPE))}), nullptr}, {-1, nullptr, nullptr}});
         },
         {"   PUSH_LITERAL E_TYPE", " * MAKE_SINGLETON_LIST", "   PUSH_LABEL 18", "   NUM 0",
          "   PUSH_LABEL 22", " * TRY_EXCEPT 2", "   PUSH x", "   RETURN", "   END_EXCEPT 23",
          " * PUT z", "   POP", "   JUMP 23", "   POP", "   DONE"}},
        {"catch",
         [] { return set(X, catch_expr(var(Y), nullptr, nullptr)); },
         {" * CATCH", "   END_CATCH 12", " * INDEX"}},
        {"try-finally",
         [] { return try_finally(nullptr, nullptr); },
         {" * TRY_FINALLY 5", "   END_FINALLY", "   CONTINUE"}},
        {"indexing",
         [] { return set(range(var(L), first(), last()), var(Y)); },
         {"   PUSH_CLEAR l", "   FIRST 0", "   LAST 0", "   PUSH_CLEAR y", "   PUT_TEMP",
          "   RANGESET", " * PUT l", "   PUSH_TEMP"}},
        {"operand-variables",
         [] {
             return seq({set(32, var(33)), ret(var(32))});
         },
         {"   PUSH v33", " * PUT v32", "   PUSH v32", "   RETURN"}},
        {"operators",
         [] { return set(X, bin(EK_POW, un(EK_COMPLEMENT, var(Y)), var(Z))); },
         {" * COMPLEMENT", " * EXPONENT"}},
        {"return-0", [] { return ret(); }, {"   RETURN 0", "   DONE"}},
    };
    for (const auto &c : cases) {
        text_lines texts = instruction_texts(compiled_listing(c.build()));
        auto at = texts.begin();
        for (const std::string &want : c.expected) {
            // The search goes on behind the last match, so other instructions may stand between
            // but the order must hold. After a miss, at stays at the end and the remaining texts
            // of the case are reported too.
            at = std::find(at, texts.end(), want);
            EXPECT_NE(at, texts.end()) << c.id << ": missing " << want;
            if (at != texts.end()) at++;
        }
    }
}

TEST(Disassemble, BuiltInNamesFromTheRegistry) {
    // The first text is the empty argument list, so the call is at index 1.
    text_lines texts = instruction_texts(compiled_listing(stmt(call(17, nullptr))));
    EXPECT_EQ(texts[1], std::string(" * CALL_FUNC ") + name_func_by_num(17));
}

TEST(Disassemble, WideOperands) {
    Stmt *body = nullptr;
    // Each assignment takes three bytes, 300 in all. IF at 1 takes three with its two-byte label,
    // the body fills 4 to 303 and the closing jump 304 to 306, so the target is 307, stored high
    // byte first as 001 051: 256 + 51.
    for (int i = 0; i < 100; i++) {
        Stmt *s = set(Y, num(1));
        s->next = body;
        body = s;
    }
    text_lines lines = compiled_listing(if_stmt(var(X), body));
    EXPECT_EQ(lines[5],
              "[Bytes for labels = 2, literals = 1, forks = 1, variables = 1, stack refs = 1]");
    EXPECT_EQ(lines[8], "  1: 000 001 051         * IF 307");
}

TEST(Disassemble, ForkVectorsFollowTheMainVector) {
    text_lines lines = compiled_listing(
        seq({fork_stmt(-1, num(0), set(X, num(1))), fork_stmt(-1, num(2), nullptr)}));
    // Skips the seven header lines and the five instructions of the main vector: two pushes, two
    // forks and DONE. The fork with no body still has its DONE and needs no stack.
    text_lines tail(lines.begin() + 12, lines.end());
    EXPECT_EQ(
        tail,
        (text_lines{
            "", "Forked code vector 0:", "=====================",
            "[Bytes for labels = 1, literals = 1, forks = 1, variables = 1, stack refs = 1]",
            "[Maximum stack size = 1]", "  0: 159                   NUM 1",
            "  1: 058                 * PUT x", "  2: 144                   POP",
            "  3: 143                   DONE", "", "Forked code vector 1:", "=====================",
            "[Bytes for labels = 1, literals = 1, forks = 1, variables = 1, stack refs = 1]",
            "[Maximum stack size = 0]", "  0: 143                   DONE"}));
}

// A vector made by hand: a slot with no name, an unassigned extended opcode, NUM -10.
TEST(Disassemble, UnknownVariablesAndOpcodes) {
    // Slot 5 has no name, because num_var_names is 1. Byte 148 is 158 - 10, the lowest small
    // integer, so the listing must show -10 and not an unknown opcode.
    std::vector<uint8_t> code = {OP_PUSH_SHORT + 5, OP_POP, OP_EXTENDED, 30, 148, OP_POP, OP_DONE};
    const char *names[] = {"NUM"};
    Program prog{};
    prog.version = 3;
    prog.first_line = 7;
    // The five ones are the operand widths in the order the listing prints them; the last one is
    // the maximum stack size.
    prog.main_vector = {1, 1, 1, 1, 1, code.data(), static_cast<uint32_t>(code.size()), 1};
    prog.num_var_names = 1;
    prog.var_names = names;
    text_lines expected = {
        "Language version number: 3",
        "First line number: 7",
        "",
        "Main code vector:",
        "=================",
        "[Bytes for labels = 1, literals = 1, forks = 1, variables = 1, stack refs = 1]",
        "[Maximum stack size = 1]",
        "  0: 072                   PUSH *** Unknown variable ***",
        "  1: 144                   POP",
        "  2: 145 030               *** Unknown extended opcode ***",
        "  4: 148                   NUM -10",
        "  5: 144                   POP",
        "  6: 143                   DONE"};
    EXPECT_EQ(listing(&prog), expected);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    disassemble_to_file(f, &prog);
    // The file was just written, so it must go back to its start before it is read.
    rewind(f);
    std::string written;
    // c is an int so that EOF stays distinct from each byte value.
    for (int c; (c = fgetc(f)) != EOF;)
        written += static_cast<char>(c);
    fclose(f);
    std::string joined;
    for (const std::string &line : expected)
        joined += line + "\n";
    EXPECT_EQ(written, joined);
}

// Identifiers have no length limit, and neither have the lines that show them.
TEST(Disassemble, LongVariableNamesAreShownWhole) {
    const std::string name(300, 'v');
    // Shows the name through the short push, the long PUT and a scatter target. The scatter has
    // one target, so the 2 after its counts is past the end and names no rest. It takes the 8
    // bytes from 3 to 10, which makes 11 the right label.
    std::vector<uint8_t> code = {
        OP_PUSH_SHORT, OP_PUT, 0, OP_EXTENDED, EOP_SCATTER, 1, 1, 2, 0, 0, 11, OP_POP, OP_DONE};
    const char *names[] = {name.c_str()};
    Program prog{};
    prog.version = 17;
    prog.first_line = 1;
    prog.main_vector = {1, 1, 1, 1, 1, code.data(), static_cast<uint32_t>(code.size()), 1};
    prog.num_var_names = 1;
    prog.var_names = names;
    text_lines lines = listing(&prog);
    EXPECT_EQ(text_lines(lines.begin() + 7, lines.end()),
              (text_lines{"  0: 067                   PUSH " + name,
                          "  1: 066 000             * PUT " + name, "  3: 145 015 001 001 002",
                          "     000 000 011         * SCATTER 1/1/2: " + name + "/0 11",
                          " 11: 144                   POP", " 12: 143                   DONE"}));
}

} // namespace
