// The regular-expression engine in its own syntax: compilation errors, the first-character
// map, search in both directions and over two-part subjects, 32-bit jumps, the failure-stack
// limits and the task's time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interpreter/execute.h"
#include "runtime/regexpr.h"

namespace {

// A record compiled from engine syntax, freed at the end of the test.
struct compiled {
    re_pattern buf{};
    const char *error;
    explicit compiled(const std::string &regex, bool fold = false) {
        buf.translate = fold ? casefold.data() : nullptr;
        re_set_syntax(RE_CONTEXT_INDEPENDENT_OPS);
        error = re_compile_pattern(regex.data(), static_cast<int>(regex.size()), &buf);
    }
    ~compiled() { re_free_buffers(&buf); }
    compiled(const compiled &) = delete;
    compiled &operator=(const compiled &) = delete;

    // Forward search over the whole subject: the match start, -1 or -2.
    int search(const std::string &s, re_match_registers *regs = nullptr) {
        int n = static_cast<int>(s.size());
        return re_search(&buf, s.data(), n, 0, n, regs);
    }
    int rsearch(const std::string &s, re_match_registers *regs = nullptr) {
        int n = static_cast<int>(s.size());
        return re_search(&buf, s.data(), n, n, -n, regs);
    }
};

// Clears the time-out flag however the test ends.
struct timeout_flag_guard {
    ~timeout_flag_guard() { task_timed_out = 0; }
};

struct error_case {
    const char *id;
    std::string regex;
    const char *error; // null: compiles
};

TEST(RegexCompile, ErrorTexts) {
    auto nested = [](int n) {
        std::string r;
        for (int i = 0; i < n; i++) r += "\\(";
        r += "a";
        for (int i = 0; i < n; i++) r += "\\)";
        return r;
    };
    auto alternatives = [](int bars) {
        std::string r = "a";
        for (int i = 0; i < bars; i++) r += "\\|a";
        return r;
    };
    const error_case cases[] = {
        {"plain", "abc", nullptr},
        {"caret-inside", "a^b", "Badly placed special character"},
        {"caret-after-open", "\\(^a\\)", nullptr},
        {"caret-after-bar", "b\\|^a", nullptr},
        {"dollar-inside", "a$b", "Badly placed special character"},
        {"dollar-before-close", "\\(a$\\)b", nullptr},
        {"dollar-before-bar", "a$\\|b", nullptr},
        {"star-first", "*a", "Badly placed special character"},
        {"plus-after-open", "\\(+a\\)", "Badly placed special character"},
        {"option-after-bar", "a\\|?b", "Badly placed special character"},
        {"star-after-caret", "^*a", nullptr},
        {"star-star", "a**", nullptr},
        {"close-without-open", "a\\)", "Badly placed parenthesis"},
        {"open-at-end", "\\(a", "Badly placed parenthesis"},
        {"register-zero", "\\(a\\)\\0", "Bad match register number"},
        {"register-unopened", "\\9", nullptr},
        {"lone-backslash", "a\\", "Regular expression ends prematurely"},
        {"open-set", "[ab", "Regular expression ends prematurely"},
        {"open-complement", "[^", "Regular expression ends prematurely"},
        {"open-after-bracket", "[]", "Regular expression ends prematurely"},
        {"nested-99", nested(99), nullptr},
        {"nested-100", nested(100), "Regular expression too complex"},
        {"jumps-100", alternatives(100), nullptr},
        {"jumps-101", alternatives(101), "Regular expression too complex"},
    };
    for (const error_case &c : cases) {
        compiled p(c.regex);
        if (c.error)
            EXPECT_STREQ(p.error, c.error) << c.id;
        else
            EXPECT_EQ(p.error, nullptr) << c.id << ": " << p.error;
    }
}

struct map_case {
    const char *id;
    const char *regex;
    const char *members; // characters the map must hold (and no letter or digit besides)
    int can_be_null;
    int anchor;
};

TEST(RegexFastmap, MembersEmptyClassAndAnchoring) {
    const map_case cases[] = {
        {"exact", "ab", "a", 0, 0},
        {"alternatives", "ab\\|cd", "ac", 0, 0},
        {"star-then", "a*b", "ab", 0, 0},
        {"star-alone", "a*", "a", 1, 0},
        {"option-then", "a?b", "ab", 0, 0},
        {"set", "[x-z]q", "xyz", 0, 0},
        {"group", "\\(ab\\)", "a", 0, 0},
        {"end-of-line", "$", "\n", 2, 0},
        {"option-then-eol", "a?$", "a\n", 2, 0},
        {"backref", "\\1", "", 1, 0},
        {"word-test-passed-over", "\\bx", "x", 0, 0},
        {"bol", "^a", "a", 0, 1},
        {"begbuf", "\\`a", "a", 0, 2},
        {"bol-in-alternative", "^a\\|b", "ab", 0, 0},
        {"word-class", "\\w", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 0,
         0},
        {"not-word-class", "\\W", " _-\n", 0, 0},
    };
    for (const map_case &c : cases) {
        compiled p(c.regex);
        ASSERT_EQ(p.error, nullptr) << c.id;
        re_compile_fastmap(&p.buf);
        for (int ch = 0; ch < 256; ch++) {
            bool expected = strchr(c.members, ch) && ch != 0;
            bool alnum =
                (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
            if (expected || alnum) {
                EXPECT_EQ(p.buf.fastmap[ch] != 0, expected) << c.id << " char " << ch;
            }
        }
        EXPECT_EQ(p.buf.can_be_null, c.can_be_null) << c.id;
        EXPECT_EQ(p.buf.anchor, c.anchor) << c.id;
    }
}

TEST(RegexSearch, RegistersAreZeroBasedAndEndExclusive) {
    compiled p("\\(a*\\)\\(x\\)?b");
    re_match_registers regs;
    ASSERT_EQ(p.search("ccaab", &regs), 2);
    EXPECT_EQ(regs.start[0], 2);
    EXPECT_EQ(regs.end[0], 5);
    EXPECT_EQ(regs.start[1], 2);
    EXPECT_EQ(regs.end[1], 4);
    EXPECT_EQ(regs.start[2], -1);
    EXPECT_EQ(regs.end[2], -1);
    EXPECT_EQ(regs.start[99], -1);
}

TEST(RegexSearch, SubjectAnchorsOnlyAtTheEnds) {
    compiled begins("\\`a");
    EXPECT_EQ(begins.search("ab"), 0);
    EXPECT_EQ(begins.search("ba"), -1);
    // Anchored to the subject's start, a search that does not start there fails at once.
    EXPECT_EQ(begins.rsearch("ab"), -1);
    compiled ends("a\\'");
    EXPECT_EQ(ends.search("aba"), 2);
    compiled line("^b");
    EXPECT_EQ(line.search("ab\nb"), 3);
    EXPECT_EQ(line.rsearch("b\nab"), 0);
}

TEST(RegexSearch, LimitedRangesAndStartOutsideTheSubject) {
    compiled p("b");
    const char *s = "abab";
    EXPECT_EQ(re_search(&p.buf, s, 4, 0, 0, nullptr), -1); // only position 0
    EXPECT_EQ(re_search(&p.buf, s, 4, 0, 1, nullptr), 1);
    EXPECT_EQ(re_search(&p.buf, s, 4, 2, 100, nullptr), 3);
    EXPECT_EQ(re_search(&p.buf, s, 4, 2, -1, nullptr), 1);
    EXPECT_EQ(re_search(&p.buf, s, 4, 2, -100, nullptr), 1);
    EXPECT_EQ(re_search(&p.buf, s, 4, 5, 1, nullptr), -1);
}

TEST(RegexSearch, TwoPartSubjectsMatchAsOne) {
    const char *const regexes[] = {"ab*c", "\\(b\\)\\1", "b\\>", "\\Bc", "[bc]+$"};
    const std::string whole = "xabbcbbc";
    for (const char *regex : regexes) {
        compiled p(regex);
        int n = static_cast<int>(whole.size());
        re_match_registers joined, split;
        int expected = re_search(&p.buf, whole.data(), n, 0, n, &joined);
        for (int cut = 0; cut <= n; cut++) {
            int got =
                re_search_2(&p.buf, whole.data(), cut, whole.data() + cut, n - cut, 0, n, &split);
            ASSERT_EQ(got, expected) << regex << " cut " << cut;
            if (got >= 0) {
                EXPECT_EQ(split.end[0], joined.end[0]) << regex << " cut " << cut;
            }
        }
    }
}

TEST(RegexSearch, MatchAtOnePosition) {
    compiled p("ab+");
    re_match_registers regs;
    EXPECT_EQ(re_match_2(&p.buf, "xabbb", 5, "", 0, 1, &regs), 4);
    EXPECT_EQ(regs.start[0], 1);
    EXPECT_EQ(re_match_2(&p.buf, "xabbb", 5, "", 0, 0, &regs), -1);
}

// With 16-bit offsets each of these jumps would wrap.
TEST(RegexSearch, JumpsLongerThanSixteenBits) {
    const std::string long_run(40000, 'a');
    compiled alternation("x\\(" + long_run + "\\|b\\)y");
    ASSERT_EQ(alternation.error, nullptr);
    EXPECT_EQ(alternation.search("zzxby"), 2);
    EXPECT_EQ(alternation.search("x" + long_run + "y"), 0);

    compiled loop("\\(" + long_run + "\\)*c");
    ASSERT_EQ(loop.error, nullptr);
    re_match_registers regs;
    EXPECT_EQ(loop.search(long_run + long_run + "c", &regs), 0);
    EXPECT_EQ(regs.end[0], 80001);
    EXPECT_EQ(regs.start[1], 40000);
    EXPECT_EQ(loop.search("c"), 0);

    compiled option("q\\(" + long_run + "\\)?r");
    EXPECT_EQ(option.search("qr"), 0);
}

TEST(RegexSearch, LongRunsOfPostfixOperators) {
    // Each operator wraps what the previous one built; a long run compiles in linear time.
    compiled huge("a" + std::string(300000, '+') + "b");
    ASSERT_EQ(huge.error, nullptr);
    EXPECT_EQ(huge.search("xyz"), -1);
    compiled pluses("a" + std::string(1000, '+') + "b");
    EXPECT_EQ(pluses.search("xaab"), 1);
    compiled options("a" + std::string(1000, '?') + "b");
    EXPECT_EQ(options.search("xb"), 1);
    EXPECT_EQ(options.search("xab"), 1);
    // a** repeats a loop that can match nothing: it runs out of failure points.
    compiled stars("a" + std::string(1000, '*'));
    EXPECT_EQ(stars.search("b"), -2);
}

TEST(RegexFailureStack, LimitIsSixtyFiveThousandFiveHundredThirtySixPoints) {
    // ^.*x leaves one failure point per character plus one.
    compiled p("^.*x");
    EXPECT_EQ(p.search(std::string(65535, 'a')), -1);
    EXPECT_EQ(p.search(std::string(65536, 'a')), -2);
    EXPECT_EQ(p.search(std::string(70000, 'a') + "x"), -2);
}

TEST(RegexFailureStack, LoopsThatCannotOverlapTheirContinuationKeepOnePoint) {
    compiled exact("a*b");
    EXPECT_EQ(exact.search(std::string(70000, 'a') + "b"), 0);
    compiled set("[ab]*c");
    EXPECT_EQ(set.search(std::string(70000, 'a') + "c"), 0);
    compiled dot(".*");
    re_match_registers regs;
    EXPECT_EQ(dot.search(std::string(70000, 'a'), &regs), 0);
    EXPECT_EQ(regs.end[0], 70000);
    compiled plus("\\(ab\\)+c");
    std::string abs;
    for (int i = 0; i < 40000; i++) abs += "ab";
    EXPECT_EQ(plus.search(abs + "c"), 0);
    // The body can begin what follows: every pass keeps its point.
    compiled overlap("a*a");
    EXPECT_EQ(overlap.search(std::string(70000, 'a')), -2);
    compiled dot_then("..*x");
    EXPECT_EQ(dot_then.search(std::string(70000, 'a')), -2);
    // What follows tests the position, which an earlier pass may pass: every pass keeps its
    // point.
    compiled tested("a*\\b");
    EXPECT_EQ(tested.search(std::string(70000, 'a')), -2);
}

TEST(RegexTimeout, FlagSetBeforeTheMatch) {
    timeout_flag_guard guard;
    compiled p("a");
    task_timed_out = 1;
    EXPECT_EQ(p.search("a"), -2);
    task_timed_out = 0;
    EXPECT_EQ(p.search("a"), 0);
}

} // namespace
