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

#include "language/corpus.h"
#include "language/decompile.h"
#include "language/random_programs.h"
#include "language/source_text.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// Instructions of every vector have a line within the text (or just after it): all of them in
// a short vector, `lookups` spread over a long one (each lookup decompiles the whole program).
void expect_lines(Program *p, size_t num_lines, size_t lookups, const std::string &id) {
    for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++) {
        const Bytecodes &bc = vector < 0 ? p->main_vector : p->fork_vectors[vector];
        std::vector<unsigned> starts;
        instruction ins;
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

// One test per entry, so that CTest runs them side by side.
class Corpus : public ::testing::TestWithParam<size_t> {};

TEST_P(Corpus, Entry) {
    const corpus_entry entry = round_trip_corpus()[GetParam()];
    size_t lookups = entry.source.size() > 50000 ? 4 : 64; // the long vector
    EXPECT_TRUE(round_trip(entry.source, entry.id, lookups)) << entry.id;
}

// The entry's id as a test name: letters and digits, the rest as underscores.
std::string entry_name(const ::testing::TestParamInfo<size_t> &entry) {
    std::string name = round_trip_corpus()[entry.param].id;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, Corpus, ::testing::Range<size_t>(0, round_trip_corpus().size()),
                         entry_name);

std::string instruction_kind(const instruction &ins) {
    return std::string(ins.extended >= 0 ? "extended " : "") + ins.info->mnemonic +
           (ins.info->form == FORM_SHORT_VAR ? " (short)" : "");
}

TEST(RoundTrip, CorpusUsesEveryInstruction) {
    std::set<std::string> seen;
    for (const corpus_entry &entry : round_trip_corpus()) {
        Program *p = compile_source(entry.source);
        ASSERT_NE(p, nullptr) << entry.id;
        for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++) {
            const Bytecodes &bc = vector < 0 ? p->main_vector : p->fork_vectors[vector];
            instruction ins;
            for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
                seen.insert(instruction_kind(ins));
        }
        free_program(p);
    }
    for (int code = 0; code < 256; code++) {
        const uint8_t bytes[] = {static_cast<uint8_t>(code), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        Bytecodes bc{1, 1, 1, 1, 1, const_cast<uint8_t *>(bytes), sizeof bytes, 0};
        instruction ins;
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
    const std::vector<corpus_entry> entries = round_trip_corpus();
    auto widths_of = [&](const char *id) {
        for (const corpus_entry &e : entries)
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
