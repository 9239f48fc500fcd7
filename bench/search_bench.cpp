// index(), rindex() and strsub() over a megabyte of text, through the helpers the built-ins
// call, with and without case; beside them the C and C++ libraries' searches on the same
// text. The random text all but never holds the needle by chance: every run checks where it
// was found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "bench_text.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

// NEEDLE_LEN is kept by hand and must equal the length of NEEDLE: it is passed as the search
// length, sizes the subjects and enters every expected position.
constexpr const char *NEEDLE = "Vantorel";
constexpr int NEEDLE_LEN = 8;
constexpr int64_t STRSUB_SPACING = 4096;

// Called once the loop is over, when state.iterations() holds the full count; n is the bytes
// searched in one iteration.
void report_bytes(benchmark::State &state, int64_t n) {
    state.SetBytesProcessed(n * static_cast<int64_t>(state.iterations()));
}

// n characters of text with the needle at its end (at its start for the reverse searches).
std::string with_needle_at_end(int64_t n) {
    // n counts the needle too, so it must be at least NEEDLE_LEN. The needle starts at offset n -
    // 8, which is position n - 7 counted from 1.
    return bench_text::random_text(n - NEEDLE_LEN) + NEEDLE;
}
std::string with_needle_at_start(int64_t n) {
    return NEEDLE + bench_text::random_text(n - NEEDLE_LEN);
}
// The needle every STRSUB_SPACING characters.
std::string with_needle_throughout(int64_t n) {
    std::string s = bench_text::random_text(n);
    // The first needle is at 4096, not 0, and the bound keeps the last one whole, so replacing
    // never changes the length. With n = 1048576 the last start is 255 * 4096 = 1044480; the next
    // would be 1048576, past the end.
    for (int64_t at = STRSUB_SPACING; at + NEEDLE_LEN <= n; at += STRSUB_SPACING)
        s.replace(static_cast<size_t>(at), NEEDLE_LEN, NEEDLE);
    return s;
}

// Runs search(subject) until the time is up; every answer must be `expected`.
template <typename Search>
void run_search(benchmark::State &state, const std::string &subject, int64_t expected,
                Search search) {
    for (auto _ : state) {
        int64_t got = search(subject);
        benchmark::DoNotOptimize(got);
        // A wrong answer ends the run as an error instead of reporting a time for it.
        // SkipWithError does not leave a range-for loop by itself, hence the break.
        if (got != expected) {
            state.SkipWithError("wrong position");
            break;
        }
    }
    report_bytes(state, static_cast<int64_t>(subject.size()));
}

// The search helpers and the expected positions work in int; the largest subject here, 2 MiB, fits
// easily.
int slen(const std::string &s) { return static_cast<int>(s.size()); }

// The subject is built before the timed loop. The needle stands in it in its own case, so the same
// position is expected with and without case.
void index_bench(benchmark::State &state, int case_matters) {
    const std::string s = with_needle_at_end(state.range(0));
    run_search(state, s, slen(s) - NEEDLE_LEN + 1, [case_matters](const std::string &t) {
        return strindex(t.data(), slen(t), NEEDLE, NEEDLE_LEN, case_matters);
    });
}
void rindex_bench(benchmark::State &state, int case_matters) {
    // A search from the right has to cross the whole text before it reaches the needle at position
    // 1.
    const std::string s = with_needle_at_start(state.range(0));
    run_search(state, s, 1, [case_matters](const std::string &t) {
        return strrindex(t.data(), slen(t), NEEDLE, NEEDLE_LEN, case_matters);
    });
}
void strsub_bench(benchmark::State &state, int case_matters) {
    const std::string s = with_needle_throughout(state.range(0));
    // Counts the needles with_needle_throughout placed: (1048576 - 8) / 4096 = 255. Each shrinks
    // from 8 characters to the 1 of "V", so the expected length is 1048576 - 255 * 7 = 1046791.
    // Only the length is checked, not the text.
    const int64_t replaced = (slen(s) - NEEDLE_LEN) / STRSUB_SPACING;
    Stream *out = new_stream(100);
    run_search(state, s, slen(s) - replaced * (NEEDLE_LEN - 1),
               [case_matters, out](const std::string &t) {
                   // One stream serves all iterations; without the reset the output would pile up
                   // and the length check would fail on the second.
                   reset_stream(out);
                   stream_add_strsub(out, t.c_str(), NEEDLE, "V", case_matters);
                   return int64_t{stream_length(out)};
               });
    free_stream(out);
}

// The text all "a", the needle too but for one "b" in its middle: every start is a candidate
// whose comparing runs halfway, so the search goes on with KMP (linear) in the end.
const std::string WORST_NEEDLE = std::string(16, 'a') + "b" + std::string(15, 'a');

void BM_IndexWorstCase(benchmark::State &state) {
    const std::string s(static_cast<size_t>(state.range(0)), 'a');
    // The text has no "b", so the needle cannot occur and the expected answer is 0, not found.
    run_search(state, s, 0, [](const std::string &t) {
        return strindex(t.data(), slen(t), WORST_NEEDLE.data(), slen(WORST_NEEDLE), 1);
    });
}

void BM_Index(benchmark::State &state) { index_bench(state, 1); }
void BM_IndexNoCase(benchmark::State &state) { index_bench(state, 0); }
void BM_Rindex(benchmark::State &state) { rindex_bench(state, 1); }
void BM_RindexNoCase(benchmark::State &state) { rindex_bench(state, 0); }
void BM_Strsub(benchmark::State &state) { strsub_bench(state, 1); }
void BM_StrsubNoCase(benchmark::State &state) { strsub_bench(state, 0); }

