// String helpers, the string built-ins and the verb-name matcher.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

Var S(const char *text) { return str_dup_var(text); }
Var I(Num n) { return int_var(n); }

// ---- helpers ----

struct search_case {
    const char *id;
    const char *s;
    const char *what;
    int case_matters;
    int first, last;
};

TEST(StringSearch, FirstAndLast) {
    const search_case cases[] = {
        {"case-ignored", "foobar", "O", 0, 2, 3},
        {"case-matters", "foobar", "O", 1, 0, 0},
        {"repeated", "abcabc", "bc", 1, 2, 5},
        {"empty-what", "abc", "", 0, 1, 4},
        {"both-empty", "", "", 0, 1, 1},
        {"what-longer", "ab", "abc", 0, 0, 0},
        {"overlapping", "aaaa", "aa", 1, 1, 3},
        {"folded", "ABAB", "ab", 0, 1, 3},
        {"partial-then-match", "abababc", "ababc", 1, 3, 3},
        {"long-prefix-restart", "aabaabaaab", "aaab", 1, 7, 7},
        {"whole", "same", "SAME", 0, 1, 1},
        {"high-bytes", "x\xe9y\xe9", "\xe9", 1, 2, 4},
    };
    for (const search_case &c : cases) {
        int slen = static_cast<int>(strlen(c.s)), wlen = static_cast<int>(strlen(c.what));
        EXPECT_EQ(strindex(c.s, slen, c.what, wlen, c.case_matters), c.first) << c.id;
        EXPECT_EQ(strrindex(c.s, slen, c.what, wlen, c.case_matters), c.last) << c.id;
    }
}

// The searches must find what trying every start in turn finds.
TEST(StringSearch, AgreesWithTryingEveryStart) {
    auto naive = [](const std::string &s, const std::string &w, bool fold, bool last) {
        auto eq = [fold](char a, char b) {
            return fold ? ascii_tolower(a) == ascii_tolower(b) : a == b;
        };
        int found = 0;
        for (size_t i = 0; i + w.size() <= s.size(); i++) {
            bool match = true;
            for (size_t j = 0; j < w.size() && match; j++) match = eq(s[i + j], w[j]);
            if (!match) continue;
            found = static_cast<int>(i) + 1;
            if (!last) break;
        }
        return found;
    };
    unsigned seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    const char alphabet[] = "aAb";
    for (int round = 0; round < 3000; round++) {
        std::string s, w;
        for (unsigned n = next() % 12; n > 0; n--) s += alphabet[next() % 3];
        for (unsigned n = 1 + next() % 4; n > 0; n--) w += alphabet[next() % 3];
        int cm = static_cast<int>(next() % 2);
        int slen = static_cast<int>(s.size()), wlen = static_cast<int>(w.size());
        ASSERT_EQ(strindex(s.c_str(), slen, w.c_str(), wlen, cm), naive(s, w, !cm, false))
            << s << " / " << w << " / " << cm;
        ASSERT_EQ(strrindex(s.c_str(), slen, w.c_str(), wlen, cm), naive(s, w, !cm, true))
            << s << " / " << w << " / " << cm;
    }
}

TEST(StringHelpers, StreamAddStrsub) {
    Stream *s = new_stream(10);
    stream_add_strsub(s, "aaa", "aa", "b", 1);
    EXPECT_STREQ(reset_stream(s), "ba");
    stream_add_strsub(s, "Hello", "L", "[&]", 0);
    EXPECT_STREQ(reset_stream(s), "He[&][&]o");
    stream_add_strsub(s, "abab", "ab", "", 1);
    EXPECT_STREQ(reset_stream(s), "");
    free_stream(s);
}

struct strtr_case {
    const char *id;
    const char *source, *from, *to;
    int case_matters;
    const char *expected;
};

