// match(), rmatch() and substitute(): the pattern language, case folding, empty matches,
// reverse search, the resource limits, the pattern cache, and a differential test against
// std::regex on the patterns both languages read alike.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <sys/time.h>
#include <vector>

#include "builtin_calls.h"
#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/pattern.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

// Passes a C string, so a subject or pattern holding a NUL byte would be cut there. The caller
// gets a reference that it must hand on or free.
Var s(const std::string &text) { return str_dup_var(text.c_str()); }

// The four fixtures add nothing to their base; they give each group of tests a suite name of its
// own on top of the shared set-up for calling built-ins.
class PatternLanguage : public builtin_calls::Builtins {};
class Match : public builtin_calls::Builtins {};
class PatternCache : public builtin_calls::Builtins {};
class Substitute : public builtin_calls::Builtins {};

// Calls the built-in through the registry, which checks the arguments first.
package call_builtin(const char *name, Var args) {
    // The argument list is given up here: callers build it in place and do not free it after the
    // call.
    return call_bi_func(number_func_by_name(name), args, 1, 2, nullptr);
}

// Appends "[start,end]" for the whole match (group 0), " n=[start,end]" for group n.
void add_span(std::string &r, size_t group, Num start, Num end) {
    // Only numbered groups get the leading space and the number, so the whole match must be added
    // first.
    if (group > 0) r.append(" ").append(std::to_string(group)).append("=");
    // Both positions are 1-based and inclusive, so an empty match has its end one below its start,
    // as in [1,0].
    r.append("[").append(std::to_string(start)).append(",").append(std::to_string(end)).append("]");
}

// Renders a package and releases it: an error's name, "none" for the empty list, or the match
// as "[start,end]" followed by " n=[start,end]" for each group that took part.
std::string render(package p) {
    // A raised package owns its message and its value, and both have to be released here, because
    // callers keep just the returned text.
    if (p.kind == package::PACK_RAISE) {
        std::string r = error_name(p.u.raise.code.v.err);
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
        return r;
    }
    if (p.kind == package::PACK_ABORT) return "abort";
    Var v = p.u.ret;
    std::string r;
    // A string is what substitute() returns, so one renderer serves both kinds of call. It is
    // tested before list_length, which is meant for lists.
    if (v.type == TYPE_STR) {
        r = v.v.str;
    } else if (list_length(v) == 0) {
        r = "none";
    } else {
        // A match is the list {start, end, groups, subject}, with elements counted from 1.
        add_span(r, 0, v.v.list[1].v.num, v.v.list[2].v.num);
        for (size_t i = 1; i <= 9; i++) {
            // There are nine pairs whatever the pattern holds. A group that took no part is {0,
            // -1}; both numbers are tested, so a group that matched the empty string at the start,
            // {1, 0}, is still shown.
            Var pair = v.v.list[3].v.list[i];
            if (pair.v.list[1].v.num != 0 || pair.v.list[2].v.num != -1)
                add_span(r, i, pair.v.list[1].v.num, pair.v.list[2].v.num);
        }
    }
    // The text has been copied into r by now, so the value can go.
    free_var(v);
    return r;
}

// CASE_DEFAULT is never passed to the built-in: it tells run_match to leave the third argument
// out.
enum { CASE_DEFAULT = -1, CASE_IGNORED = 0, CASE_MATTERS = 1 };

std::string run_match(const std::string &subject, const std::string &pattern,
                      int case_matters = CASE_DEFAULT, bool reverse = false) {
    // A two-element list makes the built-in use its own default, which would go untested if a
    // number were always supplied.
    Var args = case_matters == CASE_DEFAULT
                   ? list_of({s(subject), s(pattern)})
                   : list_of({s(subject), s(pattern), int_var(case_matters)});
    return render(call_builtin(reverse ? "rmatch" : "match", args));
}

struct match_case {
    const char *id;
    std::string subject;
    std::string pattern;
    std::string expected;
};

// The flags apply to the whole list of cases, so a list can be run again under another mode, as
// CaseFolding does.
void check_matches(const std::vector<match_case> &cases, int case_matters = CASE_DEFAULT,
                   bool reverse = false) {
    for (const match_case &c : cases)
        EXPECT_EQ(run_match(c.subject, c.pattern, case_matters, reverse), c.expected) << c.id;
}

