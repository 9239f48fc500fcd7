// Growing an unshared list by appending, and an unshared map by inserting, with the size-limit
// check that the interpreter and the built-ins make after every change. The memoised size is
// kept current in place, so the time per element must stay flat as n grows.
#include <benchmark/benchmark.h>

#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/utils.h"

namespace {

void report_per_element(benchmark::State &state, int64_t n) {
    state.counters["time_per_element"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ListAppend(benchmark::State &state) {
    const int64_t n = state.range(0);
    const Num limit = server_int_option_cached(SVO_MAX_LIST_VALUE_BYTES);
    for (auto _ : state) {
        Var l = new_list(0);
        bool over = false;
        for (int64_t i = 0; i < n; i++) {
            l = listappend(l, int_var(i));
            over |= value_bytes(l) > limit;
        }
        state.PauseTiming();
        if (over) state.SkipWithError("the list passed the size limit");
        free_var(l);
        state.ResumeTiming();
    }
    report_per_element(state, n);
}

void BM_MapInsert(benchmark::State &state) {
    const int64_t n = state.range(0);
    const Num limit = server_int_option_cached(SVO_MAX_MAP_VALUE_BYTES);
    for (auto _ : state) {
        Var m = new_map();
        bool over = false;
        for (int64_t i = 0; i < n; i++) {
            m = mapinsert(m, int_var(i), int_var(i));
            over |= value_bytes(m) > limit;
        }
        state.PauseTiming();
        if (over) state.SkipWithError("the map passed the size limit");
        free_var(m);
        state.ResumeTiming();
    }
    report_per_element(state, n);
}

} // namespace

BENCHMARK(BM_ListAppend)->Arg(10000)->Arg(100000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Arg(10000)->Arg(100000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
