// The literal form of a list of n FLOATs of every magnitude (toliteral()'s work), beside
// snprintf's "%.15g" on the same numbers appended to a string.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/list.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

// Whole numbers, short decimals and full-precision values from 1e-30 to 1e30, either sign.
std::vector<double> random_doubles(int64_t n) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(1.0, 10.0);
    std::vector<double> numbers;
    for (int64_t i = 0; i < n; i++) {
        double d;
        switch (i % 3) {
        case 0: d = static_cast<double>(random() % 100000); break;
        case 1: d = static_cast<double>(random() % 1000) / 8.0; break;
        default: d = unit(random) * std::pow(10.0, static_cast<int>(random() % 61) - 30); break;
        }
        numbers.push_back(random() % 2 ? -d : d);
    }
    return numbers;
}

void BM_FloatLiterals(benchmark::State &state) {
    std::vector<double> numbers = random_doubles(state.range(0));
    Var list = new_list(static_cast<int>(numbers.size()));
    for (size_t i = 0; i < numbers.size(); i++) list.v.list[i + 1] = float_var(numbers[i]);
    Stream *s = new_stream(100);
    for (auto _ : state) {
        reset_stream(s);
        unparse_value(s, list);
        benchmark::DoNotOptimize(stream_contents(s));
    }
    free_stream(s);
    free_var(list);
}

void BM_SnprintfFloats(benchmark::State &state) {
    std::vector<double> numbers = random_doubles(state.range(0));
    std::string text;
    for (auto _ : state) {
        text.clear();
        text += '{';
        for (double d : numbers) {
            char buffer[40];
            snprintf(buffer, sizeof buffer, "%.*g", 15, d);
            text += buffer;
            if (!strpbrk(buffer, ".e")) text += ".0";
            text += ", ";
        }
        text += '}';
        benchmark::DoNotOptimize(text.data());
    }
}

// N and 2N, for T(2N)/T(N).
void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FloatLiterals)->Apply(sizes);
BENCHMARK(BM_SnprintfFloats)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