TEST_F(PatternLanguage, PercentEscapes) {
    // The percent sign is the escape character and the backslash is ordinary. Plain parentheses
    // and bars are literal; with a percent sign they group and separate alternatives. %0 is the
    // character 0, not a reference to the whole match. A reference to a group the pattern lacks
    // compiles and fails to match, while a lone percent sign at the end is an error. The
    // underscore is not a word character: on "foo_bar", %w+ stops at 3 and %W finds position 4.
    check_matches({
        {"escaped-dot", "foo.bar", "o%.b", "[3,5]"},
        {"escaped-dot-is-literal", "fooxbar", "o%.b", "none"},
        {"dot-is-any", "foo.bar", "o.b", "[3,5]"},
        {"dot-is-any-x", "fooxbar", "o.b", "[3,5]"},
        {"escaped-star", "aab a*b", "a%*b", "[5,7]"},
        {"escaped-plus", "a+", "a%+", "[1,2]"},
        {"escaped-question", "a?", "a%?", "[1,2]"},
        {"escaped-bracket", "[x]", "%[x]", "[1,3]"},
        {"escaped-caret", "a^b", "a%^b", "[1,3]"},
        {"escaped-dollar", "a$b", "a%$b", "[1,3]"},
        {"percent-percent", "50%", "0%%", "[2,3]"},
        {"percent-zero", "a0", "%0", "[2,2]"},
        {"percent-other", "xay", "%a", "[2,2]"},
        {"percent-at-end", "a", "a%", "E_INVARG"},
        {"backslash-literal", "a\\b", "a\\b", "[1,3]"},
        {"backslash-before-paren", "\\(", "\\(", "[1,2]"},
        {"bare-parens", "f(x)", "(x)", "[2,4]"},
        {"bare-bar", "a|b", "a|b", "[1,3]"},
        {"group", "xaby", "%(ab%)", "[2,3] 1=[2,3]"},
        {"alternation", "xbz", "a%|b", "[2,2]"},
        {"backref", "xabab", "%(ab%)%1", "[2,5] 1=[2,3]"},
        {"backref-to-absent-group", "aa", "a%2", "none"},
        {"word-chars", "foo_bar", "%w+", "[1,3]"},
        {"non-word-char", "foo_bar", "%W", "[4,4]"},
        {"word-start", "ab cd", "%<c", "[4,4]"},
        {"word-end", "ab cd", "b%>", "[2,2]"},
        {"not-boundary", "foo", "%Bo", "[2,2]"},
        {"not-boundary-none", "oat", "%Bo", "none"},
        {"boundary", "oat", "%bo", "[1,1]"},
    });
}

TEST_F(PatternLanguage, Sets) {
    // Inside brackets the percent sign and the dot lose their meaning. A "]" in first place is a
    // member, so "[]" and "[^]" are still waiting for their closing bracket and are errors. An
    // inverted range adds no characters but does not spoil the set: "[z-ab]" holds just b, which
    // "azb" has at position 3.
    check_matches({
        {"bracket-first", "x]", "[]a]", "[2,2]"},
        {"hyphen-last", "x-", "[a-]", "[2,2]"},
        {"hyphen-first", "x-", "[-a]", "[2,2]"},
        {"complement-has-newline", "a\n", "[^a]", "[2,2]"},
        {"complement-bracket-first", "]]a", "[^]]", "[3,3]"},
        {"percent-member", "x%", "[%]", "[2,2]"},
        {"backslash-member", "a\\", "[\\]", "[2,2]"},
        {"range", "xbcaz", "[a-c]+", "[2,4]"},
        {"hyphen-after-range", "x-", "[a-c-]", "[2,2]"},
        {"inverted-range-is-empty", "az", "[z-a]", "none"},
        {"inverted-range-then-member", "azb", "[z-ab]", "[3,3]"},
        {"dot-in-set-is-literal", "x.", "[.]", "[2,2]"},
        {"unclosed", "a", "[a", "E_INVARG"},
        {"only-bracket", "a", "[]", "E_INVARG"},
        {"only-complement", "a", "[^]", "E_INVARG"},
    });
}

TEST_F(PatternLanguage, AnchorsAndPlacement) {
    // The anchors are allowed only at the start or end of an alternative; elsewhere they are an
    // error and are not taken literally, so a literal one needs its percent sign. A quantifier
    // with nothing before it is an error too, including directly after a group opens or a bar.
    // Line breaks count as line ends for both anchors.
    check_matches({
        {"caret-alone", "abc", "^", "[1,0]"},
        {"caret-not-at-start", "ba", "^a", "none"},
        {"caret-after-newline", "b\na", "^a", "[3,3]"},
        {"dollar", "aba", "a$", "[3,3]"},
        {"dollar-before-newline", "ab\ncd", "b$", "[2,2]"},
        {"caret-after-group-open", "ab", "%(^a%)", "[1,1] 1=[1,1]"},
        {"caret-after-bar", "ab", "b%|^a", "[1,1]"},
        {"dollar-before-group-close", "ba", "%(a$%)", "[2,2] 1=[2,2]"},
        {"dollar-before-bar", "b", "a$%|b", "[1,1]"},
        {"caret-inside", "a^b", "a^b", "E_INVARG"},
        {"dollar-inside", "a$b", "a$b", "E_INVARG"},
        {"star-first", "a", "*a", "E_INVARG"},
        {"plus-after-group-open", "a", "%(+a%)", "E_INVARG"},
        {"question-after-bar", "a", "a%|?b", "E_INVARG"},
        {"close-without-open", "a", "a%)", "E_INVARG"},
        {"open-without-close", "a", "%(a", "E_INVARG"},
    });
}

