// pcre_match(), the shared pattern cache and its statistics, REGEXP's body, and the bounds
// that keep a hostile pattern from taking the server's stack, on the main thread and a worker.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "extensions/pcre_vesk.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "database/stand_ins.h"
#include "runtime/builtin_calls.h"
#include "server/stand_ins.h"
#include "support/log_capture.h"
#include "support/values.h"

namespace {

// Object 7 has wizard rights only after set_wizard_stand_in(WIZARD, true), and TearDown takes them
// away again, so each test that reads the cache statistics has to grant them itself.
constexpr Objid WIZARD = 7;
// Leaves an optional argument out of the call altogether, so the builtin applies its own default;
// 0 would be passed on as a real value.
constexpr int ABSENT = -1;

// A registered table, an empty cache and default options for every test.
class Pcre : public builtin_calls::Builtins {
  protected:
    void SetUp() override {
        Builtins::SetUp();
        // The cache outlives a single test, so entries left by an earlier one would change the hit
        // counts and evictions checked here.
        pcre_shutdown();
    }
    void TearDown() override {
        pcre_shutdown();
        clear_server_options_stand_in();
        set_wizard_stand_in(WIZARD, false);
        Builtins::TearDown();
    }
};

package call_with(const char *name, Var args, Objid progr = 2) {
    // The caller owns the returned package. A value has to go to free_var; a raise holds a message
    // and a value that both need freeing, which spans() does.
    return call_bi_func(number_func_by_name(name), args, 1, progr, nullptr);
}

package pcre_match(const std::string &subject, const std::string &pattern,
                   int case_matters = ABSENT, int find_all = ABSENT) {
    // The subject is copied by its length, the pattern only up to its first NUL.
    Var args =
        list_of({str_var(str_dup_n(subject.data(), subject.size())), str_dup_var(pattern.c_str())});
    if (case_matters != ABSENT) args = listappend(args, int_var(case_matters));
    if (find_all != ABSENT) args = listappend(args, int_var(find_all));
    return call_with("pcre_match", args);
}

// Callback for mapforeach in spans(), run once per group of a match. The group map is read by
// position: "match" sorts before "position", so they are its first and last entries, and a new key
// sorting outside that pair would break this. The pairs are only read, since the package still
// owns them. Text "o" at {5, 5} under key "0" becomes 0:5-5"o".
int append_group(Var key, Var group, void *data, int) {
    std::string &out = *static_cast<std::string *>(data);
    var_pair match{}, position{};
    mapfirst(group, &match);   // "match"
    maplast(group, &position); // "position"
    if (!out.empty()) out += ' ';
    out += key.v.str + std::string(":") + std::to_string(position.b.v.list[1].v.num) + "-" +
           std::to_string(position.b.v.list[2].v.num) + "\"" + match.b.v.str + "\"";
    return 0;
}

// The matches as text: each group as key:first-last"text" in key order, matches joined by
// " | "; an error as "E_X: message". The package is released.
std::string spans(package p) {
    if (p.kind == package::PACK_RAISE) {
        std::string text = std::string(error_name(p.u.raise.code.v.err)) + ": " + p.u.raise.msg;
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
        return text;
    }
    if (p.kind != package::PACK_VALUE || p.u.ret.type != TYPE_LIST) return "unexpected package";
    std::string all;
    // MOO lists count from 1. An empty list skips the loop, so a search without a match gives the
    // empty string that the tables expect.
    for (Num i = 1; i <= list_length(p.u.ret); i++) {
        std::string one;
        mapforeach(p.u.ret.v.list[i], append_group, &one);
        all += (i > 1 ? " | " : "") + one;
    }
    free_var(p.u.ret);
    return all;
}

// One row of the table-driven tests; id is printed when the row fails, and either option may be
// ABSENT.
struct match_case {
    const char *id;
    const char *subject;
    const char *pattern;
    int case_matters;
    int find_all;
    const char *expected;
};

// Spans as pcretest and Perl report them: 1-based first and last byte, {0, -1} for a group
// that took no part; a search never starts at the end of the subject.
TEST_F(Pcre, GroupSpans) {
    // An empty match at byte n reads n to n-1. After one, the same place is tried again for a
    // non-empty match before the search moves on: a*? on "aaa" gives 1-0, then 1-1, then 2-1. An
    // unnamed group that took no part is listed only if a later group did: (x)?b leaves group 1
    // out, while (x)?(b) lists it as 0--1. Lookbehind and ^ work on the whole subject, not on the
    // rest of it, so ^a matches "aaa" once.
    const match_case cases[] = {
        {"every-match", "Hello World", "o", ABSENT, ABSENT, R"(0:5-5"o" | 0:8-8"o")"},
        {"caseless-by-default", "Hello", "h", ABSENT, ABSENT, R"(0:1-1"H")"},
        {"case-matters", "Hello", "h", 1, ABSENT, ""},
        {"case-ignored-explicitly", "HELLO", "l+", 0, ABSENT, R"(0:3-4"LL")"},
        {"inline-caseless", "HELLO", "(?i)l+", 1, ABSENT, R"(0:3-4"LL")"},
        {"first-only", "abcabc", "b", 0, 0, R"(0:2-2"b")"},
        {"no-match", "abc", "z", ABSENT, ABSENT, ""},
        {"groups", "foo bar", "(\\w)(\\w*)", ABSENT, ABSENT,
         R"(0:1-3"foo" 1:1-1"f" 2:2-3"oo" | 0:5-7"bar" 1:5-5"b" 2:6-7"ar")"},
        {"digits", "ab12cd345", "\\d+", ABSENT, ABSENT, R"(0:3-4"12" | 0:7-9"345")"},
        {"unset-beyond-rc", "ab", "(x)?b", ABSENT, ABSENT, R"(0:2-2"b")"},
        {"unset-below-rc", "ab", "(x)?(b)", ABSENT, ABSENT, R"(0:2-2"b" 1:0--1"" 2:2-2"b")"},
        {"lookbehind-sees-earlier-text", "aXbXc", "(?<=X).", ABSENT, ABSENT,
         R"(0:3-3"b" | 0:5-5"c")"},
        {"anchor-only-at-start", "aaa", "^a", ABSENT, ABSENT, R"(0:1-1"a")"},
        {"empty-matches-move-on", "abc", "x*", ABSENT, ABSENT, R"(0:1-0"" | 0:2-1"" | 0:3-2"")"},
        {"empty-match-first-only", "abc", "x*", 0, 0, R"(0:1-0"")"},
        {"empty-then-longer-at-one-place", "aaa", "a*?", ABSENT, ABSENT,
         R"(0:1-0"" | 0:1-1"a" | 0:2-1"" | 0:2-2"a" | 0:3-2"" | 0:3-3"a")"},
        {"lookahead-then-char", "abc", "(?=c)|c", ABSENT, ABSENT, R"(0:3-2"" | 0:3-3"c")"},
        {"empty-after-match", "abc", "b*", ABSENT, ABSENT, R"(0:1-0"" | 0:2-2"b" | 0:3-2"")"},
    };
    for (const match_case &c : cases)
        EXPECT_EQ(spans(pcre_match(c.subject, c.pattern, c.case_matters, c.find_all)), c.expected)
            << c.id;
}

TEST_F(Pcre, NamedGroups) {
    // A named group appears under its name instead of its number but still uses up that number:
    // year is group 1, so the plain group after it is "2". Unlike unnamed groups, named ones are
    // listed even when no later group matched, so on "z" both a and b appear as 0--1. Digits sort
    // before letters, which puts the numbered keys first.
    const match_case cases[] = {
        {"named-not-repeated-by-number", "2024-01", "(?<year>\\d+)-(\\d+)", ABSENT, ABSENT,
         R"(0:1-7"2024-01" 2:6-7"01" year:1-4"2024")"},
        {"mixed", "k=v", "(\\w)=(?<val>\\w)", ABSENT, ABSENT, R"(0:1-3"k=v" 1:1-1"k" val:3-3"v")"},
        {"unset-alternative", "y", "(?<a>x)|(?<b>y)", ABSENT, ABSENT,
         R"(0:1-1"y" a:0--1"" b:1-1"y")"},
        {"named-beyond-rc-still-listed", "z", "(?<a>x)?(?<b>y)?z", ABSENT, ABSENT,
         R"(0:1-1"z" a:0--1"" b:0--1"")"},
        {"every-match-has-names", "a1b2", "(?<l>[a-z])(?<d>\\d)", ABSENT, ABSENT,
         R"(0:1-2"a1" d:2-2"1" l:1-1"a" | 0:3-4"b2" d:4-4"2" l:3-3"b")"},
    };
    for (const match_case &c : cases)
        EXPECT_EQ(spans(pcre_match(c.subject, c.pattern, c.case_matters, c.find_all)), c.expected)
            << c.id;
}

TEST_F(Pcre, MatchMapsAsValues) {
    // Checks the real shape of the value, which spans() flattens: group keys are strings, and the
    // position is a list of two integers.
    EXPECT_EQ(builtin_calls::call(R"(pcre_match("Hello World", "o", 0, 0))"),
              R"({["0" -> ["match" -> "o", "position" -> {5, 5}]]})");
    EXPECT_EQ(builtin_calls::call(R"(pcre_match("Hello", "x"))"), "{}");
}

TEST_F(Pcre, Refusals) {
    // The offset counts from 0 within the pattern: in a{3,2} offset 5 is the closing brace. The
    // wording after the offset is PCRE's own, so a change of library can alter it.
    const match_case cases[] = {
        {"does-not-compile", "abc", "(", ABSENT, ABSENT,
         "E_INVARG: PCRE compile error at offset 1: missing )"},
        {"bad-quantifier", "abc", "a{3,2}", ABSENT, ABSENT,
         "E_INVARG: PCRE compile error at offset 5: numbers out of order in {} quantifier"},
        {"empty-subject", "", "a", ABSENT, ABSENT, "E_INVARG: Invalid argument"},
        {"empty-pattern", "a", "", ABSENT, ABSENT, "E_INVARG: Invalid argument"},
    };
    for (const match_case &c : cases)
        EXPECT_EQ(spans(pcre_match(c.subject, c.pattern, c.case_matters, c.find_all)), c.expected)
            << c.id;
    // Goes through an expression because the pcre_match() helper can pass only integers as
    // options.
    EXPECT_EQ(builtin_calls::call(R"(pcre_match("a", "a", "yes"))"), "raises E_TYPE");
}

// Counts the maps of a successful match, or answers the error as text.
std::string match_count(const std::string &subject, const char *pattern) {
    package p = pcre_match(subject, pattern);
    // spans() both formats the raise and releases it, so only the value is left to free below.
    if (p.kind != package::PACK_VALUE) return spans(p);
    std::string n = std::to_string(list_length(p.u.ret));
    free_var(p.u.ret);
    return n;
}

TEST_F(Pcre, IterationLimit) {
    struct limit_case {
        const char *id;
        Var option; // NONE: not set
        int matches;
        const char *expected;
    };
    // The limit itself is already too many: with 1000, 999 matches pass and the 1000th raises. A
    // setting of 50 acts as 100, so 99 pass and 100 raise. A negative setting is not lifted to
    // that same 100, as 150 matches still pass.
    const limit_case cases[] = {
        {"default-999", none_var(), 999, "999"},
        {"default-1000", none_var(), 1000, "E_MAXREC: Too many iterations of matching loop: 1000"},
        {"default-more", none_var(), 1500, "E_MAXREC: Too many iterations of matching loop: 1000"},
        {"raised", int_var(2000), 1500, "1500"},
        {"small-is-100", int_var(50), 99, "99"},
        {"small-is-100-reached", int_var(50), 100,
         "E_MAXREC: Too many iterations of matching loop: 100"},
        {"negative-is-largest", int_var(-1), 150, "150"},
        {"huge-is-largest", int_var(2000000000), 1500, "1500"},
    };
    for (const limit_case &c : cases) {
        // Without this, a row that sets no option would run under the limit of the row before it.
        clear_server_options_stand_in();
        if (c.option.type != TYPE_NONE)
            set_server_option_stand_in("pcre_match_max_iterations", c.option);
        // A run of n letters matched by "a" gives exactly n matches, so the subject's length is
        // the iteration count.
        EXPECT_EQ(match_count(std::string(static_cast<size_t>(c.matches), 'a'), "a"), c.expected)
            << c.id;
    }
}

// (a|b)*c recurses once per character: unbounded, 200,000 of them overflow the stack.
const std::string deep_subject(200000, 'a');
// (a+)+$ backtracks exponentially before it fails on the final b.
const std::string backtracking_subject = std::string(30, 'a') + "b";

TEST_F(Pcre, HostilePatternsStopAtTheirLimits) {
    // -21 is PCRE_ERROR_RECURSIONLIMIT: the match is stopped by depth before the stack runs out.
    EXPECT_EQ(spans(pcre_match(deep_subject, "(a|b)*c")),
              "E_INVARG: pcre_exec returned error: -21");
    // -8 is PCRE_ERROR_MATCHLIMIT: little depth is needed here, but the number of attempts grows
    // exponentially, so a second limit has to stop it.
    EXPECT_EQ(spans(pcre_match(backtracking_subject, "(a+)+$")),
              "E_INVARG: pcre_exec returned error: -8");
    EXPECT_EQ(spans(pcre_match(deep_subject + "c", "(?:a|b)*c", ABSENT, 0)),
              "E_INVARG: pcre_exec returned error: -21");
}

TEST_F(Pcre, HostilePatternsStopAtTheirLimitsOnAWorker) {
    // Written by the worker and read only after join(), so they need no lock. A thread's stack can
    // be smaller than the main thread's, so the limits have to hold there too.
    regexp_answer deep, backtracking;
    std::thread worker([&] {
        // The pattern comes first here and the subject second, the reverse of pcre_match().
        deep = sqlite_regexp_body("(a|b)*c", deep_subject.data(),
                                  static_cast<int>(deep_subject.size()));
        backtracking = sqlite_regexp_body("(a+)+$", backtracking_subject.data(),
                                          static_cast<int>(backtracking_subject.size()));
    });
    worker.join();
    EXPECT_EQ(deep.error, "pcre_exec returned error: -21");
    EXPECT_EQ(backtracking.error, "pcre_exec returned error: -8");
}

// ---- the cache ----

std::string cache_stats(Objid progr = WIZARD) {
    package p = call_with("pcre_cache_stats", new_list(0), progr);
    // A refusal is returned as text, so a test can compare it in the same way as the statistics.
    if (p.kind != package::PACK_VALUE) return spans(p);
    std::string text = literal(p.u.ret);
    free_var(p.u.ret);
    return text;
}

// Runs a pattern only for its effect on the cache and drops the result. Whether it matches
// "subject" makes no difference: "x" does not, and is cached all the same.
void use(const char *pattern, int case_matters = ABSENT) {
    package p = pcre_match("subject", pattern, case_matters);
    if (p.kind == package::PACK_VALUE)
        free_var(p.u.ret);
    else
        spans(p);
}

TEST_F(Pcre, CacheStatisticsAreForWizards) {
    use("x");
    EXPECT_EQ(cache_stats(2), "E_PERM: Permission denied");
    set_wizard_stand_in(WIZARD, true);
    EXPECT_EQ(cache_stats(), R"({{"x", 0}})");
}

TEST_F(Pcre, CacheCountsHitsPerPatternAndCase) {
    set_wizard_stand_in(WIZARD, true);
    EXPECT_EQ(cache_stats(), "{}");
    // The first use compiles the pattern and counts as 0 hits; the two repeats make 2. The
    // case-sensitive use below gets an entry of its own, at 0.
    use("x");
    use("x");
    use("x");
    use("x", 1);
    use("b");
    use("(");
    EXPECT_EQ(cache_stats(), R"({{"b", 0}, {"x", 0}, {"x", 2}})")
        << "key order: the pattern, then case-sensitive before caseless; no failed pattern";
}

TEST_F(Pcre, CacheEvictsTheLeastHitFirstInKeyOrder) {
    set_wizard_stand_in(WIZARD, true);
    char name[8];
    // Fills all 20 places. A second use gives each pattern one hit, except p05 and p12, which stay
    // at 0 and so are the first candidates for eviction.
    for (int i = 0; i < 20; i++) {
        snprintf(name, sizeof name, "p%02d", i);
        use(name);
        if (i != 5 && i != 12) use(name);
    }
    // Needs a place: p05 and p12 tie at 0 hits, and p05 comes first in key order.
    use("p20");
    std::string stats = cache_stats();
    EXPECT_EQ(stats.find("\"p05\""), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"p12\""), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"({"p20", 0})"), std::string::npos) << stats;
    // Now p12 and the new p20 tie at 0, so p12 goes.
    use("p21");
    stats = cache_stats();
    EXPECT_EQ(stats.find("\"p12\""), std::string::npos) << stats;
    // A full cache evicts before it compiles, even when the new pattern then fails.
    use("(");
    // p20 and p21 were tied at 0, so p20 made way for the pattern that failed.
    stats = cache_stats();
    EXPECT_EQ(stats.find("\"p20\""), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"({"p21", 0})"), std::string::npos) << stats;
    package p = call_with("pcre_cache_stats", new_list(0), WIZARD);
    // 20 entries less the evicted p20; the failed pattern took no place.
    EXPECT_EQ(list_length(p.u.ret), 19);
    free_var(p.u.ret);
}

