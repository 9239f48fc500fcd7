// Round trips: a program's unparsed text, in all four combinations of full parenthesization
// and indentation, compiles to the same code (vectors, widths, max_stack, literal pool and
// variable names) and unparses to the same text again; and every instruction of it has a
// line. A corpus covers every construct and every operand width; random programs the rest, in
// parts run in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "language/decompile.h"
#include "language/random_programs.h"
#include "language/source_text.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new Builtin_Registry);

// Instructions of every vector have a line within the text (or just after it): all of them in
// a short vector, `lookups` spread over a long one (each lookup decompiles the whole program).
void expect_lines(Program *p, size_t num_lines, size_t lookups, const std::string &id) {
    for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++) {
        const Bytecodes &bc = vector < 0 ? p->main_vector : p->fork_vectors[vector];
        std::vector<unsigned> starts;
        Instruction ins;
        for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
            starts.push_back(pc);
        size_t step = std::max<size_t>(1, starts.size() / lookups);
        std::vector<unsigned> chosen;
        for (size_t i = 0; i < starts.size(); i += step)
            chosen.push_back(starts[i]);
        if (chosen.back() != starts.back()) chosen.push_back(starts.back()); // the final DONE
        for (unsigned pc : chosen) {
            int line = find_line_number(p, vector, pc);
            EXPECT_GE(line, 1) << id << ": vector " << vector << " pc " << pc;
            EXPECT_LE(line, static_cast<int>(num_lines) + 1)
                << id << ": vector " << vector << " pc " << pc;
        }
    }
}

// Compiles source and checks the round trip in every mode, and the lines of up to `lookups`
// instructions of each vector; false when source did not compile.
bool round_trip(const std::string &source, const std::string &id, size_t lookups) {
    std::vector<std::string> errors;
    Program *p = compile_source(source, &errors);
    if (!p) return false;
    for (int mode = 0; mode < 4; mode++) {
        bool fully = mode & 1, indent = mode & 2;
        std::string where = id + (fully ? " fully" : "") + (indent ? " indented" : "");
        std::string text = unparse_text(p, fully, indent);
        Program *again = compile_source(text, &errors);
        EXPECT_NE(again, nullptr) << where << ": " << (errors.empty() ? "" : errors[0]) << "\n"
                                  << text;
        if (!again) continue;
        EXPECT_EQ(program_difference(p, again), "") << where << "\n" << source << "\n" << text;
        EXPECT_EQ(unparse_text(again, fully, indent), text) << where;
        free_program(again);
    }
    expect_lines(p, unparse_lines(p, false, false).size(), lookups, id);
    free_program(p);
    return true;
}

// ---- the corpus ------------------------------------------------------------------------------

struct Corpus_Entry {
    const char *id;
    std::string source;
};