TEST_F(PatternLanguage, GroupsAndBackReferences) {
    // Group spans are not cleared when an alternative fails: on "ab" the first alternative
    // captures a, fails at x, and the span [1,1] survives the match of the second. In a loop the
    // last pass is what is reported. A tenth group matches but has no pair to report. In "aaba"
    // the start at 1 fails because no second "aa" follows, so the match begins at 2 with a shorter
    // group.
    check_matches({
        {"group-not-taken", "b", "%(a%)%|b", "[1,1]"},
        {"group-of-failed-alternative", "ab", "%(a%)x%|ab", "[1,2] 1=[1,1]"},
        {"nested", "abc", "%(a%(b%)%)c", "[1,3] 1=[1,2] 2=[2,2]"},
        {"last-pass", "abab", "%(%(a%)b%)*", "[1,4] 1=[3,4] 2=[3,3]"},
        {"ninth-of-ten", "abcdefghij", "%(a%)%(b%)%(c%)%(d%)%(e%)%(f%)%(g%)%(h%)%(i%)%(j%)",
         "[1,10] 1=[1,1] 2=[2,2] 3=[3,3] 4=[4,4] 5=[5,5] 6=[6,6] 7=[7,7] 8=[8,8] 9=[9,9]"},
        {"backref-repeats-text", "aabaa", "%(a+%)b%1", "[1,5] 1=[1,2]"},
        {"backref-shorter-text", "aaba", "%(a+%)b%1$", "[2,4] 1=[2,2]"},
        {"backref-inside-own-group", "aa", "%(a%1%)", "none"},
        {"empty-group-backref", "b", "%(x*%)b%1", "[1,1] 1=[1,0]"},
        // Backtracking leaves group 2 starting past its end; the reference reads no text.
        {"backref-to-start-past-end", "ababddddddddddddddddddddzc", "%(%(ab*%|a%)%2d*%)*c",
         "[26,26]"},
    });
}

// A loop followed by a test of the position or a back-reference keeps every pass's failure
// point: the match may end where an earlier pass did.
TEST_F(PatternLanguage, LoopsBeforeTestsOfPosition) {
    // On "aa-" the loop first takes both letters, but the place before the hyphen is a word
    // boundary, so %B fails. Giving back one letter puts the test between the two letters, where
    // it holds, hence [1,1]. Without the saved points the match would be lost. In "xxxy" the loop
    // likewise returns one x for the back-reference.
    check_matches({
        {"star-then-not-boundary", "aa-", "a*%B", "[1,1]"},
        {"dot-star-then-not-boundary", "ab-", ".*%B", "[1,1]"},
        {"star-then-boundary", "aab", "a*%b", "[1,0]"},
        {"star-then-caret", "aa", "a*%(^%|b%)", "[1,0] 1=[1,0]"},
        {"star-then-backref", "xxxy", "%(x%)x*%1", "[1,3] 1=[1,1]"},
        {"star-then-word-end", "ab cd", "[a-z]*%>", "[1,2]"},
        {"star-then-dollar", "ab\nab", "[a-z]*$", "[1,2]"},
    });
}

TEST_F(PatternLanguage, CaseFolding) {
    // "[A-b]" shows that members are folded and not just the ends of the range: it runs from A
    // through C to b, so with case ignored it takes c, although c itself lies outside it.
    const std::vector<match_case> ignored = {
        {"word", "xabcx", "ABC", "[2,4]"},
        {"subject-upper", "xABCx", "abc", "[2,4]"},
        {"range", "c", "[B-D]", "[1,1]"},
        {"mixed-case-range", "c", "[A-b]", "[1,1]"},
        {"complement-folds", "A", "[^a]", "none"},
        {"backref", "aA", "%(a%)%1", "[1,2] 1=[1,1]"},
    };
    // The same table runs with the argument left out and with an explicit 0, which pins the
    // default to ignoring case.
    check_matches(ignored);
    check_matches(ignored, CASE_IGNORED);
    // The first six rows repeat the inputs above with the opposite results; the last shows that an
    // exact match still succeeds.
    check_matches({
        {"word", "xabcx", "ABC", "none"},
        {"subject-upper", "xABCx", "abc", "none"},
        {"range", "c", "[B-D]", "none"},
        {"mixed-case-range", "c", "[A-b]", "none"},
        {"complement", "A", "[^a]", "[1,1]"},
        {"backref", "aA", "%(a%)%1", "none"},
        {"same-case", "xABCx", "ABC", "[2,4]"},
    },
                  CASE_MATTERS);
    // Any true value asks for case to matter.
    Var args = list_of({s("ABC"), s("abc"), s("yes")});
    EXPECT_EQ(render(call_builtin("match", args)), "none");
}