TEST_F(Pcre, FailedMatchesLeaveTheCache) {
    set_wizard_stand_in(WIZARD, true);
    // Puts the entry in place first, so that the empty statistics below prove a removal.
    use("a");
    // 1000 matches reach the default iteration limit, and the raise drops the entry. A plain
    // search without a match keeps it.
    spans(pcre_match(std::string(1000, 'a'), "a"));
    spans(pcre_match(backtracking_subject, "(a+)+$"));
    EXPECT_EQ(cache_stats(), "{}");
}

TEST_F(Pcre, EntriesOutliveTheirEvictionWhileHeld) {
    // get_pcre() hands out an entry that stays usable until release_pcre(), even after the cache
    // has dropped it.
    pcre_cache_entry *held = get_pcre("held", 0);
    delete_cache_entry("held", 0);
    pcre_shutdown();
    EXPECT_TRUE(held->error.empty());
    // With no room for offsets pcre_exec returns 0 on a match, so success is 0 or more; 10 is the
    // subject's length.
    EXPECT_GE(pcre_exec(held->re, held->extra, "it is held", 10, 0, 0, nullptr, 0), 0);
    release_pcre(held);
    // A failed compile still yields an entry, with its error text set, and it has to be released
    // like any other.
    pcre_cache_entry *bad = get_pcre("(", 0);
    EXPECT_EQ(bad->error, "PCRE compile error at offset 1: missing )");
    release_pcre(bad);
}

