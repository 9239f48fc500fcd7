// The line table against the decompiling lookup: instruction starts of every vector of the
// round-trip corpus and of random programs (all of a program's starts up to 200, a spread of a
// longer one's) get the same line from both; and what the table leaves to decompiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "language/corpus.h"
#include "language/decompile.h"
#include "language/random_programs.h"
#include "language/source_text.h"
#include "runtime/storage.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

const Bytecodes &vector_of(const Program *p, int vector) {
    return vector < 0 ? p->main_vector : p->fork_vectors[vector];
}

// Each decompiling lookup reads the whole program, so the lookups of one program read about
// LOOKUP_BUDGET instructions in all: every start of a program of up to 200 instructions, and
// at least MIN_LOOKUPS evenly spread starts of a longer one.
constexpr size_t LOOKUP_BUDGET = 200 * 200, MIN_LOOKUPS = 16;

std::vector<unsigned> instruction_starts(const Bytecodes &bc) {
    std::vector<unsigned> starts;
    instruction ins;
    for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
        starts.push_back(pc);
    return starts;
}

// The pcs asked about in one vector: one start in `stride`, and the last; a pc inside an
// instruction and one past the end.
std::vector<unsigned> questions(const Bytecodes &bc, size_t stride) {
    std::vector<unsigned> starts = instruction_starts(bc), pcs;
    for (size_t i = 0; i < starts.size(); i++)
        if (i % stride == 0 || i + 1 == starts.size()) pcs.push_back(starts[i]);
    if (starts.size() > 1 && starts[1] > 1) pcs.push_back(1);
    pcs.push_back(bc.size + 3);
    return pcs;
}

// Compares the two lookups over every vector; false when source did not compile.
bool same_lines(const std::string &source, const std::string &id) {
    Program *p = compile_source(source);
    if (!p) return false;
    size_t total = 0;
    for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++)
        total += instruction_starts(vector_of(p, vector)).size();
    size_t lookups = std::max(MIN_LOOKUPS, LOOKUP_BUDGET / std::max<size_t>(total, 1));
    size_t stride = std::max<size_t>(1, total / lookups);
    for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++)
        for (unsigned pc : questions(vector_of(p, vector), stride))
            EXPECT_EQ(find_line_number(p, vector, pc),
                      find_line_number_by_decompiling(p, vector, pc))
                << id << ": vector " << vector << " pc " << pc;
    free_program(p);
    return true;
}

TEST(LineTable, CorpusAgreesWithDecompiling) {
    for (const corpus_entry &entry : round_trip_corpus())
        EXPECT_TRUE(same_lines(entry.source, entry.id)) << entry.id;
}

// 120 programs in parts that CTest runs side by side; program i is made from seed
// first_seed + i.
constexpr uint32_t first_seed = 20240917;
constexpr int random_runs = 120;
constexpr int random_parts = 4;

class RandomPrograms : public ::testing::TestWithParam<int> {};

TEST_P(RandomPrograms, AgreeWithDecompiling) {
    const int first = GetParam() * random_runs / random_parts;
    const int end = (GetParam() + 1) * random_runs / random_parts;
    const program_forms valid;
    int compiled = 0;
    for (int i = first; i < end; i++) {
        uint32_t seed = first_seed + static_cast<uint32_t>(i);
        compiled += same_lines(random_program(seed, valid),
                               "random program of seed " + std::to_string(seed));
    }
    EXPECT_GT(compiled, (end - first) * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(LineTable, RandomPrograms, ::testing::Range(0, random_parts));

TEST(LineTable, BuiltOnceByTheFirstLookup) {
    Program *p = compile_source("x = 1;\nfork (0)\n  y = 2;\nendfork\nz = 3;");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->line_table, nullptr);
    EXPECT_EQ(find_line_number(p, -1, 0), 1); // a new program's cache answers nothing
    const line_index *table = p->line_table;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(find_line_number(p, 0, 0), 3);
    EXPECT_EQ(find_line_number(p, -1, p->main_vector.size - 1), 6);
    EXPECT_EQ(find_line_number(p, 0, p->fork_vectors[0].size - 1), 4);
    EXPECT_EQ(p->line_table, table);
    p->first_line = 10; // lines are kept relative to the first one
    EXPECT_EQ(find_line_number(p, 0, 0), 12);
    free_program(p);
}

// A fork vector that no FORK reaches has no lines in the table: the decompiling lookup stops
// the server for it, as it always has.
TEST(LineTableDeathTest, UnreachedForkVectorIsLeftToDecompiling) {
    Program *p = compile_source("fork (0)\n  x = 1;\nendfork");
    ASSERT_NE(p, nullptr);
    myfree(p->main_vector.code, M_BYTECODES);
    p->main_vector.code = static_cast<uint8_t *>(mymalloc(1, M_BYTECODES));
    p->main_vector.code[0] = OP_DONE;
    p->main_vector.size = 1;
    EXPECT_DEATH(find_line_number(p, 0, 0), "Can't do job in FIND_LINE_NUMBER!");
    free_program(p);
}

} // namespace
