// The interpreter's loop on small programs, compiled once and run in-process as server tasks:
// P1, a range loop summing squares modulo a prime; P2, a while loop stepping Fibonacci numbers
// modulo a prime; P3a and P3b, a string of N digits built as a list of parts and by adding
// strings; P4, a list built by splicing, doubled element by element and summed; P5, verb calls:
// fib(25) by a doubly recursive verb on #100, N times over (P5Fib: the one call fib(N));
// P6, counting words in a map. Each takes its N as its argument; the number the task's value
// stands for is reported as the counter "result" and checked where it is known.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "language/parser.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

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

constexpr std::initializer_list<const char *> P3A = {
    "{n} = args;",
    "parts = {};",
    "for i in [1..n]",
    "  parts = {@parts, tostr(i % 10)};",
    "endfor",
    "return length(tostr(@parts));",
};

constexpr std::initializer_list<const char *> P3B = {
    "{n} = args;",
    "s = \"\";",
    "for i in [1..n]",
    "  s = s + tostr(i % 10);",
    "endfor",
    "return length(s);",
};

constexpr std::initializer_list<const char *> P4 = {
    "{n} = args;",
    "l = {};",
    "for i in [1..n]",
    "  l = {@l, i};",
    "endfor",
    "for i in [1..n]",
    "  l[i] = l[i] * 2;",
    "endfor",
    "s = 0;",
    "for x in (l)",
    "  s = s + x;",
    "endfor",
    "return s;",
};

constexpr std::initializer_list<const char *> FIB = {
    "{n} = args;",
    "if (n < 2) return n; endif",
    "return this:fib(n - 1) + this:fib(n - 2);",
};

constexpr std::initializer_list<const char *> P5 = {
    "{n} = args;",
    "s = 0;",
    "for i in [1..n]",
    "  s = s + #100:fib(25);",
    "endfor",
    "return s;",
};

constexpr std::initializer_list<const char *> P5_FIB = {
    "{n} = args;",
    "return #100:fib(n);",
};

constexpr std::initializer_list<const char *> P6 = {
    "{n} = args;",
    "m = [];",
    "for i in [1..n]",
    "  k = tostr(i % 1000);",
    "  if (maphaskey(m, k))",
    "    m[k] = m[k] + 1;",
    "  else",
    "    m[k] = 1;",
    "  endif",
    "endfor",
    "s = 0;",
    "for v in (m)",
    "  s = s + v;",
    "endfor",
    "return {length(m), s};",
};

Program *compile(std::initializer_list<const char *> source) {
    static const bool registered = (register_bi_functions(), true);
    (void)registered;
    Var lines = new_list(static_cast<int>(source.size()));
    int i = 0;
    for (const char *line : source)
        lines.v.list[++i] = str_dup_var(line);
    Var errors;
    Program *prog = parse_list_as_program(lines, &errors);
    free_var(lines);
    if (!prog) {
        for (Num i = 1; i <= list_length(errors); i++)
            fprintf(stderr, "%s\n", errors.v.list[i].v.str);
        fprintf(stderr, "the benchmark program does not compile\n");
        abort();
    }
    free_var(errors);
    return prog;
}

// The objects #0 to #100, with the verb fib on #100.
void make_fib_world() {
    static const bool made = [] {
        while (db_last_used_objid() < 100)
            db_create_object(0);
        Var thing = obj_var(100);
        int n = db_add_verb(thing, str_dup("fib"), 2, VERBFLAG_READ | VERBFLAG_EXEC | VERBFLAG_DEBUG,
                            ASPEC_THIS, PREPSPEC_NONE, ASPEC_THIS);
        db_set_verb_program(db_find_indexed_verb(thing, static_cast<unsigned>(n)), compile(FIB));
        return true;
    }();
    (void)made;
}

// The number a task's value stands for: an INT itself; for P6's {keys, sum}, the sum once
// the 1000 keys are there. -1 for anything else.
Num reading(Var value) {
    if (value.type == TYPE_INT) return value.v.num;
    bool counted = value.type == TYPE_LIST && list_length(value) == 2 &&
                   value.v.list[1].type == TYPE_INT && value.v.list[1].v.num == 1000 &&
                   value.v.list[2].type == TYPE_INT;
    return counted ? value.v.list[2].v.num : -1;
}

// #0 reads its server options from itself, and the limits are set there: the options are
// properties of the database's objects.
void set_option(const char *name, Num value) {
    make_fib_world();
    Var system = obj_var(SYSTEM_OBJECT);
    if (!db_find_property(system, "server_options", nullptr).ptr)
        db_add_propdef(system, "server_options", system, SYSTEM_OBJECT, PROPFLAG_READ);
    db_prop_handle h = db_find_property(system, name, nullptr);
    if (h.ptr)
        db_set_property_value(h, int_var(value));
    else
        db_add_propdef(system, name, int_var(value), SYSTEM_OBJECT, PROPFLAG_READ);
}

// Runs prog on n; the known result for base_n is checked.
void run_program(benchmark::State &state, Program *prog, Num base_n, Num known) {
    // Ticks and seconds are not what is measured: the largest tick budget the option can give
    // and a day of seconds, so that a run under a profiler's slowdown still finishes.
    set_option("fg_ticks", INT32_MAX);
    set_option("fg_seconds", 86400);
    const Num n = state.range(0);
    Num value = -1;
    for (auto _ : state) {
        Var args = new_list(1);
        args.v.list[1] = int_var(n);
        Var result = none;
        outcome out = do_server_program_task(nothing, "bench", args, nothing, "bench", prog, 2, 1,
                                             NOTHING, "", &result, false);
        value = out == OUTCOME_FINISHED ? reading(result) : -1;
        if (out == OUTCOME_FINISHED) free_var(result);
        if (value < 0) {
            state.SkipWithError("the task did not finish with its kind of result");
            break;
        }
    }
    if (n == base_n && value != known) state.SkipWithError("wrong result");
    state.counters["result"] = static_cast<double>(value);
}

void BM_P1(benchmark::State &state) {
    static Program *prog = compile(P1);
    run_program(state, prog, 10000000, 991448);
}

void BM_P2(benchmark::State &state) {
    static Program *prog = compile(P2);
    run_program(state, prog, 10000000, 490189494);
}

void BM_P3a(benchmark::State &state) {
    static Program *prog = compile(P3A);
    run_program(state, prog, 1000000, 1000000);
}

void BM_P3b(benchmark::State &state) {
    static Program *prog = compile(P3B);
    run_program(state, prog, 100000, 100000);
}

void BM_P4(benchmark::State &state) {
    static Program *prog = compile(P4);
    run_program(state, prog, 1000000, 1000001000000);
}

void BM_P5(benchmark::State &state) {
    static Program *prog = compile(P5);
    make_fib_world();
    run_program(state, prog, 11, 11 * 75025);
}

void BM_P5Fib(benchmark::State &state) {
    static Program *prog = compile(P5_FIB);
    make_fib_world();
    run_program(state, prog, 30, 832040);
}

void BM_P6(benchmark::State &state) {
    static Program *prog = compile(P6);
    run_program(state, prog, 1000000, 1000000);
}

} // namespace

BENCHMARK(BM_P1)->Arg(10000000)->Arg(20000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P2)->Arg(10000000)->Arg(20000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P3a)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P3b)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P4)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P5)->Arg(11)->Arg(22)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P5Fib)->Arg(25)->Arg(26)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P6)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