// ---- REGEXP ----

TEST_F(Pcre, RegexpAnswers) {
    struct regexp_case {
        const char *id;
        const char *pattern;
        const char *subject;
        int length;
        int result;
        const char *error;
    };
    // The length decides where the subject ends: "abc" with length 2 hides the c. A null pattern
    // or string is answered with an error and result 0.
    const regexp_case cases[] = {
        {"match", "b+", "abbc", 4, 1, ""},
        {"no-match", "z", "abc", 3, 0, ""},
        {"case-sensitive", "B", "abc", 3, 0, ""},
        {"length-is-the-subject", "c", "abc", 2, 0, ""},
        {"null-pattern", nullptr, "abc", 3, 0, "SQLite REGEXP called with invalid pattern."},
        {"null-string", "a", nullptr, 0, 0, "SQLite REGEXP called with invalid string."},
        {"bad-pattern", "(", "abc", 3, 0, "PCRE compile error at offset 1: missing )"},
    };
    for (const regexp_case &c : cases) {
        regexp_answer a = sqlite_regexp_body(c.pattern, c.subject, c.length);
        EXPECT_EQ(a.result, c.result) << c.id;
        EXPECT_EQ(a.error, c.error) << c.id;
    }
    set_wizard_stand_in(WIZARD, true);
    // The second use of "b+" makes its one hit. "a" is missing from the statistics because the
    // null string was refused before the pattern reached the cache.
    sqlite_regexp_body("b+", "b", 1);
    EXPECT_EQ(cache_stats(), R"({{"B", 0}, {"b+", 1}, {"c", 0}, {"z", 0}})")
        << "REGEXP shares the cache";
}

