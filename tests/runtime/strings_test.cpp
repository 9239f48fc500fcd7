// String helpers, the string built-ins and the verb-name matcher.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "builtin_calls.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

// Tests string searching, substitution, translation, ranges and verb-name matching by calling the
// helpers directly, then the string built-ins through calls written as text. Expected results come
// from tables or, for the searches, from slow reference versions that try each start in turn.
// Built-in tests go two ways: run_calls() compares a call's outcome with text, while
// call_package() hands back the raw package, whose message and values the test then frees. Random
// search texts come from fixed seeds. The stream limit and the option cache are globals, so the
// test that changes them sets them back before it ends.
Var S(const char *text) { return str_dup_var(text); }

// ---- helpers ----

struct search_case {
    const char *id;
    const char *s;
    const char *what;
    // Nonzero compares bytes as they are; 0 folds ASCII letters, so "O" is found in "foobar" with
    // 0 but not with 1.
    int case_matters;
    // Positions count from 1, and 0 means not found. Occurrences may overlap: "aa" in "aaaa" is
    // first at 1 and last at 3. An empty needle matches at both ends, so "abc" gives 1 and 4, the
    // latter one past its last character.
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

bool occurs_at(const std::string &s, size_t i, const std::string &w, bool fold) {
    // Adding on the left keeps the unsigned arithmetic from wrapping, as s.size() - w.size() would
    // for a w longer than s.
    if (i + w.size() > s.size()) return false;
    for (size_t j = 0; j < w.size(); j++)
        if (fold ? ascii_tolower(s[i + j]) != ascii_tolower(w[j]) : s[i + j] != w[j]) return false;
    return true;
}

// 1-based position of the first (last) occurrence by trying every start, 0 if none.
int naive(const std::string &s, const std::string &w, bool fold, bool last) {
    int found = 0;
    // The <= lets an empty w match at the very end too, which gives the 4 expected for the last
    // empty match in "abc".
    for (size_t i = 0; i + w.size() <= s.size(); i++) {
        if (!occurs_at(s, i, w, fold)) continue;
        found = static_cast<int>(i) + 1;
        // Looking for the last occurrence, the loop runs on and each later match overwrites found.
        if (!last) break;
    }
    return found;
}

// s with each occurrence of w, left to right and not overlapping, replaced by with.
std::string naive_replace(const std::string &s, const std::string &w, const std::string &with,
                          bool fold) {
    std::string r;
    // The step depends on the outcome: a match skips the whole of w, anything else copies one
    // byte. With "aa" by "b" in "aaa", the match at 0 moves i to 2, the last a is copied, and the
    // result is "ba". An empty w would match without moving i and loop forever, so callers pass at
    // least one byte.
    for (size_t i = 0; i < s.size();) {
        if (occurs_at(s, i, w, fold)) {
            r += with;
            i += w.size();
        } else {
            r += s[i++];
        }
    }
    return r;
}

// The searches must find what trying every start in turn finds.
TEST(StringSearch, AgreesWithTryingEveryStart) {
    unsigned seed = 12345;
    // The low bits of a linear congruential generator repeat after short cycles, so the draw uses
    // the upper sixteen. Unsigned overflow wraps by definition, which keeps the sequence the same
    // on each run.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    const char alphabet[] = "aAb";
    // One letter in both cases makes folded and exact searches differ often; the % 3 below never
    // picks the terminating zero.
    for (int round = 0; round < 3000; round++) {
        std::string s, w;
        for (unsigned n = next() % 12; n > 0; n--) s += alphabet[next() % 3];
        // Needles are 1 to 4 bytes and texts 0 to 11, so a needle longer than its text turns up as
        // well.
        for (unsigned n = 1 + next() % 4; n > 0; n--) w += alphabet[next() % 3];
        int cm = static_cast<int>(next() % 2);
        int slen = static_cast<int>(s.size()), wlen = static_cast<int>(w.size());
        ASSERT_EQ(strindex(s.c_str(), slen, w.c_str(), wlen, cm), naive(s, w, !cm, false))
            << s << " / " << w << " / " << cm;
        ASSERT_EQ(strrindex(s.c_str(), slen, w.c_str(), wlen, cm), naive(s, w, !cm, true))
            << s << " / " << w << " / " << cm;
    }
}

// Long texts of few letters, and needles that repeat themselves, so that comparing at each
// first byte grows costly and the searches go on with KMP part of the way through.
TEST(StringSearch, LongRepetitiveTextsAgreeWithTryingEveryStart) {
    // The engine's numbers are fixed by the standard, but how uniform_int_distribution maps them
    // is not, so another standard library may produce other texts from this seed.
    std::mt19937 rng(4242);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    Stream *out = new_stream(100);
    for (int round = 0; round < 150; round++) {
        // A run of 1 to 20 equal letters and then one that may differ, such as "aaaab": a
        // comparison against a similar run fails late, which is the expensive case.
        const std::string unit = std::string(1 + pick(20), "aA"[pick(2)]) + "aAb"[pick(3)];
        std::string w;
        for (int n = 1 + pick(3); n > 0; n--)
            w += unit;
        std::string s;
        // The target is drawn anew on each pass, so the text ends up at least 1500 bytes long.
        // Three additions in four are a prefix of the unit, possibly empty, which leaves many near
        // matches; the rest are single letters.
        while (s.size() < 1500 + static_cast<size_t>(pick(1500)))
            s += pick(4)
                     ? unit.substr(0, static_cast<size_t>(pick(static_cast<int>(unit.size()) + 1)))
                     : std::string(1, "aAb"[pick(3)]);
        // In about half the rounds the text ends with an exact copy of the needle, so a match
        // touching the last byte is covered.
        if (pick(2)) s += w;
        for (int cm : {0, 1}) {
            int slen = static_cast<int>(s.size()), wlen = static_cast<int>(w.size());
            ASSERT_EQ(strindex(s.c_str(), slen, w.c_str(), wlen, cm), naive(s, w, !cm, false))
                << round << " / " << cm;
            ASSERT_EQ(strrindex(s.c_str(), slen, w.c_str(), wlen, cm), naive(s, w, !cm, true))
                << round << " / " << cm;
            stream_add_strsub(out, s.c_str(), w.c_str(), "<>", cm);
            // reset_stream() returns the text and empties the stream for the next pass, so its
            // result has to be compared before anything more is written.
            ASSERT_EQ(reset_stream(out), naive_replace(s, w, "<>", !cm)) << round << " / " << cm;
        }
    }
    free_stream(out);
}

// The scan takes sixteen starts at a time: a needle at every place in texts around that size,
// among bytes that share its first or last byte, or differ from its letters in the 0x20 bit
// only when they are no letters.
TEST(StringSearch, EveryPlaceInShortTexts) {
    const char *const needles[] = {"q", "Qz", "q@Z", "qa\xe1Z", "zzq"};
    // The backquote and @ differ only in the 0x20 bit, and so do \xc1 and \xe1. Folding by that
    // bit alone would wrongly treat such pairs as equal.
    const std::string filler = "zq`@Z\xc1\xe1za-qZ";
    for (const char *needle : needles) {
        const std::string w = needle;
        // Going up to 40 covers texts shorter than one group of sixteen, and those that fill two
        // groups and leave a remainder.
        for (size_t len = w.size(); len <= 40; len++) {
            for (size_t at = 0; at + w.size() <= len; at++) {
                std::string s;
                // Seven has no common factor with the twelve filler bytes, so stepping by it goes
                // through all of them before repeating; adding len shifts where the pattern
                // starts.
                for (size_t i = 0; i < len; i++)
                    s += filler[(i * 7 + len) % filler.size()];
                // The filler can contain the needle by itself, "q" for one, so the expected
                // position is taken from naive() and not from at.
                s.replace(at, w.size(), w);
                int slen = static_cast<int>(s.size()), wlen = static_cast<int>(w.size());
                for (int cm : {0, 1}) {
                    ASSERT_EQ(strindex(s.c_str(), slen, w.c_str(), wlen, cm),
                              naive(s, w, !cm, false))
                        << w << " in " << s << " / " << cm;
                    ASSERT_EQ(strrindex(s.c_str(), slen, w.c_str(), wlen, cm),
                              naive(s, w, !cm, true))
                        << w << " in " << s << " / " << cm;
                }
            }
        }
    }
}

// Letters of the needle far apart in both cases, with and without case mattering.
TEST(StringSearch, BothCasesOfTheFirstByte) {
    // "Vx" stands at 3001 and "vX" at 6003, which is n - 1 since n is 6004. Folded searches stop
    // at the nearer pair for their direction, while exact ones must pass over it when the case is
    // wrong.
    const std::string s = std::string(3000, 'v') + "Vx" + std::string(3000, 'v') + "vX";
    const int n = static_cast<int>(s.size());
    EXPECT_EQ(strindex(s.c_str(), n, "VX", 2, 0), 3001);
    EXPECT_EQ(strindex(s.c_str(), n, "vX", 2, 1), n - 1);
    EXPECT_EQ(strrindex(s.c_str(), n, "vx", 2, 0), n - 1);
    EXPECT_EQ(strrindex(s.c_str(), n, "Vx", 2, 1), 3001);
    EXPECT_EQ(strindex(s.c_str(), n, "-", 1, 0), 0);
    EXPECT_EQ(strrindex(s.c_str(), n, "x", 1, 1), 3002);
}

TEST(StringHelpers, StreamAddStrsub) {
    Stream *s = new_stream(10);
    // Matching resumes after the replaced text, so the third a has no partner and stays: "ba".
    stream_add_strsub(s, "aaa", "aa", "b", 1);
    EXPECT_STREQ(reset_stream(s), "ba");
    // The replacement is copied literally; an & in it does not stand for the matched text.
    stream_add_strsub(s, "Hello", "L", "[&]", 0);
    EXPECT_STREQ(reset_stream(s), "He[&][&]o");
    stream_add_strsub(s, "abab", "ab", "", 1);
    EXPECT_STREQ(reset_stream(s), "");
    free_stream(s);
}

// Each byte of from becomes the byte at the same place in to, and those beyond the end of to are
// deleted: "abc" with "ab" and "x" gives "xc".
struct strtr_case {
    const char *id;
    const char *source, *from, *to;
    // With 0 a letter in from covers both its cases and the replacement letter follows the case
    // found: "aAbB" from "ab" to "xy" gives "xXyY".
    int case_matters;
    const char *expected;
};

TEST(StringHelpers, Strtr) {
    // When from names a byte twice the later pair wins, so "ll" to "ab" turns l into b. Literals
    // like "\xe9" "d\xe9" are split because a d right after the escape would be read as another
    // hex digit.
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
        // Computed while the table is being built, so the results are all alive together; the loop
        // frees each one after checking it.
        Var got;
        const char *expected;
    };
    // substr() and strrangeset() use up the reference they are given, hence var_ref() for each;
    // strget() only borrows. The count of 1 checked at the end shows that none was leaked or
    // dropped twice.
    Var hello = S("hello");
    // strrangeset() replaces the characters from the first position to the second. A second
    // position one below the first replaces nothing and inserts: 1, 0 puts "ab" in front, and 6, 5
    // appends to the five letters.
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
        // The length kept in the header must agree with the text, since a result with a stale
        // length could still compare equal above.
        EXPECT_EQ(memo_strlen(c.got.v.str), static_cast<int>(strlen(c.expected))) << c.id;
        free_var(c.got);
    }
    EXPECT_EQ(var_refcount(hello), 1);
    free_var(hello);
}

