// The regular-expression engine in its own syntax: compilation errors, the first-character
// map, search in both directions and over two-part subjects, 32-bit jumps, the failure-stack
// limits and the task's time-out; the search's shortcuts against the plain search.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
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

// A group end after backtracking into an earlier pass takes the start of the abandoned later
// pass, past the end: the back-reference then stands for no text and must not move the match
// backwards (here before the subject's start).
TEST(RegexSearch, BackReferenceToAStartPastTheEnd) {
    compiled p("\\(\\(ab*\\|a\\)\\2d*\\)*c");
    const std::string s = "abab" + std::string(20, 'd') + "zc";
    int n = static_cast<int>(s.size());
    EXPECT_EQ(re_search_2_plain(&p.buf, s.data(), n, nullptr, 0, 0, n, nullptr), n - 1);
    compiled looping("\\(\\(ab*\\|a\\)\\2\\)*c");
    EXPECT_EQ(re_search_2_plain(&looping.buf, "aaaad", 5, nullptr, 0, 0, 5, nullptr), -1);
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

// Subjects long enough for the failure stack to run out, where trying every position would
// take quadratic time: the answers follow from the points one try keeps.
struct limit_case {
    const char *id;
    const char *regex;
    std::string subject;
    int forward, reverse; // the search results, -2 when out of failure points
};

TEST(RegexShortcuts, NoMatchWithinAndPastTheFailureStackLimit) {
    const std::string a65535(65535, 'a'), a65536(65536, 'a'), a65537(65537, 'a');
    const std::string lines = std::string(1000, 'a') + "\n" + std::string(65000, 'a');
    const limit_case cases[] = {
        // .*x keeps a point per character and one more: 65536 fit, 65537 do not.
        {"dot-star-fits", ".*x", a65535, -1, -1},
        {"dot-star-overflows", ".*x", a65536, -2, -2},
        {"dot-star-lines-fit", ".*x", lines, -1, -1},
        {"dot-star-x-at-end", ".*x", a65536 + "x", -2, 65536},
        {"group-dot-star", "\\(.*\\)x", a65536, -2, -2},
        {"dot-plus", ".+x", a65535, -1, -1},
        {"dot-plus-overflows", ".+x", a65536 + "a", -2, -2},
        {"set-star", "[a-z]*x", a65535, -1, -1},
        {"set-star-overflows", "[a-z]*x", a65536, -2, -2},
        // x cannot continue the loop, which keeps one point.
        {"set-star-one-point", "[ab]*x", std::string(70000, 'a'), -1, -1},
        // After an a, the next try keeps one point fewer.
        {"literal-first-fits", "a.*x", a65536, -1, -1},
        {"literal-first-overflows", "a.*x", a65537, -2, -2},
        {"literal-first-x-early", "a.*x", "x" + a65535, -1, -1},
        {"after-alternatives", "\\(b\\|a\\).*x", a65536, -1, -1},
        // A loop that can match nothing fails every way it is tried.
        {"empty-loop", ".*\\(a*\\)*x", "aa", -2, -2},
    };
    for (const limit_case &c : cases) {
        compiled p(c.regex);
        ASSERT_EQ(p.error, nullptr) << c.id;
        EXPECT_EQ(p.search(c.subject), c.forward) << c.id;
        EXPECT_EQ(p.rsearch(c.subject), c.reverse) << c.id;
    }
}

TEST(RegexShortcuts, RequiredCharactersFoldWithTheSubject) {
    const std::string subject = std::string(70000, 'a') + "X";
    compiled folded("a.*x", true);
    EXPECT_EQ(folded.search(subject), -2);
    EXPECT_EQ(folded.search("bbX"), -1);
    EXPECT_EQ(folded.search("baX"), 1);
    compiled exact("a.*x");
    EXPECT_EQ(exact.search("baX"), -1);
    compiled upper("a.*X");
    EXPECT_EQ(upper.search("baX"), 1);
    EXPECT_EQ(upper.search("bax"), -1);
}

// Random patterns of the whole engine syntax, many starting with a loop or holding an x that
// the subjects seldom have, against the search that tries every position.
class regex_generator {
  public:
    explicit regex_generator(unsigned seed) : rng(seed) {}

    std::string pattern() {
        static const char *const leads[] = {".*", ".+",       "[a-x]*", "\\(.*\\)",
                                            "a*", ".*\\(\\)", "b+"};
        std::string r = pick(5) < 2 ? leads[pick(7)] : "";
        r += alternatives(0);
        if (pick(3) == 0) r += "x";
        return r;
    }
    std::string subject() {
        static const char alphabet[] = "aaaAbb- \n";
        std::string r;
        for (int n = pick(15); n > 0; n--)
            r += pick(15) == 0 ? 'x' : alphabet[pick(9)];
        return r;
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  private:
    std::string atom(int depth) {
        static const char *const sets[] = {"[ab]", "[^a]", "[a-x]", "[^x\n]", "[]a]", "[A-b]"};
        static const char *const tests[] = {"\\b", "\\B", "\\<", "\\>", "\\`", "\\'"};
        switch (pick(14)) {
        case 0:
            return ".";
        case 1:
            return sets[pick(6)];
        case 2:
            return pick(2) ? "\\w" : "\\W";
        case 3:
            return tests[pick(6)];
        case 4:
            return std::string("\\").append(1, "123"[pick(3)]);
        case 5:
        case 6:
            if (depth < 3) return std::string("\\(").append(alternatives(depth + 1)).append("\\)");
            [[fallthrough]];
        default:
            return std::string(1, "abxA-"[pick(5)]);
        }
    }
    std::string piece(int depth) {
        std::string r = atom(depth);
        for (int q = pick(8); q < 3; q = pick(16))
            r += "*+?"[q];
        return r;
    }
    std::string sequence(int depth) {
        std::string r = pick(8) == 0 ? "^" : "";
        for (int n = 1 + pick(4); n > 0; n--)
            r += piece(depth);
        return pick(8) == 0 ? r + "$" : r;
    }
    std::string alternatives(int depth) {
        std::string r = sequence(depth);
        for (int n = pick(4) == 0 ? 1 + pick(2) : 0; n > 0; n--)
            r.append("\\|").append(sequence(depth));
        return r;
    }

    std::mt19937 rng;
};

// A search's answer with its registers when it matched, for comparing two searches.
std::string outcome(int result, const re_match_registers &regs) {
    std::string r = std::to_string(result);
    if (result >= 0)
        for (int i = 0; i < RE_NUM_REGISTERS; i++)
            r.append(" ")
                .append(std::to_string(regs.start[i]))
                .append(",")
                .append(std::to_string(regs.end[i]));
    return r;
}

TEST(RegexShortcuts, AgreeWithThePlainSearch) {
    regex_generator gen(20261103);
    for (int trial = 0; trial < 800; trial++) {
        const std::string regex = gen.pattern();
        const bool fold = gen.pick(2);
        // One record each, so that each resolves its loop jumps in its own order.
        compiled fast(regex, fold), plain(regex, fold);
        ASSERT_EQ(fast.error == nullptr, plain.error == nullptr);
        if (fast.error) continue;
        // Running out of failure points costs 65536 of them: one such answer per pattern.
        bool aborted = false;
        for (int k = 0; k < 8 && !aborted; k++) {
            const std::string s = gen.subject();
            const int n = static_cast<int>(s.size());
            const int cut = gen.pick(n + 1);
            const int starts[] = {0, n, gen.pick(n + 1)};
            const int ranges[] = {n, -n, gen.pick(2 * n + 5) - n - 2};
            for (int i = 0; i < 3 && !aborted; i++) {
                re_match_registers fr, pr;
                int f = re_search_2(&fast.buf, s.data(), cut, s.data() + cut, n - cut, starts[i],
                                    ranges[i], &fr);
                int pl = re_search_2_plain(&plain.buf, s.data(), cut, s.data() + cut, n - cut,
                                           starts[i], ranges[i], &pr);
                ASSERT_EQ(outcome(f, fr), outcome(pl, pr))
                    << "regex " << regex << (fold ? " folded" : "") << " subject \"" << s
                    << "\" cut " << cut << " start " << starts[i] << " range " << ranges[i];
                aborted = pl == -2;
            }
        }
    }
}

TEST(RegexTimeout, FlagSetBeforeTheMatch) {
    timeout_flag_guard guard;
    compiled p("a");
    task_timed_out = 1;
    EXPECT_EQ(p.search("a"), -2);
    // Even where the search could tell without trying that nothing matches.
    compiled lead(".*x"), required("b.*x");
    EXPECT_EQ(lead.search("ab"), -2);
    EXPECT_EQ(required.search("ab"), -2);
    task_timed_out = 0;
    EXPECT_EQ(p.search("a"), 0);
    EXPECT_EQ(required.search("ab"), -1);
}

} // namespace