// Pattern i is (xI)y, found in -xIy- at byte 2.
std::string shared_pattern(int i) {
    // The closing y keeps the patterns apart: (x1)y does not match -x12y-, so an entry mixed up
    // between patterns shows as a mistake.
    return "(x" + std::to_string(i) + ")y";
}
std::string shared_subject(int i) {
    return "-x" + std::to_string(i) + "y-";
}
std::string shared_spans(int i) {
    std::string n = std::to_string(i);
    // For i = 12, n has 2 digits: the whole match x12y covers bytes 2 to 5 and group 1, x12, bytes
    // 2 to 4.
    return "0:2-" + std::to_string(n.size() + 3) + "\"x" + n + "y\" 1:2-" +
           std::to_string(n.size() + 2) + "\"x" + n + "\"";
}

// The main thread matches while a worker runs REGEXP over more patterns than the cache
// holds, so each evicts entries that the other is using.
TEST_F(Pcre, MainThreadAndWorkerShareTheCache) {
    constexpr int ROUNDS = 2000;
    // More than the 20 places of the cache. The main thread's matches are caseless and the
    // worker's case-sensitive, so the same pattern makes two entries and up to 60 compete.
    constexpr int PATTERNS = 30;
    int worker_mistakes = 0;
    std::thread worker([&] {
        for (int r = 0; r < ROUNDS; r++) {
            std::string subject = shared_subject(r % PATTERNS);
            regexp_answer a = sqlite_regexp_body(shared_pattern(r % PATTERNS).c_str(),
                                                 subject.data(), static_cast<int>(subject.size()));
            if (a.result != 1 || !a.error.empty()) worker_mistakes++;
        }
    });
    int main_mistakes = 0;
    for (int r = 0; r < ROUNDS; r++) {
        // 7 and 30 share no factor, so this visits every pattern but in another order than the
        // worker: 0, 7, 14, 21, 28, 5.
        int i = (r * 7) % PATTERNS;
        if (spans(pcre_match(shared_subject(i), shared_pattern(i))) != shared_spans(i))
            main_mistakes++;
    }
    // Has to come before worker_mistakes is read, as that is a plain int the worker writes.
    worker.join();
    EXPECT_EQ(worker_mistakes, 0);
    EXPECT_EQ(main_mistakes, 0);
}

TEST_F(Pcre, RegistrationLogsTheLibraryVersion) {
    // SetUp has already registered the table, outside the capture, so it is removed and registered
    // again to get the message into the log. That also leaves it registered for TearDown.
    std::string logged = log_of([] {
        unregister_bi_functions();
        register_bi_functions();
    });
    EXPECT_NE(
        logged.find(std::string("REGISTER_PCRE: Using PCRE Library v") + pcre_version() + "\n"),
        std::string::npos)
        << logged;
}

} // namespace
