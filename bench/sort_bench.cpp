// sort()'s work on a million random INTs and on a million random mixed-case strings compared
// without case: the job's own copy of the list and the sort itself, as the built-in runs them.
// std::stable_sort beside them on the same records (16-byte values, string blocks compared
// with the same case-blind comparison) and on bare 64-bit integers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "runtime/list.h"
#include "runtime/utils.h"

namespace {

std::vector<Var> random_ints(int64_t n) {
    std::mt19937_64 random(1);
    std::vector<Var> values;
    for (int64_t i = 0; i < n; i++) values.push_back(int_var(static_cast<Num>(random() >> 1)));
    return values;
}

// Strings of 6 to 15 letters of either case.
std::vector<Var> random_strings(int64_t n) {
    std::mt19937 random(2);
    std::vector<Var> values;
    for (int64_t i = 0; i < n; i++) {
        std::string text(6 + random() % 10, ' ');
        for (char &c : text) c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[random() % 52];
        values.push_back(str_dup_var(text.c_str()));
    }
    return values;
}

// Each iteration sorts the same list: the job copies it, as sort() does, and sorts the copy.
void run_sort_job(benchmark::State &state, std::vector<Var> (*make)(int64_t)) {
    std::vector<Var> values = make(state.range(0));
    Var list = new_list(static_cast<int>(values.size()));
    std::copy(values.begin(), values.end(), list.v.list + 1);
    for (auto _ : state) {
        Var job = new_list(4);
        job.v.list[1] = list_dup(list);
        job.v.list[2] = new_list(0);
        job.v.list[3] = job.v.list[4] = zero;
        Var sorted;
        sort_job(job, &sorted);
        state.PauseTiming();
        if (sorted.type != TYPE_LIST) state.SkipWithError("sort failed");
        free_var(sorted);
        free_var(job);
        state.ResumeTiming();
    }
    free_var(list);
}

template <typename T, typename Less>
void run_stable_sort(benchmark::State &state, const std::vector<T> &values, Less less) {
    for (auto _ : state) {
        std::vector<T> copy = values;
        std::stable_sort(copy.begin(), copy.end(), less);
        benchmark::DoNotOptimize(copy.data());
        state.PauseTiming();
        copy = {};
        state.ResumeTiming();
    }
}

void BM_SortInts(benchmark::State &state) { run_sort_job(state, random_ints); }

void BM_StdStableSortIntValues(benchmark::State &state) {
    run_stable_sort(state, random_ints(state.range(0)),
                    [](Var a, Var b) { return a.v.num < b.v.num; });
}

void BM_StdStableSortInt64(benchmark::State &state) {
    std::vector<Num> numbers;
    for (Var v : random_ints(state.range(0))) numbers.push_back(v.v.num);
    run_stable_sort(state, numbers, [](Num a, Num b) { return a < b; });
}

void BM_SortStrings(benchmark::State &state) { run_sort_job(state, random_strings); }

void BM_StdStableSortStrings(benchmark::State &state) {
    std::vector<Var> strings = random_strings(state.range(0));
    std::vector<const char *> texts;
    for (Var v : strings) texts.push_back(v.v.str);
    run_stable_sort(state, texts,
                    [](const char *a, const char *b) { return ascii_strcasecmp(a, b) < 0; });
    for (Var v : strings) free_var(v);
}

// N and 2N, for T(2N)/T(N).
void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SortInts)->Apply(sizes);
BENCHMARK(BM_StdStableSortIntValues)->Apply(sizes);
BENCHMARK(BM_StdStableSortInt64)->Apply(sizes);
BENCHMARK(BM_SortStrings)->Apply(sizes);
BENCHMARK(BM_StdStableSortStrings)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