TEST_F(PatternLanguage, EmptyMatches) {
    // The leftmost start wins even when it yields nothing: on "bbb", a* matches emptily at 1. An
    // empty match after the last character lies one past the end, so "$" on "abc" gives [4,3]. In
    // "abb", b*$ cannot end the line from 1 and takes [2,3].
    check_matches({
        {"star-on-empty", "", "a*", "[1,0]"},
        {"star-before-other", "bbb", "a*", "[1,0]"},
        {"option", "b", "a?", "[1,0]"},
        {"dollar-at-end", "abc", "$", "[4,3]"},
        {"dollar-before-newline", "ab\ncd", "$", "[3,2]"},
        {"star-then-dollar", "abb", "b*$", "[2,3]"},
        {"boundary-on-empty", "", "%b", "[1,0]"},
        {"group-star", "ab", "%(x%)*", "[1,0]"},
        {"nothing-on-empty", "", "a", "none"},
    });
}

TEST_F(PatternLanguage, ReverseSearch) {
    // The search goes backward over starting positions, but matching from each one still runs
    // forward and greedily. So "a.*" on "banana" gives [6,6] and not [2,6]. The position after the
    // last character is tried first, and a pattern that can be empty succeeds there: a* on "bbb"
    // gives [4,3].
    check_matches({
        {"last-of-two", "abab", "ab", "[3,4]"},
        {"last-char", "banana", "a", "[6,6]"},
        {"last-pair", "banana", "an", "[4,5]"},
        {"greedy-from-last-start", "banana", "a.*", "[6,6]"},
        {"line-start", "ab\nbc", "^b", "[4,4]"},
        {"caret", "ab\ncd", "^", "[4,3]"},
        {"dollar", "abc", "$", "[4,3]"},
        {"star-at-end", "bbb", "a*", "[4,3]"},
        {"groups", "baba", "%(b%)%(a%)", "[3,4] 1=[3,3] 2=[4,4]"},
        {"empty-subject", "", "x", "none"},
        {"folded", "xbx", "[A-C]", "[2,2]"},
    },
                  CASE_DEFAULT, true);
}

TEST_F(Match, ResultListAndOwnership) {
    Var subject = s("hello world");
    // The argument list gets a reference of its own, so the test's subject outlives the call and
    // its count can be read afterwards.
    Var args = list_of({var_ref(subject), s("o%(.%)")});
    package p = call_builtin("match", args);
    // A fatal check, because the lines below read the union member that only a value package
    // fills.
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    Var r = p.u.ret;
    ASSERT_EQ(r.type, TYPE_LIST);
    ASSERT_EQ(list_length(r), 4);
    EXPECT_EQ(r.v.list[1].type, TYPE_INT);
    // The first o is at 5 and the group takes the space at 6.
    EXPECT_EQ(r.v.list[1].v.num, 5);
    EXPECT_EQ(r.v.list[2].v.num, 6);
    Var groups = r.v.list[3];
    ASSERT_EQ(list_length(groups), 9);
    EXPECT_EQ(groups.v.list[1].v.list[1].v.num, 6);
    EXPECT_EQ(groups.v.list[9].v.list[1].v.num, 0);
    EXPECT_EQ(groups.v.list[9].v.list[2].v.num, -1);
    // The subject itself, not a copy.
    EXPECT_EQ(r.v.list[4].v.str, subject.v.str);
    // The two holders are the test and the result list, so the argument list must already have let
    // go of its reference.
    EXPECT_EQ(var_refcount(subject), 2);
    free_var(r);
    EXPECT_EQ(var_refcount(subject), 1);
    free_var(subject);
}

TEST_F(Match, FailureStackLimits) {
    // Each character taken by .* leaves a point to fall back to, and 70000 of them exceed the
    // stack. The same length passes with "a*b", where giving back an a could never help b to
    // match. The last two patterns loop over something that can be empty, so the stack fills even
    // on a tiny subject.
    EXPECT_EQ(run_match(std::string(70000, 'a'), ".*x"), "E_QUOTA");
    EXPECT_EQ(run_match(std::string(70000, 'a') + "b", "a*b"), "[1,70001]");
    EXPECT_EQ(run_match("b", "a**"), "E_QUOTA");
    EXPECT_EQ(run_match("aab", "%(a*%)*"), "E_QUOTA");
}

// Sets the task's time-out flag from the process's CPU-time timer, as the running task's
// timer does, and restores the signal and the flag afterwards.
class cpu_time_limit {
  public:
    explicit cpu_time_limit(long usec) {
        // The handler is installed before the timer is armed: the default action of SIGVTALRM
        // would end the test process.
        struct sigaction sa {};
        sa.sa_handler = [](int) { task_timed_out = 1; };
        sigaction(SIGVTALRM, &sa, &old_action);
        itimerval t{};
        // The interval stays zero, so the timer fires once. The microseconds field must stay below
        // one million.
        t.it_value.tv_usec = usec;
        setitimer(ITIMER_VIRTUAL, &t, nullptr);
    }
    ~cpu_time_limit() {
        // The reverse order matters: the timer is stopped first so that no signal meets the old
        // handler, and the flag is cleared last so that a late signal cannot leave it set.
        itimerval off{};
        setitimer(ITIMER_VIRTUAL, &off, nullptr);
        sigaction(SIGVTALRM, &old_action, nullptr);
        task_timed_out = 0;
    }

  private:
    // What was installed for the signal before, kept for the destructor to put back.
    struct sigaction old_action {};
};

