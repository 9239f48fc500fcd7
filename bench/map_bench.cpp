// Binding keys in an unshared map: fresh keys into a growing map, and new values to every key
// of a full one, with the size-limit check after every change; std::map's insert and
// insert_or_assign beside them; and word counting with string keys made afresh at each step,
// each looked up, read and stored as the interpreter does for m[k] = m[k] + 1.
#include <benchmark/benchmark.h>

#include <charconv>
#include <map>

#include "interpreter/functions.h"
#include "runtime/map.h"
#include "runtime/utils.h"

namespace {

// The keys in a scrambled order: 7919 is prime, so i * 7919 % n visits every key below n.
Num scrambled(int64_t i, int64_t n) { return i * 7919 % n; }

Var map_of_ints(int64_t n) {
    Var m = new_map();
    for (int64_t i = 0; i < n; i++) m = mapinsert(m, int_var(scrambled(i, n)), int_var(i));
    value_bytes(m);
    return m;
}

void BM_MapReplace(benchmark::State &state) {
    const int64_t n = state.range(0);
    const Num limit = server_int_option_cached(SVO_MAX_MAP_VALUE_BYTES);
    for (auto _ : state) {
        state.PauseTiming();
        Var m = map_of_ints(n);
        state.ResumeTiming();
        bool over = false;
        for (int64_t i = 0; i < n; i++) {
            m = mapinsert(m, int_var(scrambled(i, n)), int_var(-i));
            over |= value_bytes(m) > limit;
        }
        state.PauseTiming();
        if (over) state.SkipWithError("the map passed the size limit");
        free_var(m);
        state.ResumeTiming();
    }
}

void BM_StdMapInsert(benchmark::State &state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        std::map<Num, Num> m;
        for (int64_t i = 0; i < n; i++) m.insert({i, i});
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
}

void BM_StdMapAssign(benchmark::State &state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        std::map<Num, Num> m;
        for (int64_t i = 0; i < n; i++) m.insert({scrambled(i, n), i});
        state.ResumeTiming();
        for (int64_t i = 0; i < n; i++) m.insert_or_assign(scrambled(i, n), -i);
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
}

// N words, i % 1000 as text, counted in a map: a key present is looked up, read and stored.
void BM_MapCountWords(benchmark::State &state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        Var m = new_map();
        for (int64_t i = 1; i <= n; i++) {
            char digits[24];
            char *end = std::to_chars(digits, digits + sizeof digits, i % 1000).ptr;
            Var key = str_var(str_dup_n(digits, static_cast<size_t>(end - digits)));
            Var count = int_var(1);
            if (maplookup(m, key, nullptr, 0)) {
                maplookup(m, key, &count, 0);
                count.v.num++;
            }
            m = mapinsert(m, key, count);
        }
        if (maplength(m) != 1000) state.SkipWithError("not 1000 words");
        free_var(m);
    }
}

// N and 2N, for T(2N)/T(N).
void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StdMapInsert)->Apply(sizes);
BENCHMARK(BM_MapReplace)->Apply(sizes);
BENCHMARK(BM_StdMapAssign)->Apply(sizes);
BENCHMARK(BM_MapCountWords)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