// names holds alternatives separated by spaces. A star marks where a word may stop short: "l*ook"
// takes "l", "lo", "loo" and "look" but not "looks". A star at the end of a name accepts any
// continuation.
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
    // Two empty texts at different addresses do not match, although the same pointer passed twice
    // does.
    EXPECT_EQ(verbcasecmp(no_names, empty_word), 0);
    EXPECT_EQ(verbcasecmp(no_names, no_names), 1) << "the same text matches itself";
}

// ---- built-ins ----

using builtin_calls::call;
using builtin_calls::run_calls;

// Adds nothing to Builtins; it gives these tests a suite name of their own.
class StringBuiltins : public builtin_calls::Builtins {};

// The package of a call written as text, run through the registry.
package call_package(const std::string &text) {
    // The reader moves through the text from left to right, so the name and opening parenthesis
    // must be taken before the argument values.
    builtin_calls::literal_reader reader(text);
    unsigned n = number_func_by_name(reader.name_and_open().c_str());
    std::vector<Var> args = reader.values_until(')');
    return call_bi_func(n, list_of_values(args), 1, 2, nullptr);
}

TEST_F(StringBuiltins, IndexAndRindex) {
    // Results of index() count from the offset: skipping one byte of "abcabc" leaves "bcabc",
    // where a is third. A negative offset of rindex() cuts bytes off the end: -2 leaves "abca",
    // with b at 2. The offset 4294967296 is 2 to the 32nd; cut to 32 bits it would become 0 and
    // wrongly find the a. The most negative 64-bit value has no positive counterpart, so it cannot
    // simply be negated.
    run_calls({
        {"index-folded", R"(index("foobar", "O"))", "2"},
        {"index-case-matters", R"(index("foobar", "O", 1))", "0"},
        {"index-offset", R"(index("abcabc", "a", 0, 1))", "3"},
        {"index-empty-at-end", R"(index("abc", "", 0, 3))", "1"},
        {"index-empty-past-end", R"(index("abc", "", 0, 4))", "0"},
        {"index-offset-past-end", R"(index("abc", "c", 0, 5))", "0"},
        {"index-offset-64-bit", R"(index("abc", "a", 0, 4294967296))", "0"},
        {"index-negative-offset", R"(index("abc", "a", 0, -1))", "raises E_INVARG"},
        {"index-truthy-string", R"(index("abc", "B", "yes"))", "0"},
        {"rindex", R"(rindex("abcabc", "b"))", "5"},
        {"rindex-offset", R"(rindex("abcabc", "b", 0, -2))", "2"},
        {"rindex-positive-offset", R"(rindex("abc", "x", 0, 1))", "raises E_INVARG"},
        {"rindex-whole", R"(rindex("abc", "abc"))", "1"},
        {"rindex-cut-below-what", R"(rindex("abc", "abc", 0, -1))", "0"},
        {"rindex-empty", R"(rindex("abc", ""))", "4"},
        {"rindex-offset-64-bit", R"(rindex("abc", "a", 0, -4294967296))", "0"},
        {"rindex-most-negative", R"(rindex("abc", "", 0, -9223372036854775808))", "0"},
    });
}