TEST_F(Match, CatastrophicPatternStopsWhenTheTaskTimesOut) {
    // About 1.6^n ways to split n a's into a and aa, all within a small failure stack. The
    // subject ends in a c, so that the search cannot tell beforehand that nothing matches.
    const std::string pattern = "%(a%|aa%)*c";
    // The short run proves that the pattern is valid and the answer correct when time allows: the
    // loop makes no passes and c is found at 22.
    EXPECT_EQ(run_match(std::string(20, 'a') + "bc", pattern), "[22,22]");
    // The limit is 0.2 seconds of user CPU time and starts after the short run. With 80 letters
    // there are about 2 * 10^16 ways to split them, so only the flag can end the search.
    cpu_time_limit limit(200000);
    EXPECT_EQ(run_match(std::string(80, 'a') + "bc", pattern), "E_QUOTA");
}

TEST_F(Match, TaskAlreadyOutOfTime) {
    // Set by hand, with no timer, to show that even a match this short looks at the flag.
    task_timed_out = 1;
    EXPECT_EQ(run_match("abc", "b"), "E_QUOTA");
    // The flag is global, so leaving it set would turn later matches into E_QUOTA.
    task_timed_out = 0;
    EXPECT_EQ(run_match("abc", "b"), "[2,2]");
}

// ---- The pattern cache ----

std::string numbered(const char *prefix, int i) { return prefix + std::to_string(i); }

TEST_F(PatternCache, MostRecentlyUsedTwentyEntries) {
    // Twenty distinct patterns push out whatever earlier tests left, so the positions below do not
    // depend on the order of the tests.
    for (int i = 0; i < 20; i++) run_match("x", numbered("fill", i));
    // Position 0 is the most recently used entry and 19 the next to go; -1 means absent. The
    // second argument is the case flag under which the pattern was compiled.
    EXPECT_EQ(pattern_cache_position("fill19", 0), 0);
    EXPECT_EQ(pattern_cache_position("fill0", 0), 19);
    run_match("x", "fill0"); // a hit moves the entry to the front
    EXPECT_EQ(pattern_cache_position("fill0", 0), 0);
    EXPECT_EQ(pattern_cache_position("fill1", 0), 19);
    run_match("x", "newcomer"); // a miss takes the least recently used entry
    EXPECT_EQ(pattern_cache_position("fill1", 0), -1);
    EXPECT_EQ(pattern_cache_position("newcomer", 0), 0);
    EXPECT_EQ(pattern_cache_position("fill0", 0), 1);
}

TEST_F(PatternCache, KeyIncludesCaseSensitivity) {
    // The two calls differ only in the case flag and must get separate entries; with a shared one,
    // the second call would wrongly match.
    EXPECT_EQ(run_match("ABC", "abc"), "[1,3]");
    EXPECT_EQ(run_match("ABC", "abc", CASE_MATTERS), "none");
    EXPECT_EQ(pattern_cache_position("abc", 1), 0);
    EXPECT_EQ(pattern_cache_position("abc", 0), 1);
    EXPECT_EQ(pattern_cache_position("ABC", 0), -1); // the text is compared exactly
    // A hit on the older entry, which brings it back to the front.
    EXPECT_EQ(run_match("ABC", "abc"), "[1,3]");
    EXPECT_EQ(pattern_cache_position("abc", 0), 0);
}

TEST_F(PatternCache, InvalidPatternsAreNotKept) {
    // Afterwards keep19 is at the front and keep0 at position 19, next to be taken. A pattern that
    // fails to compile still uses up an entry, which moves to the front and stays there empty.
    for (int i = 0; i < 20; i++) run_match("x", numbered("keep", i));
    EXPECT_EQ(run_match("x", "[x"), "E_INVARG");
    EXPECT_EQ(pattern_cache_position("[x", 0), -1);
    EXPECT_EQ(pattern_cache_position("keep0", 0), -1); // its entry was taken
    EXPECT_EQ(pattern_cache_position("keep19", 0), 1);  // behind the emptied entry
    EXPECT_EQ(run_match("x", "[x"), "E_INVARG");        // recompiled, taking keep1's entry
    EXPECT_EQ(pattern_cache_position("keep1", 0), -1);
    // The emptied entries are not reused first; they age like the others. There are two of them by
    // now, so this pattern takes keep2's entry, and keep19 down to keep3 fill positions 3 to 19.
    run_match("x", "after");
    EXPECT_EQ(pattern_cache_position("keep2", 0), -1);
    EXPECT_EQ(pattern_cache_position("keep3", 0), 19);
}

// ---- substitute() ----

Var match_list(Num start, Num end, std::vector<std::pair<Num, Num>> groups,
               const std::string &subject) {
    while (groups.size() < 9) groups.push_back({0, -1});
    // The list of groups is a copy padded with unset pairs, so callers name just the groups they
    // care about. More than nine would be kept as given.
    Var g = new_list(static_cast<int>(groups.size()));
    for (size_t i = 0; i < groups.size(); i++)
        g.v.list[i + 1] = list_of({int_var(groups[i].first), int_var(groups[i].second)});
    // The same four elements that match() returns, which lets the tests feed substitute() results
    // that no real match would produce.
    return list_of({int_var(start), int_var(end), g, s(subject)});
}