std::vector<Corpus_Entry> corpus() {
    std::vector<Corpus_Entry> c = {
        {"empty", ""},
        {"every statement",
         "for x in (l) endfor for x, i in (l) x = i; endfor for x in [1..2] endfor "
         "while (1) break; endwhile while w (x) continue w; endwhile "
         "fork (0) endfork fork t (1) x = t; endfork return; return 1; "
         "if (a) elseif (b) x = 1; else y = 2; endif "
         "try finally endtry try x = 1; except e (E_PERM, E_TYPE) y = e; except (ANY) endtry"},
        {"every expression",
         "x = {1, 2.5, \"s\", #3, E_PERM, $p, o.p, o.:p, o.(p), o:v(1), $v(), o:(v)(@a), l[1], "
         "l[1..2], l[^..$], -x, !x, ~x, [], [1 -> 2, 3 -> 4], `x ! ANY', `x ! E_PERM => 1', "
         "`x ! E_PERM, E_TYPE', a ? b | c, tostr(1, @l), {}, {@l}};"},
        {"every operator",
         "x = a + b - c * d / e % f ^ g && h || i == j != k < m <= n > o >= p in q;"
         "y = a |. b &. c ^. d << e >> f; z = -a ^ -b;"},
        {"assignments",
         "x = y = 1; l[1] = 2; l[1][2] = 3; l[1..2] = {}; l[1][2..3] = \"ab\"; o.p = 4; "
         "o.p[1] = 5; o.(n)[i][j] = 6; $p = 7; #0.(\"if\") = 8; {a, ?b, ?c = a + 1, @d} = l; "
         "{?e = {f} = l} = l;"},
        {"the repaired forms",
         "return {m[(^).name], m[($):v()], m[(^)[1]], (-5)[1], (-1.5).x, (-0.0):v(), "
         "-5[1], 5 .foo, 1.5.foo, 3.141592653589793, 0.1 + 0.2, 0.30000000000000004, "
         "1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, -9223372036854775808, "
         "9223372036854775807, x.(\"if\"), x.(\"E_PERM\"), #0.(\"1a\"), #0:(\"while\")()};"},
        {"markers deep in brackets",
         "x = l[l[$][^..$ - 1][1]..$][$][^ + ($ * ^)][-$..~^][{^, @$}[1]][[$ -> ^][1]];"},
        {"strings",
         "x = {\"\", \"a\\\"b\", \"\\\\\", \"\x80\xff\", \"/* not a comment */\", \"'\"};"},
        {"objects and errors",
         "x = {#0, #-1, #123456789, E_NONE, E_TYPE, E_DIV, E_PERM, E_PROPNF, E_VERBNF, E_VARNF, "
         "E_INVIND, E_RECMOVE, E_MAXREC, E_RANGE, E_ARGS, E_NACC, E_INVARG, E_QUOTA, E_FLOAT, "
         "E_FILE, E_EXEC, E_INTRPT};"},
        {"catch expressions", "x = `1 / 0 ! E_DIV => `y.z ! ANY' + 1'; y = `o:v() ! @codes'; z = "
                              "`x ! E_PERM, @c => 0';"},
        {"conditionals",
         "x = a ? b ? c | d | (e ? f | g); y = (a ? b | c) ? d | e; z = a ? (b = 1) | (c = 2);"},
        {"builtins and verbs",
         "return {tostr(), toliteral(x), index(a, b, 1), $v(@args), #0:v(), this:(verb)(@args), "
         "player:tell(\"hi\"), caller.name:foo()[1]};"},
        {"named loops and exits",
         "while outer (1) for x, i in (l) while (x) if (i) break outer; elseif (x) continue i; "
         "else break; endif continue; endwhile endfor endwhile"},
        {"nested forks",
         "fork a (1) fork (2) fork c (3) x = 1; endfork endfork y = 2; endfork z = 3;"},
        {"try inside loops and forks",
         "for x in (l) try if (x) break; endif fork (0) try return; finally x = 1; endtry "
         "endfork except e (ANY) continue; endtry endfor"},
        {"keyword-like names", "IF_ = 1; endfor_ = 2; ANY_ = 3; e_perm_ = 4; x.iff = 5;"},
        {"built-in variable names",
         "x = {NUM, OBJ, STR, LIST, ERR, player, this, caller, verb, args, argstr, dobj, dobjstr, "
         "prepstr, iobj, iobjstr, INT, FLOAT, MAP, ANON, WAIF, BOOL, true, false};"},
        {"case of names", "Foo = 1; FOO = 2; foo = FoO + fOO;"},
        {"255 scatter targets with a rest",
         "{" + repeat("a, ", 120) + "?b = 1, " + repeat("c, ", 133) + "@d} = l;"},
        {"254 scatter targets", "{" + repeat("a, ", 253) + "?z = 5} = l;"},
        {"255 except clauses", "try x = 1; " + repeat("except (E_PERM) ", 255) + "endtry"},
    };
    std::string literals = "x = {";
    for (int i = 0; i < 300; i++)
        literals += std::to_string(1000 + i) + ", \"s" + std::to_string(i) + "\", ";
    c.push_back({"600 literals", literals + "1};"});
    std::string variables;
    for (int i = 0; i < 300; i++)
        variables += "v" + std::to_string(i) + " = v" + std::to_string(i / 2) + ";\n";
    c.push_back({"300 variables", variables});
    c.push_back({"deep stack", "x = l[" + repeat("1 + (", 300) + "$" + repeat(")", 300) + "];"});
    c.push_back(
        {"long vector", repeat("if (x) while (y) x = x + 1000; break; endwhile endif\n", 3500)});
    return c;
}

// One test per entry, so that CTest runs them side by side.
class Corpus : public ::testing::TestWithParam<size_t> {};

