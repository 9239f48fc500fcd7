// The interpreter's loop on two small programs, compiled once and run in-process as server
// tasks: P1, a range loop summing squares modulo a prime, and P2, a while loop stepping
// Fibonacci numbers modulo a prime. Each takes its N as its argument; the task's value is
// reported as the counter "result" and checked where it is known.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>

#include "interpreter/execute.h"
#include "language/parser.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

// The server's option stand-in (defined with the option readers), set here as the tests set it.
void set_server_option_stand_in(const char *name, Var value);

namespace {

constexpr std::initializer_list<const char *> P1 = {
    "{n} = args;",
    "s = 0;",
    "for i in [1..n]",
    "  s = (s + i * i) % 1000003;",
    "endfor",
    "return s;",
};

constexpr std::initializer_list<const char *> P2 = {
    "{n} = args;",
    "a = 0; b = 1; i = 0;",
    "while (i < n)",
    "  t = (a + b) % 1000000007;",
    "  a = b; b = t; i = i + 1;",
    "endwhile",
    "return a;",
};

Program *compile(std::initializer_list<const char *> source) {
    Var lines = new_list(static_cast<int>(source.size()));
    int i = 0;
    for (const char *line : source)
        lines.v.list[++i] = str_dup_var(line);
    Var errors;
    Program *prog = parse_list_as_program(lines, &errors);
    free_var(lines);
    free_var(errors);
    if (!prog) {
        fprintf(stderr, "the benchmark program does not compile\n");
        abort();
    }
    return prog;
}

// Runs prog on n; the known result for 10,000,000 is checked.
void run_program(benchmark::State &state, Program *prog, Num known) {
    // Ticks are not what is measured: the largest budget the option can give.
    set_server_option_stand_in("fg_ticks", int_var(INT32_MAX));
    const Num n = state.range(0);
    Num value = -1;
    for (auto _ : state) {
        Var args = new_list(1);
        args.v.list[1] = int_var(n);
        Var result = none;
        outcome out = do_server_program_task(nothing, "bench", args, nothing, "bench", prog, 2, 1,
                                             NOTHING, "", &result, false);
        if (out != OUTCOME_FINISHED || result.type != TYPE_INT) {
            state.SkipWithError("the task did not finish with an integer");
            break;
        }
        value = result.v.num;
    }
    if (n == 10000000 && value != known) state.SkipWithError("wrong result");
    state.counters["result"] = static_cast<double>(value);
}

void BM_P1(benchmark::State &state) {
    static Program *prog = compile(P1);
    run_program(state, prog, 991448);
}

void BM_P2(benchmark::State &state) {
    static Program *prog = compile(P2);
    run_program(state, prog, 490189494);
}

} // namespace

BENCHMARK(BM_P1)->Arg(10000000)->Arg(20000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P2)->Arg(10000000)->Arg(20000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
