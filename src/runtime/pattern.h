// The pattern language of match() and rmatch() ("%" escapes) on top of the regular-expression
// engine; the cache of compiled patterns; and the match(), rmatch() and substitute() built-ins.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/package.h"

// A compiled pattern (the engine's record), or null for an invalid one.
typedef struct re_pattern *Pattern;

// 1-based {start, end} of the whole match (pair 0) and of groups 1-9; an empty span has
// end = start - 1, a group that took no part is {0, -1}.
struct Match_Indices {
    struct {
        int32_t start;
        int32_t end;
    } pairs[10];
};

enum match_outcome : int { MATCH_SUCCEEDED = 0, MATCH_FAILED = 1, MATCH_ABORTED = 2 };

// Translates and compiles; case is ignored unless case_matters. Null for an invalid pattern.
Pattern new_pattern(const char *pattern, int case_matters);
// Searches forward from the start of the subject, or backward from its end when reverse.
// MATCH_ABORTED: the engine gave up (failure stack full, or the task out of time).
match_outcome match_pattern(Pattern p, const char *subject, Match_Indices *out, int reverse);
// Null is ignored.
void free_pattern(Pattern p);

// Where the cache holds the pattern compiled with case_matters: 0 for the most recently
// used entry, up to 19; -1 when it does not hold it. For tests and diagnostics.
int pattern_cache_position(const char *pattern, int case_matters);

// The pattern built-ins, which the list area registers.
std::span<const bf_spec> pattern_builtins();