TEST_F(StringBuiltins, StrcmpStrsubStrtr) {
    // In byte order "a" (97) comes after "B" (66), hence 1; a folded comparison would give -1.
    run_calls({
        {"strcmp-case-matters", R"(strcmp("a", "B"))", "1"},
        {"strcmp-equal", R"(strcmp("a", "a"))", "0"},
        {"strcmp-less", R"(strcmp("abc", "abd"))", "-1"},
        {"strsub", R"(strsub("aaa", "aa", "b"))", R"("ba")"},
        {"strsub-folded", R"(strsub("Hello", "L", "x"))", R"("Hexxo")"},
        {"strsub-case-matters", R"(strsub("Hello", "L", "x", 1))", R"("Hello")"},
        {"strsub-empty-what", R"(strsub("abc", "", "x"))", "raises E_INVARG"},
        {"strsub-empty-subject", R"(strsub("", "a", "b"))", R"("")"},
        {"strtr", R"(strtr("Hello", "lo", "01"))", R"("He001")"},
        {"strtr-delete", R"(strtr("abc", "ab", "x"))", R"("xc")"},
        {"strtr-case-matters", R"(strtr("Hello", "l", "L", 1))", R"("HeLLo")"},
    });
}

TEST_F(StringBuiltins, ErrorsCarryTheStandardMessage) {
    for (const char *text : {R"(index("abc", "a", 0, -1))", R"(rindex("abc", "x", 0, 1))",
                             R"(strsub("abc", "", "x"))"}) {
        package p = call_package(text);
        // Checked first because the members read below hold meaning only for a raised error.
        ASSERT_EQ(p.kind, package::PACK_RAISE) << text;
        EXPECT_EQ(p.u.raise.code.v.err, E_INVARG) << text;
        EXPECT_STREQ(p.u.raise.msg, unparse_error(E_INVARG)) << text;
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
    }
}