TEST(StringHelpers, Strtr) {
    const strtr_case cases[] = {
        {"both-cases", "Hello", "lo", "01", 0, "He001"},
        {"deleted", "abc", "ab", "x", 0, "xc"},
        {"case-matters", "Hello", "l", "L", 1, "HeLLo"},
        {"case-forms", "aAbB", "ab", "xy", 0, "xXyY"},
        {"later-overrides", "hello", "ll", "ab", 0, "hebbo"},
        {"non-letter", "a-b", "-", "+", 0, "a+b"},
        {"delete-non-letter", "a-b", "-", "", 0, "ab"},
        {"high-bytes-kept", "\xe9t\xe9", "t", "d", 0, "\xe9" "d\xe9"},
        {"high-byte-named", "\xe9t\xe9", "\xe9", "e", 0, "ete"},
        {"to-high-byte", "abc", "b", "\xff", 1, "a\xff" "c"},
        {"empty-from", "abc", "", "xyz", 0, "abc"},
    };
    for (const strtr_case &c : cases)
        EXPECT_STREQ(strtr(c.source, static_cast<int>(strlen(c.source)), c.from,
                           static_cast<int>(strlen(c.from)), c.to, static_cast<int>(strlen(c.to)),
                           c.case_matters),
                     c.expected)
            << c.id;
}

TEST(StringHelpers, Ranges) {
    struct range_case {
        const char *id;
        Var got;
        const char *expected;
    };
    Var hello = S("hello");
    const range_case cases[] = {
        {"substr-middle", substr(var_ref(hello), 2, 4), "ell"},
        {"substr-reversed", substr(var_ref(hello), 3, 2), ""},
        {"substr-whole", substr(var_ref(hello), 1, 5), "hello"},
        {"substr-last", substr(var_ref(hello), 5, 5), "o"},
        {"strget-first", strget(hello, 1), "h"},
        {"strget-last", strget(hello, 5), "o"},
        {"set-middle", strrangeset(var_ref(hello), 2, 3, S("XY")), "hXYlo"},
        {"set-insert-front", strrangeset(var_ref(hello), 1, 0, S("ab")), "abhello"},
        {"set-append", strrangeset(var_ref(hello), 6, 5, S("!")), "hello!"},
        {"set-from-below-1", strrangeset(var_ref(hello), 0, 10, S("x")), "x"},
        {"set-delete", strrangeset(var_ref(hello), 2, 4, S("")), "ho"},
        {"set-to-empty", strrangeset(S("a"), 1, 1, S("")), ""},
    };
    for (const range_case &c : cases) {
        ASSERT_EQ(c.got.type, TYPE_STR) << c.id;
        EXPECT_STREQ(c.got.v.str, c.expected) << c.id;
        EXPECT_EQ(memo_strlen(c.got.v.str), static_cast<int>(strlen(c.expected))) << c.id;
        free_var(c.got);
    }
    EXPECT_EQ(var_refcount(hello), 1);
    free_var(hello);
}

struct verb_case {
    const char *names;
    const char *word;
    int expected;
};

TEST(Verbcasecmp, Table) {
    const verb_case cases[] = {
        {"l*ook", "l", 1},          {"l*ook", "lo", 1},        {"l*ook", "loo", 1},
        {"l*ook", "look", 1},       {"l*ook", "LOOK", 1},      {"l*ook", "looks", 0},
        {"l*ook", "lx", 0},         {"l*ook", "", 0},          {"foo*", "foo", 1},
        {"foo*", "foobar", 1},      {"foo*", "FOOBAR", 1},     {"foo*", "fo", 0},
        {"*", "", 1},               {"*", "anything", 1},      {"get take grab", "take", 1},
        {"get take grab", "TAKE", 1}, {"get take grab", "ta", 0}, {"get take grab", "grab", 1},
        {"get take grab", "grabs", 0}, {"", "x", 0},
        {"a*b*c", "a", 1},          {"a*b*c", "ab", 1},        {"a*b*c", "abc", 1},
        {"a*b*c", "abx", 0},        {"a*b*c", "abcd", 0},      {"x  y", "y", 1},
        {" look ", "look", 1},      {"look", "lo", 0},         {"look", "look", 1},
    };
    for (const verb_case &c : cases)
        EXPECT_EQ(verbcasecmp(c.names, c.word), c.expected)
            << "\"" << c.names << "\" / \"" << c.word << "\"";
    // Literals may share storage, so the empty names and word get buffers of their own.
    const char no_names[] = "", empty_word[] = "";
    EXPECT_EQ(verbcasecmp(no_names, empty_word), 0);
    EXPECT_EQ(verbcasecmp(no_names, no_names), 1) << "the same text matches itself";
}

// ---- built-ins ----

