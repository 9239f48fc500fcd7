// match() and rmatch() where a pattern that begins with ".*" finds nothing: every start
// position used to be retried to the end of the subject. Beside them, PCRE on the same
// subjects. T(2N)/T(N) near 2 means linear; near 4, quadratic.
#include <benchmark/benchmark.h>

#include <pcre.h>
#include <string>

#include "bench_text.h"
#include "runtime/pattern.h"

namespace {

void report_bytes(benchmark::State &state, int64_t n) {
    state.SetBytesProcessed(n * static_cast<int64_t>(state.iterations()));
}

// Our match (case ignored, as match() defaults) of the pattern in n characters of text,
// followed by `tail`; `expected` is the outcome every run must give.
void run_ours(benchmark::State &state, const char *pattern, const char *tail, bool reverse,
              match_outcome expected) {
    const int64_t n = state.range(0);
    const std::string subject = bench_text::random_text(n) + tail;
    Pattern p = new_pattern(pattern, 0);
    Match_Indices m;
    for (auto _ : state) {
        if (match_pattern(p, subject.c_str(), &m, reverse) != expected) {
            state.SkipWithError("unexpected outcome");
            break;
        }
    }
    free_pattern(p);
    report_bytes(state, n);
}

void run_pcre(benchmark::State &state, const char *pattern, const char *tail, int expected) {
    const int64_t n = state.range(0);
    const std::string subject = bench_text::random_text(n) + tail;
    const char *error;
    int offset;
    pcre *re = pcre_compile(pattern, PCRE_CASELESS, &error, &offset, nullptr);
    pcre_extra *extra = pcre_study(re, 0, &error);
    int ovector[30];
    for (auto _ : state) {
        int rc = pcre_exec(re, extra, subject.data(), static_cast<int>(subject.size()), 0, 0,
                           ovector, 30);
        if ((rc >= 0 ? 0 : rc) != expected) {
            state.SkipWithError("unexpected outcome");
            break;
        }
    }
    pcre_free_study(extra);
    pcre_free(re);
    report_bytes(state, n);
}

void BM_MatchDotStarX(benchmark::State &state) {
    run_ours(state, ".*x", "", false, MATCH_FAILED);
}
void BM_RmatchDotStarX(benchmark::State &state) {
    run_ours(state, ".*x", "", true, MATCH_FAILED);
}
// A literal first: every "e" starts a try that runs to the end.
void BM_MatchLetterDotStarX(benchmark::State &state) {
    run_ours(state, "e.*x", "", false, MATCH_FAILED);
}
// The control: the match is found from the first position.
void BM_MatchDotStarXFound(benchmark::State &state) {
    run_ours(state, ".*x", "x", false, MATCH_SUCCEEDED);
}

void BM_PcreDotStarX(benchmark::State &state) { run_pcre(state, ".*x", "", PCRE_ERROR_NOMATCH); }
void BM_PcreLetterDotStarX(benchmark::State &state) {
    run_pcre(state, "e.*x", "", PCRE_ERROR_NOMATCH);
}
void BM_PcreDotStarXFound(benchmark::State &state) { run_pcre(state, ".*x", "x", 0); }

} // namespace

#define SIZES Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_MatchDotStarX)->SIZES;
BENCHMARK(BM_PcreDotStarX)->SIZES;
BENCHMARK(BM_RmatchDotStarX)->SIZES;
BENCHMARK(BM_MatchLetterDotStarX)->SIZES;
BENCHMARK(BM_PcreLetterDotStarX)->SIZES;
BENCHMARK(BM_MatchDotStarXFound)->SIZES;
BENCHMARK(BM_PcreDotStarXFound)->SIZES;

BENCHMARK_MAIN();