// For rows that need a wrong type in another element: match_list can build only INT positions and
// a string subject.
Var nine_unset() {
    Var g = new_list(9);
    for (int i = 1; i <= 9; i++) g.v.list[i] = list_of({int_var(0), int_var(-1)});
    return g;
}

// The call takes over subs, so a prepared match list can be used once and must not be freed
// afterwards.
std::string run_substitute(const std::string &tmpl, Var subs) {
    return render(call_builtin("substitute", list_of({s(tmpl), subs})));
}

struct substitute_case {
    const char *id;
    std::string tmpl;
    Var subs;
    std::string expected;
};

TEST_F(Substitute, TemplateAndChecks) {
    // Starts from a valid list so that the ninth pair is the only thing wrong with it.
    Var bad_groups = match_list(1, 1, {}, "ab");
    // The pair being replaced has to be released first, or overwriting the slot would leak it.
    free_var(bad_groups.v.list[3].v.list[9]);
    bad_groups.v.list[3].v.list[9] = list_of({int_var(0), int_var(-1), int_var(0)});
    Var eight = list_of({int_var(1), int_var(1), new_list(8), s("ab")});
    for (int i = 1; i <= 8; i++) eight.v.list[3].v.list[i] = list_of({int_var(0), int_var(-1)});
    // In the first row group 1 is b and the whole match is bc, so "%1-%0%%" gives "b-bc%". The
    // rows with template "x" show that the match list is checked even when the template uses none
    // of it. An empty span may start one past the subject, {3, 2} on "ab", and {0, -1} means
    // unset, but {0, 0} is refused, as is an end more than one below its start.
    const substitute_case cases[] = {
        {"example", "%1-%0%%", match_list(2, 3, {{2, 2}}, "abcd"), "b-bc%"},
        {"plain-text", "no marks", match_list(1, 1, {}, "a"), "no marks"},
        {"unset-group", "<%2>", match_list(1, 1, {}, "a"), "<>"},
        {"empty-group", "<%1>", match_list(2, 1, {{2, 1}}, "a"), "<>"},
        {"empty-at-end", "<%0>", match_list(3, 2, {}, "ab"), "<>"},
        {"ninth-group", "%9",
         match_list(
             1, 2, {{0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {2, 2}},
             "ab"),
         "b"},
        {"whole-unset", "[%0]", match_list(0, -1, {}, "ab"), "[]"},
        {"percent-at-end", "x%", match_list(1, 1, {}, "a"), "E_INVARG"},
        {"percent-letter", "%a", match_list(1, 1, {}, "a"), "E_INVARG"},
        {"end-past-subject", "x", match_list(1, 3, {}, "ab"), "E_INVARG"},
        {"group-past-subject", "x", match_list(1, 1, {{2, 3}}, "ab"), "E_INVARG"},
        {"end-before-start", "x", match_list(2, 0, {}, "ab"), "E_INVARG"},
        {"start-zero", "x", match_list(0, 0, {}, "ab"), "E_INVARG"},
        {"eight-groups", "x", eight, "E_INVARG"},
        {"three-element-pair", "x", bad_groups, "E_INVARG"},
        {"three-elements", "x", list_of({int_var(1), int_var(1), s("ab")}), "E_INVARG"},
        {"float-start", "x", list_of({float_var(1), int_var(1), nine_unset(), s("a")}), "E_INVARG"},
        {"subject-not-string", "x", list_of({int_var(1), int_var(1), nine_unset(), int_var(3)}),
         "E_INVARG"},
    };
    for (const substitute_case &c : cases)
        EXPECT_EQ(run_substitute(c.tmpl, c.subs), c.expected) << c.id;
}

TEST_F(Substitute, FromAMatch) {
    package m = call_builtin("match", list_of({s("John Smith"), s("%(%w+%) %(%w+%)")}));
    ASSERT_EQ(m.kind, package::PACK_VALUE);
    // The result of match() goes straight in without conversion, and the call consumes it, so the
    // test frees nothing.
    EXPECT_EQ(run_substitute("%2, %1", m.u.ret), "Smith, John");
}

TEST_F(Substitute, ResultPastTheStringLimit) {
    // Both limits are global and are put back at the end. The checks between are non-fatal, so the
    // restoring lines are reached even when one fails.
    size_t saved = stream_alloc_maximum;
    Num saved_catchable = _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE];
    stream_alloc_maximum = 1000;
    const std::string subject(600, 'x');
    // The text would be 1200 bytes against a limit of 1000. This option decides how that ends:
    // with 1 as an error the program can catch, with 0 as an abort.
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 1;
    EXPECT_EQ(run_substitute("%0%0", match_list(1, 600, {}, subject)), "E_QUOTA");
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 0;
    EXPECT_EQ(run_substitute("%0%0", match_list(1, 600, {}, subject)), "abort");
    // 600 bytes still fit, which shows that the limit concerns the result and that an aborted call
    // does not spoil the next.
    EXPECT_EQ(run_substitute("%0", match_list(1, 600, {}, subject)), subject);
    stream_alloc_maximum = saved;
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = saved_catchable;
}