using handler = package (*)(Var, unsigned char, void *, Objid);

// Runs a handler; the package's value (or raised error code) is compared and released.
struct builtin_case {
    const char *id;
    handler func;
    Var args;
    Var expected; // an ERR means the error is raised
};

void expect_answer(const char *id, package p, Var expected) {
    if (expected.type == TYPE_ERR) {
        ASSERT_EQ(p.kind, package::PACK_RAISE) << id;
        EXPECT_EQ(p.u.raise.code.v.err, expected.v.err) << id;
        EXPECT_STREQ(p.u.raise.msg, unparse_error(expected.v.err)) << id;
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
        return;
    }
    ASSERT_EQ(p.kind, package::PACK_VALUE) << id;
    EXPECT_TRUE(equality(p.u.ret, expected, 1)) << id;
    if (p.u.ret.type == TYPE_STR && expected.type == TYPE_STR) {
        EXPECT_STREQ(p.u.ret.v.str, expected.v.str) << id;
    }
    free_var(p.u.ret);
}

void run_cases(std::initializer_list<builtin_case> cases) {
    for (const builtin_case &c : cases) {
        expect_answer(c.id, c.func(c.args, 1, nullptr, 2), c.expected);
        free_var(c.expected);
    }
}

TEST(StringBuiltins, IndexAndRindex) {
    run_cases({
        {"index-folded", bf_index, list_of({S("foobar"), S("O")}), I(2)},
        {"index-case-matters", bf_index, list_of({S("foobar"), S("O"), I(1)}), I(0)},
        {"index-offset", bf_index, list_of({S("abcabc"), S("a"), I(0), I(1)}), I(3)},
        {"index-empty-at-end", bf_index, list_of({S("abc"), S(""), I(0), I(3)}), I(1)},
        {"index-empty-past-end", bf_index, list_of({S("abc"), S(""), I(0), I(4)}), I(0)},
        {"index-offset-past-end", bf_index, list_of({S("abc"), S("c"), I(0), I(5)}), I(0)},
        {"index-offset-64-bit", bf_index, list_of({S("abc"), S("a"), I(0), I(4294967296)}), I(0)},
        {"index-negative-offset", bf_index, list_of({S("abc"), S("a"), I(0), I(-1)}),
         err_var(E_INVARG)},
        {"index-truthy-string", bf_index, list_of({S("abc"), S("B"), S("yes")}), I(0)},
        {"rindex", bf_rindex, list_of({S("abcabc"), S("b")}), I(5)},
        {"rindex-offset", bf_rindex, list_of({S("abcabc"), S("b"), I(0), I(-2)}), I(2)},
        {"rindex-positive-offset", bf_rindex, list_of({S("abc"), S("x"), I(0), I(1)}),
         err_var(E_INVARG)},
        {"rindex-cut-below-what", bf_rindex, list_of({S("abc"), S("abc"), I(0), I(-1)}), I(0)},
        {"rindex-empty", bf_rindex, list_of({S("abc"), S("")}), I(4)},
        {"rindex-offset-64-bit", bf_rindex, list_of({S("abc"), S("a"), I(0), I(-4294967296)}),
         I(0)},
        {"rindex-most-negative", bf_rindex, list_of({S("abc"), S(""), I(0), I(INT64_MIN)}), I(0)},
    });
}

TEST(StringBuiltins, StrcmpStrsubStrtr) {
    run_cases({
        {"strcmp-case-matters", bf_strcmp, list_of({S("a"), S("B")}), I(1)},
        {"strcmp-equal", bf_strcmp, list_of({S("a"), S("a")}), I(0)},
        {"strcmp-less", bf_strcmp, list_of({S("abc"), S("abd")}), I(-1)},
        {"strsub", bf_strsub, list_of({S("aaa"), S("aa"), S("b")}), S("ba")},
        {"strsub-folded", bf_strsub, list_of({S("Hello"), S("L"), S("x")}), S("Hexxo")},
        {"strsub-case-matters", bf_strsub, list_of({S("Hello"), S("L"), S("x"), I(1)}),
         S("Hello")},
        {"strsub-empty-what", bf_strsub, list_of({S("abc"), S(""), S("x")}), err_var(E_INVARG)},
        {"strsub-empty-subject", bf_strsub, list_of({S(""), S("a"), S("b")}), S("")},
        {"strtr", bf_strtr, list_of({S("Hello"), S("lo"), S("01")}), S("He001")},
        {"strtr-delete", bf_strtr, list_of({S("abc"), S("ab"), S("x")}), S("xc")},
        {"strtr-case-matters", bf_strtr, list_of({S("Hello"), S("l"), S("L"), I(1)}), S("HeLLo")},
    });
}

