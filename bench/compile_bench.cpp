// Compiling programs of N lines of one statement shape, and looking up the source lines of a big
// program's instructions. The time per line must stay flat as N grows; a line lookup after the
// first must not cost a decompile of the whole program. Also the many small programs a database
// load compiles, one verb's program each (the generated world's), and the text a dump writes
// for each of them, and the decompiler's share of that text, for callgrind.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "db_world.h"
#include "interpreter/functions.h"
#include "language/decompile.h"
#include "language/parser.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// The shape of every line; bench/twins/compile.lua and compile.py write the same one.
constexpr const char LINE[] = "if (a > 1) x = {a + 1, \"s\", o.p, tostr(b)}; endif";

Var source_lines(int64_t n) {
    Var lines = new_list(static_cast<int>(n));
    for (int64_t i = 1; i <= n; i++)
        lines.v.list[i] = str_dup_var(LINE);
    return lines;
}

Program *compile(Var lines) {
    Var errors;
    Program *p = parse_list_as_program(lines, &errors);
    free_var(errors);
    return p;
}

void registry_once() {
    static bool done = false;
    if (!done) register_bi_functions();
    done = true;
}

void report_per_line(benchmark::State &state, int64_t n) {
    state.counters["time_per_line"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Compile(benchmark::State &state) {
    registry_once();
    const int64_t n = state.range(0);
    Var lines = source_lines(n);
    for (auto _ : state) {
        Program *p = compile(lines);
        state.PauseTiming();
        if (!p) state.SkipWithError("the program did not compile");
        if (p) free_program(p);
        state.ResumeTiming();
    }
    free_var(lines);
    report_per_line(state, n);
}

// The time per program of a run over state.range(0) programs.
void count_time_per_program(benchmark::State &state) {
    state.counters["time_per_program"] = benchmark::Counter(
        static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The generated world's verb program of object n, as lines.
Var verb_lines(Objid n) {
    Var lines = new_list(static_cast<int>(std::size(db_world::program_lines)));
    int i = 1;
    for (const char *line : db_world::program_lines) {
        char text[200];
        snprintf(text, sizeof text, line, static_cast<int>(n));
        lines.v.list[i++] = str_dup_var(text);
    }
    return lines;
}

void BM_CompileVerbPrograms(benchmark::State &state) {
    registry_once();
    std::vector<Var> programs;
    for (Objid n = 1; n <= state.range(0); n++) programs.push_back(verb_lines(n));
    for (auto _ : state)
        for (Var lines : programs) {
            Program *p = compile(lines);
            if (!p) state.SkipWithError("the program did not compile");
            if (p) free_program(p);
        }
    for (Var lines : programs) free_var(lines);
    count_time_per_program(state);
}

// The text a dump writes for each of those programs: decompiling and unparsing, fully
// parenthesized and without indentation. Bytes of text per second.
void BM_UnparseVerbPrograms(benchmark::State &state) {
    registry_once();
    std::vector<Program *> programs;
    for (Objid n = 1; n <= state.range(0); n++) programs.push_back(db_world::compile_look(n));
    std::string text;
    int64_t bytes = 0;
    for (auto _ : state)
        for (Program *p : programs) {
            text.clear();
            if (!unparse_program_text(p, text, 1, 0, -1)) state.SkipWithError("a line feed");
            bytes += static_cast<int64_t>(text.size());
        }
    for (Program *p : programs) free_program(p);
    state.SetBytesProcessed(bytes);
    count_time_per_program(state);
}

// The decompiler's share of that text: the trees a dump prints, without the printing.
void BM_DecompileVerbPrograms(benchmark::State &state) {
    registry_once();
    std::vector<Program *> programs;
    for (Objid n = 1; n <= state.range(0); n++) programs.push_back(db_world::compile_look(n));
    for (auto _ : state)
        for (Program *p : programs) benchmark::DoNotOptimize(decompile_for_printing(p, -1));
    for (Program *p : programs) free_program(p);
    count_time_per_program(state);
}

// The start of every instruction of the main vector.
std::vector<unsigned> instruction_starts(const Program *p) {
    std::vector<unsigned> starts;
    instruction ins;
    for (unsigned pc = 0; decode_instruction(p->main_vector, pc, &ins); pc += ins.size)
        starts.push_back(pc);
    return starts;
}

// Lookups that each miss the one-entry cache, spread over the whole program.
constexpr int LOOKUPS = 16;

void BM_FindLineNumber(benchmark::State &state) {
    registry_once();
    Var lines = source_lines(state.range(0));
    Program *p = compile(lines);
    std::vector<unsigned> starts = instruction_starts(p);
    int64_t sum = 0;
    for (auto _ : state)
        for (int i = 0; i < LOOKUPS; i++)
            sum += find_line_number(p, -1, starts[starts.size() * i / LOOKUPS]);
    benchmark::DoNotOptimize(sum);
    free_program(p);
    free_var(lines);
    state.counters["time_per_lookup"] =
        benchmark::Counter(LOOKUPS * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first lookup of a freshly compiled program, which pays for whatever it builds.
void BM_FirstLineLookup(benchmark::State &state) {
    registry_once();
    Var lines = source_lines(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Program *p = compile(lines);
        unsigned middle = instruction_starts(p)[p->main_vector.size > 1 ? 1 : 0];
        state.ResumeTiming();
        benchmark::DoNotOptimize(find_line_number(p, -1, middle));
        state.PauseTiming();
        free_program(p);
        state.ResumeTiming();
    }
    free_var(lines);
}

} // namespace

BENCHMARK(BM_Compile)
    ->Arg(1000)->Arg(2000)->Arg(10000)->Arg(20000)->Arg(100000)->Arg(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileVerbPrograms)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnparseVerbPrograms)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompileVerbPrograms)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindLineNumber)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstLineLookup)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