// strsub() of the subject's every "a" by "aa".
std::string doubling_strsub(size_t length) {
    return "strsub(\"" + std::string(length, 'a') + "\", \"a\", \"aa\")";
}

TEST_F(StringBuiltins, StrsubPastTheLimit) {
    size_t saved = stream_alloc_maximum;
    // Doubling 600 letters needs 1200 bytes and goes over this limit; 500 letters make 1000 and
    // fit.
    stream_alloc_maximum = 1022;
    for (Num catchable : {0, 1}) {
        // Chooses how going over the limit ends: 1 raises E_QUOTA, which the calling code can
        // catch, and 0 aborts.
        _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = catchable;
        package p = call_package(doubling_strsub(600));
        if (catchable) {
            ASSERT_EQ(p.kind, package::PACK_RAISE);
            EXPECT_EQ(p.u.raise.code.v.err, E_QUOTA);
            free_str(p.u.raise.msg);
        } else {
            ASSERT_EQ(p.kind, package::PACK_ABORT);
            EXPECT_EQ(p.u.reason, ABORT_SECONDS);
        }
        // A guard left open after the failure would keep the limit in force for later stream
        // writes on this thread.
        EXPECT_EQ(stream_exceptions_depth(), 0);
    }
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 0;
    package fits = call_package(doubling_strsub(500));
    ASSERT_EQ(fits.kind, package::PACK_VALUE);
    EXPECT_EQ(memo_strlen(fits.u.ret.v.str), 1000);
    free_var(fits.u.ret);
    stream_alloc_maximum = saved;
}