// ---- Differential test against std::regex (ECMAScript) ----

// Patterns built in both notations at once from the subset where they mean the same, with
// case ignored too, on subjects without newlines: literals, ".", sets without a leading "]",
// word classes, the word start and end tests, groups, alternatives, anchors at the ends of
// alternatives, and quantifiers on what cannot match the empty string; no back-references
// and no word-boundary tests (which differ at the ends of the subject).
struct generated {
    // The same pattern in the two notations; each step that extends one must extend the other in
    // the same way.
    std::string ours, ecma;
    // Whether the pattern can match the empty string. piece() relies on it to withhold a
    // quantifier, so it may err towards true but not towards false.
    bool nullable;
};

class pattern_generator {
  public:
    // A fixed seed repeats the same patterns and subjects on each run with a given standard
    // library.
    explicit pattern_generator(unsigned seed) : rng(seed) {}

    // A whole pattern; plain_groups[i] tells whether group i is on every path of a match
    // and not repeated, so that its span must agree too.
    generated pattern(std::vector<bool> &plain_groups) {
        // Borrowed for the length of this call; atom() adds an entry for each group it opens.
        groups = &plain_groups;
        // Drops the previous pattern's groups and fills index 0, which stands for the whole match,
        // so that group i is found at index i.
        groups->assign(1, false);
        return alternatives(0, true);
    }
    std::string subject() {
        // Eight characters, with a and b doubled to make matches likelier. An underscore must not
        // be added: \w accepts it in ECMAScript, but %w does not here. The hyphen is the one
        // non-word character.
        static const char alphabet[] = "abcabAB-";
        std::string r;
        // Between 0 and 10 characters, so empty subjects occur as well.
        for (int n = pick(11); n > 0; n--) r += alphabet[pick(8)];
        return r;
    }

  private:
    // Gives 0 to n - 1, so n must be at least 1 and must agree with the size of the table it
    // indexes.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    generated atom(int depth, bool plain) {
        static const char *const sets[] = {"[ab]", "[^a]", "[a-b]", "[^bc]",
                                           "[b-]", "[-c]", "[A-b]", "[^B]"};
        // Out of twelve, 0 to 3 give a letter, 4 to 7 one special form each, and 8 to 11 a group,
        // unless the depth limit is reached.
        int r = pick(12);
        if (r < 4) {
            std::string c(1, "abcAB"[pick(5)]);
            return {c, c, false};
        }
        if (r == 4) return {".", ".", false};
        if (r == 5) {
            std::string set = sets[pick(8)];
            return {set, set, false};
        }
        if (r == 6) return pick(2) ? generated{"%w", "\\w", false} : generated{"%W", "\\W", false};
        if (r == 7) {
            // ECMAScript has no word start or end test, so each is written as a boundary plus a
            // look at the next character. They consume nothing and are marked nullable, which
            // keeps quantifiers off them.
            return pick(2) ? generated{"%<", "\\b(?=\\w)", true}
                           : generated{"%>", "\\b(?!\\w)", true};
        }
        // Ends the recursion: groups nest at most three deep.
        if (depth >= 3) return {"b", "b", false};
        // The entry is added before the contents are generated, because groups are numbered by
        // their opening parenthesis and an outer group comes before those inside it.
        groups->push_back(plain);
        generated inner = alternatives(depth + 1, plain);
        return {"%(" + inner.ours + "%)", "(" + inner.ecma + ")", inner.nullable};
    }
    // Quantifiers apply only to what cannot match the empty string: this engine neither
    // stops an empty loop nor refuses an empty pass of "?" as ECMAScript does.
    generated piece(int depth, bool plain) {
        static const char ops[] = "*+?";
        // 0 to 2 choose a quantifier and 3 to 5 choose none. The draw comes before the atom is
        // built, because groups inside a repeated atom must be marked as not comparable while they
        // are being created.
        int q = pick(6);
        generated a = atom(depth, plain && q >= 3);
        if (q >= 3 || a.nullable) return a;
        char op = ops[q];
        // After + at least one pass is needed, and the atom is not nullable here, so only * and ?
        // make the piece nullable.
        return {a.ours + op, a.ecma + op, op != '+'};
    }
    // One alternative, perhaps anchored at either end.
    generated sequence(int depth, bool plain) {
        // Nothing added yet matches the empty string, so the flag starts true and turns false with
        // the first piece that needs a character.
        generated g{"", "", true};
        for (int n = 1 + pick(3); n > 0; n--) {
            generated p = piece(depth, plain);
            g = {g.ours + p.ours, g.ecma + p.ecma, g.nullable && p.nullable};
        }
        // Anchors go on after the pieces are joined, so they land at the ends of an alternative,
        // the only places where this language accepts them. They consume nothing, so the flag
        // stays as it is.
        if (pick(6) == 0) g = {"^" + g.ours, "^" + g.ecma, g.nullable};
        if (pick(6) == 0) g = {g.ours + "$", g.ecma + "$", g.nullable};
        return g;
    }
    generated alternatives(int depth, bool plain) {
        // The number of alternatives is drawn first, because even the first one must know whether
        // it has rivals: with n above 1, a match may bypass its groups, and their spans are not
        // compared.
        int n = pick(4) == 0 ? 2 + pick(2) : 1;
        generated g = sequence(depth, plain && n == 1);
        for (int i = 1; i < n; i++) {
            generated b = sequence(depth, false);
            // One alternative that can be empty is enough to make the whole nullable.
            g = {g.ours + "%|" + b.ours, g.ecma + "|" + b.ecma, g.nullable || b.nullable};
        }
        return g;
    }

    std::mt19937 rng;
    // Points into the caller's vector and is null until pattern() sets it, so atom() must be
    // reached through pattern().
    std::vector<bool> *groups = nullptr;
};