TEST(StringBuiltins, StrsubPastTheLimit) {
    size_t saved = stream_alloc_maximum;
    stream_alloc_maximum = 1022;
    for (Num catchable : {0, 1}) {
        _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = catchable;
        std::string subject(600, 'a');
        package p = bf_strsub(list_of({S(subject.c_str()), S("a"), S("aa")}), 1, nullptr, 2);
        if (catchable) {
            ASSERT_EQ(p.kind, package::PACK_RAISE);
            EXPECT_EQ(p.u.raise.code.v.err, E_QUOTA);
            free_str(p.u.raise.msg);
        } else {
            ASSERT_EQ(p.kind, package::PACK_ABORT);
            EXPECT_EQ(p.u.reason, ABORT_SECONDS);
        }
        EXPECT_EQ(stream_exceptions_depth(), 0);
    }
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 0;
    package fits = bf_strsub(list_of({S(std::string(500, 'a').c_str()), S("a"), S("aa")}), 1,
                             nullptr, 2);
    ASSERT_EQ(fits.kind, package::PACK_VALUE);
    EXPECT_EQ(memo_strlen(fits.u.ret.v.str), 1000);
    free_var(fits.u.ret);
    stream_alloc_maximum = saved;
}

TEST(StringBuiltins, Explode) {
    run_cases({
        {"runs", bf_explode, list_of({S("  a  b ")}), list_of({S("a"), S("b")})},
        {"adjacent", bf_explode, list_of({S("a,,b"), S(","), I(1)}),
         list_of({S("a"), S(""), S("b")})},
        {"first-separator-only", bf_explode, list_of({S("a,,b"), S(",;")}),
         list_of({S("a"), S("b")})},
        {"empty", bf_explode, list_of({S("")}), new_list(0)},
        {"empty-adjacent", bf_explode, list_of({S(""), S(" "), I(1)}), list_of({S("")})},
        {"edges-adjacent", bf_explode, list_of({S(",a,"), S(","), I(1)}),
         list_of({S(""), S("a"), S("")})},
        {"empty-separator-is-space", bf_explode, list_of({S("a b"), S("")}),
         list_of({S("a"), S("b")})},
        {"no-separator", bf_explode, list_of({S("abc"), S(",")}), list_of({S("abc")})},
    });
}

TEST(StringBuiltins, AnsiTags) {
    run_cases({
        {"parse", bf_parse_ansi, list_of({S("[RED]x[Normal]")}), S("\033[31mx\033[0m")},
        {"parse-background-null", bf_parse_ansi, list_of({S("[b:red]x[null]")}), S("\033[41mx")},
        {"parse-beep-grey", bf_parse_ansi, list_of({S("[beep][GREY]")}), S("\a\033[1;30m")},
        {"null-goes-last", bf_parse_ansi, list_of({S("[[null]red]")}), S("[red]")},
        {"remove", bf_remove_ansi, list_of({S("[b:red]x[null]")}), S("x")},
        {"remove-random", bf_remove_ansi, list_of({S("[Random]a[GREY][unknown]")}),
         S("a[unknown]")},
        {"plain", bf_parse_ansi, list_of({S("no tags")}), S("no tags")},
    });
}

TEST(StringBuiltins, RandomColours) {
    const std::set<std::string> colours = {"\033[31m", "\033[32m", "\033[33m", "\033[34m",
                                           "\033[35m"};
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        package p = bf_parse_ansi(list_of({S("[random]")}), 1, nullptr, 2);
        ASSERT_EQ(p.kind, package::PACK_VALUE);
        EXPECT_TRUE(colours.count(p.u.ret.v.str)) << p.u.ret.v.str + 1;
        seen.insert(p.u.ret.v.str);
        free_var(p.u.ret);
    }
    EXPECT_EQ(seen.size(), colours.size());
}

} // namespace