TEST_P(Corpus, Entry) {
    const Corpus_Entry entry = corpus()[GetParam()];
    size_t lookups = entry.source.size() > 50000 ? 4 : 64; // the long vector
    EXPECT_TRUE(round_trip(entry.source, entry.id, lookups)) << entry.id;
}

// The entry's id as a test name: letters and digits, the rest as underscores.
std::string entry_name(const ::testing::TestParamInfo<size_t> &entry) {
    std::string name = corpus()[entry.param].id;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, Corpus, ::testing::Range<size_t>(0, corpus().size()),
                         entry_name);

std::string instruction_kind(const Instruction &ins) {
    return std::string(ins.extended >= 0 ? "extended " : "") + ins.info->mnemonic +
           (ins.info->form == FORM_SHORT_VAR ? " (short)" : "");
}

TEST(RoundTrip, CorpusUsesEveryInstruction) {
    std::set<std::string> seen;
    for (const Corpus_Entry &entry : corpus()) {
        Program *p = compile_source(entry.source);
        ASSERT_NE(p, nullptr) << entry.id;
        for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++) {
            const Bytecodes &bc = vector < 0 ? p->main_vector : p->fork_vectors[vector];
            Instruction ins;
            for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
                seen.insert(instruction_kind(ins));
        }
        free_program(p);
    }
    for (int code = 0; code < 256; code++) {
        const uint8_t bytes[] = {static_cast<uint8_t>(code), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        Bytecodes bc{1, 1, 1, 1, 1, const_cast<uint8_t *>(bytes), sizeof bytes, 0};
        Instruction ins;
        if (code != OP_EXTENDED && decode_instruction(bc, 0, &ins) && ins.info->in_use) {
            EXPECT_TRUE(seen.count(instruction_kind(ins))) << instruction_kind(ins);
        }
        const uint8_t extended[] = {OP_EXTENDED, static_cast<uint8_t>(code), 1, 0, 0, 0, 0, 0, 0};
        bc.code = const_cast<uint8_t *>(extended);
        if (decode_instruction(bc, 0, &ins) && ins.info->in_use) {
            EXPECT_TRUE(seen.count(instruction_kind(ins))) << instruction_kind(ins);
        }
    }
}

TEST(RoundTrip, CorpusReachesEveryOperandWidth) {
    const std::vector<Corpus_Entry> entries = corpus();
    auto widths_of = [&](const char *id) {
        for (const Corpus_Entry &e : entries)
            if (e.id == std::string(id)) {
                Program *p = compile_source(e.source);
                const Bytecodes bc = p->main_vector;
                free_program(p);
                return std::vector<int>{bc.label_width, bc.literal_width, bc.var_width,
                                        bc.stack_width};
            }
        ADD_FAILURE() << id;
        return std::vector<int>{};
    };
    EXPECT_EQ(widths_of("600 literals"), (std::vector<int>{2, 2, 1, 1}));
    EXPECT_EQ(widths_of("300 variables"), (std::vector<int>{2, 1, 2, 1}));
    EXPECT_EQ(widths_of("deep stack"), (std::vector<int>{2, 1, 1, 2}));
    EXPECT_EQ(widths_of("long vector"), (std::vector<int>{4, 1, 1, 1}));
}

// ---- random programs -------------------------------------------------------------------------

// 800 programs in parts that CTest runs side by side; program i is made from seed first + i.
constexpr uint32_t first_seed = 20240612;
constexpr int random_runs = 800;
constexpr int random_parts = 16;

class RandomPrograms : public ::testing::TestWithParam<int> {
  protected:
    int first() const { return GetParam() * random_runs / random_parts; }
    int end() const { return (GetParam() + 1) * random_runs / random_parts; }
};

TEST_P(RandomPrograms, Part) {
    const program_forms valid;
    int compiled = 0;
    for (int i = first(); i < end(); i++) {
        uint32_t seed = first_seed + static_cast<uint32_t>(i);
        std::string source = random_program(seed, valid);
        if (round_trip(source, "random program of seed " + std::to_string(seed), 12)) compiled++;
    }
    EXPECT_GT(compiled, (end() - first()) * 9 / 10); // the maker must write valid programs
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, RandomPrograms, ::testing::Range(0, random_parts));

} // namespace