TEST_F(StringBuiltins, Explode) {
    // Empty pieces are dropped unless the third argument is true, so "a,,b" gives two or three
    // pieces. Only the first character of the separator counts, and an empty separator means a
    // space.
    run_calls({
        {"runs", R"(explode("  a  b "))", R"({"a", "b"})"},
        {"adjacent", R"(explode("a,,b", ",", 1))", R"({"a", "", "b"})"},
        {"first-separator-only", R"(explode("a,,b", ",;"))", R"({"a", "b"})"},
        {"empty", R"(explode(""))", "{}"},
        {"empty-adjacent", R"(explode("", " ", 1))", R"({""})"},
        {"edges-adjacent", R"(explode(",a,", ",", 1))", R"({"", "a", ""})"},
        {"empty-separator-is-space", R"(explode("a b", ""))", R"({"a", "b"})"},
        {"no-separator", R"(explode("abc", ","))", R"({"abc"})"},
    });
}

TEST_F(StringBuiltins, AnsiTags) {
    // Tag names match in either case, and unknown tags stay as text. In "[[null]red]" the inner
    // tag vanishes only after the colours are done; were it removed earlier, the "[red]" left over
    // would become an escape sequence.
    run_calls({
        {"parse", R"(parse_ansi("[RED]x[Normal]"))", "\"\033[31mx\033[0m\""},
        {"parse-background-null", R"(parse_ansi("[b:red]x[null]"))", "\"\033[41mx\""},
        {"parse-beep-grey", R"(parse_ansi("[beep][GREY]"))", "\"\a\033[1;30m\""},
        {"null-goes-last", R"(parse_ansi("[[null]red]"))", R"("[red]")"},
        {"remove", R"(remove_ansi("[b:red]x[null]"))", R"("x")"},
        {"remove-random", R"(remove_ansi("[Random]a[GREY][unknown]"))", R"("a[unknown]")"},
        {"plain", R"(parse_ansi("no tags"))", R"("no tags")"},
    });
}

TEST_F(StringBuiltins, RandomColours) {
    const std::set<std::string> colours = {"\"\033[31m\"", "\"\033[32m\"", "\"\033[33m\"",
                                           "\"\033[34m\"", "\"\033[35m\""};
    std::set<std::string> seen;
    // If the five colours are equally likely, the chance that 200 draws miss a given one is 0.8 to
    // the 200th, about 4e-20.
    for (int i = 0; i < 200; i++) {
        std::string colour = call(R"(parse_ansi("[random]"))");
        // Dropping the quote and the escape byte keeps a failure message from colouring the
        // terminal.
        EXPECT_TRUE(colours.count(colour)) << colour.substr(2);
        seen.insert(colour);
    }
    EXPECT_EQ(seen.size(), colours.size());
}

} // namespace