// ---- the libraries' searches ----

int64_t position(size_t found) {
    // Turns an offset from 0 into the numbering strindex uses: offset 0 gives 1, and npos gives 0.
    return found == std::string::npos ? 0 : static_cast<int64_t>(found) + 1;
}

bool same_folded(char a, char b) { return ascii_tolower(a) == ascii_tolower(b); }

void BM_StdFind(benchmark::State &state) {
    const std::string s = with_needle_at_end(state.range(0));
    run_search(state, s, slen(s) - NEEDLE_LEN + 1,
               [](const std::string &t) { return position(t.find(NEEDLE)); });
}
void BM_Memmem(benchmark::State &state) {
    const std::string s = with_needle_at_end(state.range(0));
    run_search(state, s, slen(s) - NEEDLE_LEN + 1, [](const std::string &t) {
        // memmem takes both lengths, so neither side needs a terminator; the pointer difference
        // plus 1 gives the position.
        const void *at = memmem(t.data(), t.size(), NEEDLE, NEEDLE_LEN);
        return at ? static_cast<const char *>(at) - t.data() + 1 : 0;
    });
}
void BM_StrcasestrNoCase(benchmark::State &state) {
    const std::string s = with_needle_at_end(state.range(0));
    run_search(state, s, slen(s) - NEEDLE_LEN + 1, [](const std::string &t) {
        // strcasestr takes no lengths and relies on the terminating NUL of both strings.
        const char *at = strcasestr(t.c_str(), NEEDLE);
        return at ? at - t.c_str() + 1 : 0;
    });
}
void BM_StdSearchNoCase(benchmark::State &state) {
    const std::string s = with_needle_at_end(state.range(0));
    // Made once outside the timed loop, since std::search needs iterators over the needle; the
    // lambda's reference stays valid until run_search returns.
    const std::string needle = NEEDLE;
    run_search(state, s, slen(s) - NEEDLE_LEN + 1, [&needle](const std::string &t) {
        auto at = std::search(t.begin(), t.end(), needle.begin(), needle.end(), same_folded);
        return at == t.end() ? 0 : at - t.begin() + 1;
    });
}
void BM_StdFindWorstCase(benchmark::State &state) {
    const std::string s(static_cast<size_t>(state.range(0)), 'a');
    run_search(state, s, 0, [](const std::string &t) { return position(t.find(WORST_NEEDLE)); });
}
void BM_MemmemWorstCase(benchmark::State &state) {
    const std::string s(static_cast<size_t>(state.range(0)), 'a');
    run_search(state, s, 0, [](const std::string &t) {
        const void *at = memmem(t.data(), t.size(), WORST_NEEDLE.data(), WORST_NEEDLE.size());
        return at ? static_cast<const char *>(at) - t.data() + 1 : 0;
    });
}
void BM_StdRfind(benchmark::State &state) {
    const std::string s = with_needle_at_start(state.range(0));
    run_search(state, s, 1, [](const std::string &t) { return position(t.rfind(NEEDLE)); });
}
// Replacement through std::string::find, appending to a reused buffer.
void BM_StdFindReplace(benchmark::State &state) {
    const std::string s = with_needle_throughout(state.range(0));
    const int64_t replaced = (slen(s) - NEEDLE_LEN) / STRSUB_SPACING;
    std::string out;
    run_search(state, s, slen(s) - replaced * (NEEDLE_LEN - 1), [&out](const std::string &t) {
        // clear() keeps the capacity in practice, so later iterations mostly time searching and
        // copying, not allocation.
        out.clear();
        size_t from = 0;
        // Each turn copies the text before a needle, then "V", and resumes just after the needle:
        // a first hit at 4096 copies 4096 characters and sets from to 4104.
        for (size_t at; (at = t.find(NEEDLE, from)) != std::string::npos; from = at + NEEDLE_LEN)
            out.append(t, from, at - from).append("V");
        // The tail after the last needle; from is never beyond the size, so a needle at the very
        // end would just append nothing.
        out.append(t, from);
        return static_cast<int64_t>(out.size());
    });
}

} // namespace

// One and two MiB, so that doubling the size shows how the time grows. The macro continues the
// call chain after BENCHMARK(...)->.
#define SIZES Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMicrosecond)
// Benchmarks run in the order registered, which puts each search next to the library searches on
// the same kind of subject.
BENCHMARK(BM_Index)->SIZES;
BENCHMARK(BM_StdFind)->SIZES;
BENCHMARK(BM_Memmem)->SIZES;
BENCHMARK(BM_IndexNoCase)->SIZES;
BENCHMARK(BM_StrcasestrNoCase)->SIZES;
BENCHMARK(BM_StdSearchNoCase)->SIZES;
BENCHMARK(BM_Rindex)->SIZES;
BENCHMARK(BM_RindexNoCase)->SIZES;
BENCHMARK(BM_StdRfind)->SIZES;
BENCHMARK(BM_IndexWorstCase)->SIZES;
BENCHMARK(BM_StdFindWorstCase)->SIZES;
BENCHMARK(BM_MemmemWorstCase)->SIZES;
BENCHMARK(BM_Strsub)->SIZES;
BENCHMARK(BM_StrsubNoCase)->SIZES;
BENCHMARK(BM_StdFindReplace)->SIZES;

BENCHMARK_MAIN();
