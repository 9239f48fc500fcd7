// Editing an unshared list away from its end: deleting the last or the first element, and
// inserting at the front, each n times, with the size-limit check that the built-ins make
// after every change; std::vector's erase and insert on the same 16-byte records beside them.
#include <benchmark/benchmark.h>

#include <vector>

#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/utils.h"

namespace {

Var list_of_ints(int64_t n) {
    Var l = new_list(static_cast<int>(n));
    for (int64_t i = 1; i <= n; i++) l.v.list[i] = int_var(i);
    value_bytes(l); // memoised, as in a list that has been size-checked once
    return l;
}

// Runs `edit` n times on a fresh list of n elements, or on an empty one.
template <typename Edit> void run_list_edits(benchmark::State &state, bool start_empty, Edit edit) {
    const int64_t n = state.range(0);
    const Num limit = server_int_option_cached(SVO_MAX_LIST_VALUE_BYTES);
    for (auto _ : state) {
        state.PauseTiming();
        Var l = start_empty ? new_list(0) : list_of_ints(n);
        state.ResumeTiming();
        bool over = false;
        for (int64_t i = 0; i < n; i++) {
            l = edit(l, i);
            over |= value_bytes(l) > limit;
        }
        state.PauseTiming();
        if (over) state.SkipWithError("the list passed the size limit");
        free_var(l);
        state.ResumeTiming();
    }
}

void BM_ListDeleteLast(benchmark::State &state) {
    run_list_edits(state, false, [](Var l, int64_t) {
        return listdelete(l, static_cast<int>(list_length(l)));
    });
}

void BM_ListDeleteFirst(benchmark::State &state) {
    run_list_edits(state, false, [](Var l, int64_t) { return listdelete(l, 1); });
}

void BM_ListInsertFront(benchmark::State &state) {
    run_list_edits(state, true, [](Var l, int64_t i) { return listinsert(l, int_var(i), 1); });
}

// The same edits on a std::vector of the same records.
template <typename Edit> void run_vector_edits(benchmark::State &state, bool start_empty, Edit edit) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Var> v;
        if (!start_empty)
            for (int64_t i = 1; i <= n; i++) v.push_back(int_var(i));
        state.ResumeTiming();
        for (int64_t i = 0; i < n; i++) edit(v, i);
        benchmark::DoNotOptimize(v.data());
    }
}

void BM_VectorEraseLast(benchmark::State &state) {
    run_vector_edits(state, false, [](std::vector<Var> &v, int64_t) { v.erase(v.end() - 1); });
}

void BM_VectorEraseFirst(benchmark::State &state) {
    run_vector_edits(state, false, [](std::vector<Var> &v, int64_t) { v.erase(v.begin()); });
}

void BM_VectorInsertFront(benchmark::State &state) {
    run_vector_edits(state, true,
                     [](std::vector<Var> &v, int64_t i) { v.insert(v.begin(), int_var(i)); });
}

// N and 2N, for T(2N)/T(N); the edits at the front move every element each time, so they
// run on smaller lists.
void end_sizes(benchmark::internal::Benchmark *b) {
    b->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);
}
void front_sizes(benchmark::internal::Benchmark *b) {
    b->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ListDeleteLast)->Apply(end_sizes);
BENCHMARK(BM_VectorEraseLast)->Apply(end_sizes);
BENCHMARK(BM_ListDeleteFirst)->Apply(front_sizes);
BENCHMARK(BM_VectorEraseFirst)->Apply(front_sizes);
BENCHMARK(BM_ListInsertFront)->Apply(front_sizes);
BENCHMARK(BM_VectorInsertFront)->Apply(front_sizes);

} // namespace

BENCHMARK_MAIN();