// The reference's answer in the rendering of render(): forward is the leftmost match; reverse
// is the match at the last position where one starts.
std::string reference(const std::regex &re, const std::string &subject, bool reverse,
                      const std::vector<bool> &plain_groups) {
    // Holds iterators into subject, which the caller keeps alive until the spans have been read.
    std::smatch m;
    bool found = false;
    if (!reverse) {
        found = std::regex_search(subject, m, re);
    } else {
        // Starts at the position after the last character, so that an empty match there is found
        // first, and works down to 0.
        for (size_t p = subject.size() + 1; p-- > 0 && !found;) {
            // The match must begin exactly at p; otherwise a later start would be reported again
            // for an earlier position.
            auto flags = std::regex_constants::match_continuous;
            // Lets ^ and \b see the character before p. Without it each position would look like
            // the start of the text. At 0 there is no such character, so the flag must stay off.
            if (p > 0) flags |= std::regex_constants::match_prev_avail;
            found = std::regex_search(subject.begin() + static_cast<long>(p), subject.end(), m, re,
                                      flags);
        }
    }
    if (!found) return "none";
    std::string r;
    for (size_t i = 0; i < plain_groups.size() && i <= 9; i++) {
        // Measured from the start of the subject, since the reverse search hands the library a
        // range beginning at p. A 0-based start of 2 with length 3 becomes [3,5].
        Num start = m[i].first - subject.begin();
        if (i == 0 || plain_groups[i]) add_span(r, i, start + 1, start + m.length(i));
    }
    return r;
}

// Our answer restricted to the groups the reference is compared on.
std::string ours(const std::string &subject, const std::string &pattern, int case_matters,
                 bool reverse, const std::vector<bool> &plain_groups) {
    Pattern p = new_pattern(pattern.c_str(), case_matters);
    // The reference never answers "invalid" or "aborted", so a pattern refused or given up by this
    // engine shows up as a disagreement.
    if (!p) return "invalid";
    Match_Indices m;
    match_outcome outcome = match_pattern(p, subject.c_str(), &m, reverse);
    // Released before the outcome is examined, so that every return below is covered; the spans
    // are in the local m and remain readable.
    free_pattern(p);
    if (outcome == MATCH_ABORTED) return "aborted";
    if (outcome == MATCH_FAILED) return "none";
    std::string r;
    // Index 0 is the whole match. The bound of 9 is the same as in reference(), because later
    // groups have no pair.
    for (size_t i = 0; i < plain_groups.size() && i <= 9; i++)
        if (i == 0 || plain_groups[i]) add_span(r, i, m.pairs[i].start, m.pairs[i].end);
    return r;
}

TEST(PatternDifferential, AgreesWithEcmaScript) {
    pattern_generator gen(20261221);
    std::vector<bool> plain_groups;
    // 800 patterns, 6 subjects each, with both case settings and both directions, make 19200
    // comparisons.
    for (int trial = 0; trial < 800; trial++) {
        generated g = gen.pattern(plain_groups);
        // The case flag belongs to the compiled expression, so two are built per pattern and
        // shared by its six subjects.
        const std::regex exact(g.ecma, std::regex::ECMAScript);
        const std::regex folded(g.ecma, std::regex::ECMAScript | std::regex::icase);
        for (int k = 0; k < 6; k++) {
            std::string subject = gen.subject();
            // The assertion is fatal, so the test ends at the first disagreement and its message
            // gives both notations, the subject and the modes needed to repeat it.
            for (int case_matters : {1, 0})
                for (bool reverse : {false, true})
                    ASSERT_EQ(
                        ours(subject, g.ours, case_matters, reverse, plain_groups),
                        reference(case_matters ? exact : folded, subject, reverse, plain_groups))
                        << "pattern " << g.ours << " (" << g.ecma << ") subject \"" << subject
                        << "\"" << (case_matters ? "" : " case ignored")
                        << (reverse ? " reverse" : "");
        }
    }
}

} // namespace
