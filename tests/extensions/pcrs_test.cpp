// The substitution engine and pcre_replace(): Perl's answers to the same s///, the
// engine's own rules for references, options and delimiters, its error codes, and the
// limits on patterns and results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "extensions/pcre_vesk.h"
#include "extensions/pcrs.h"
#include "extensions/call_file.h"
#include "runtime/list.h"
#include "server/stand_ins.h"
#include "support/values.h"

using namespace std::string_view_literals;

namespace {

// Tests on this fixture go through the registered built-in, so they see its cleaned strings and
// its packaged errors. The Pcrs tests further down call the engine directly and see raw bytes,
// lengths and return codes.
class Replace : public call_file::Builtins_With_Options {};

// pcre_replace's answer: the string itself, "E_X: message", or "aborts".
std::string replace(const std::string &subject, const std::string &command) {
    Var args = list_of({str_var(str_dup_n(subject.data(), subject.size())),
                        str_var(str_dup_n(command.data(), command.size()))});
    package p = call_bi_func(number_func_by_name("pcre_replace"), args, 1, 2, nullptr);
    std::string text;
    if (p.kind == package::PACK_VALUE) {
        // The text is copied into a std::string before free_var gives the value up, so nothing in
        // the returned answer points at freed memory.
        text = p.u.ret.v.str;
        free_var(p.u.ret);
    } else if (p.kind == package::PACK_RAISE) {
        // A raise carries an owned message and an owned value, and both are freed once the text is
        // built. The result reads like "E_INVARG: Compile error: ...", the form the refusal tables
        // compare against.
        text = std::string(error_name(p.u.raise.code.v.err)) + ": " + p.u.raise.msg;
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
    } else {
        // Neither a value nor a raise: a result past the string limit ends here while
        // max_concat_catchable is unset.
        text = "aborts";
    }
    return text;
}

// What the built-in makes of an engine result: up to the first NUL, other control bytes as
// spaces.
std::string cleaned(std::string_view bytes) {
    // Without a NUL, find gives npos and substr takes the whole view. With one, "a\0c" is cut to
    // "a".
    std::string s(bytes.substr(0, bytes.find('\0')));
    // The two comparisons together catch bytes above '~' whether plain char is signed or not: 0x80
    // is negative in the first case and 128 in the second.
    for (char &c : s)
        if (c < ' ' || c > '~') c = ' ';
    return s;
}

struct perl_case {
    const char *subject;
    const char *command;
    // A string_view, because the "\\0" row has a NUL inside its answer; a plain const char * would
    // lose the bytes after it.
    std::string_view perl; // what `perl -pe COMMAND` prints for the subject
    bool cleaned;          // the answer differs from Perl's only by the cleaning
};

TEST_F(Replace, AnswersAsPerlDoes) {
    const perl_case cases[] = {
        {"hello", "s/l/L/", "heLlo", false},
        {"hello", "s/l/L/g", "heLLo", false},
        {"hello", "s/L/x/", "hello", false},
        {"hello", "s/L/x/gi", "hexxo", false},
        {"abc", "s/B/x/i", "axc", false},
        {"aaa", "s/a/b/g", "bbb", false},
        {"abc", "s/(b)/[$1]/", "a[b]c", false},
        {"abc", "s/b/[$&]/", "a[b]c", false},
        {"abc", "s/b/$`/", "aac", false},
        {"abc", "s/b/$'/", "acc", false},
        {"aaa", "s/a/$`/g", "aaa", false},
        {"xAx", "s/a/[$`|$']/gi", "x[x|x]x", false},
        {"abc", "s/b/\\$1/", "a$1c", false},
        {"abc", "s/b/\\q\\\\/", "aq\\c", false},
        {"abc", "s|b|/|", "a/c", false},
        {"a/c", "s/\\//-/", "a-c", false},
        {"a/b", "s/a\\/b/X/", "X", false},
        {"abc", "s/(a)(b)(c)/$3$2$1/", "cba", false},
        {"ab", "s/(a)(b)/$+/", "b", false},
        {"ab", "s/(x)?b/[$1]/", "a[]", false},
        {"abcdefghij", "s/(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)/$10$1/", "ja", false},
        {"2024-01-05", "s/(\\d+)-(\\d+)-(\\d+)/$3.$2.$1/", "05.01.2024", false},
        {"Hello World", "s/(\\w+) (\\w+)/$2 $1/", "World Hello", false},
        {"abc", "s/./[$&]/g", "[a][b][c]", false},
        {"ab", "s/ a b /X/x", "X", false},
        {"aaa", "s/a+?/X/", "Xaa", false},
        {"one two", "s/\\b/|/g", "|one| |two|", false},
        // empty matches
        {"abc", "s/x*/-/g", "-a-b-c-", false},
        {"ab", "s/$/-/g", "ab-", false},
        {"ab", "s/^/-/g", "-ab", false},
        {"ab", "s/b*/-/g", "-a--", false},
        {"hello", "s/l*/<$&>/g", "<>h<>e<ll><>o<>", false},
        {"aaa", "s/a*?/-/g", "-------", false},
        {"abc", "s/(?=c)|c/-/g", "ab--", false},
        // control bytes
        {"a b", "s/ /\\n/", "a\nb", true},
        {"abc", "s/b/\\t/", "a\tc", true},
        {"abc", "s/b/\\e\\a\\r\\f/", "a\x1b\a\r\fc", true},
        {"abc", "s/b/\\0/", "a\0c"sv, true},
    };
    for (const perl_case &c : cases) {
        // Rows marked cleaned keep Perl's raw answer in the table and are converted here:
        // "a\x1b\a\r\fc" is expected as a, four spaces, c.
        std::string expected = c.cleaned ? cleaned(c.perl) : std::string(c.perl);
        EXPECT_EQ(replace(c.subject, c.command), expected) << c.subject << " " << c.command;
        if (c.cleaned) {
            // Catches a row marked cleaned whose answer cleaning would leave alone, which would
            // make the flag a false statement about the difference from Perl.
            EXPECT_NE(expected, c.perl) << c.command << " needs no cleaning";
        }
    }
}

// The fields are std::string rather than const char * because several rows build their subject or
// command at run time, with repeated characters, groups or references.
struct replace_case {
    const char *id;
    std::string subject;
    std::string command;
    std::string expected;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the id tells
// which row it was.
void expect_replacements(const std::vector<replace_case> &cases) {
    for (const replace_case &c : cases)
        EXPECT_EQ(replace(c.subject, c.command), c.expected) << c.id << ": " << c.command;
}

// Used on both sides of the engine's limit: 32 references are accepted, 33 are refused with code
// -15.
std::string references(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += "$1";
    return s;
}

// Where the engine's rules are its own rather than Perl's.
TEST_F(Replace, EnginesOwnRules) {
    // In "x#b#y#" the x is skipped without a check and the second character becomes the delimiter,
    // giving pattern b and replacement y. The 33 groups in the last rows include the whole match
    // as group 0, so $32 is the last one with text and $33 is empty. With 80 characters the
    // 40-group pattern matches twice, and each match leaves one a.
    expect_replacements({
        {"group-beyond-the-pattern", "abc", "s/b/$9/", "ac"},
        {"group-beyond-any-match", "abc", "s/b/<$99>/", "a<>c"},
        {"number-too-large-for-an-int", "abc", "s/b/<$99999999999999999999>/", "a<>c"},
        {"dollar-at-the-end", "abc", "s/b/$/", "a$c"},
        {"dollar-before-a-letter", "abc", "s/b/$x/", "a$xc"},
        {"plus-without-groups-is-the-match", "abc", "s/b/<$+>/", "a<b>c"},
        {"trivial-copies-literally", "abc", "s/b/$1\\n/T", "a$1\\nc"},
        {"ungreedy", "aaa", "s/a+/X/U", "Xaa"},
        {"unknown-options-ignored", "abc", "s/b/x/qz", "axc"},
        {"any-delimiter-first-char-unread", "abc", "x#b#y#", "ayc"},
        {"backslash-delimiter", "abc", "s\\b\\y\\", "ayc"},
        {"empty-pattern", "abc", "s//x/", "xabc"},
        {"empty-pattern-global", "abc", "s//x/g", "xaxbxcx"},
        {"32-references", "abc", "s/(b)/" + references(32) + "/", "a" + std::string(32, 'b') + "c"},
        // 40 groups: PCRE reports that its vector is too small; the 33 groups it holds count.
        {"more-groups-than-a-match-reports", std::string(40, 'a'),
         "s/" + call_file::repeat("(a)", 40) + "/<$32|$33|$+>/", "<a||>"},
        {"more-groups-global", std::string(80, 'a'), "s/" + call_file::repeat("(a)", 40) + "/$1/g",
         "aa"},
    });
}

TEST_F(Replace, Refusals) {
    // The number in parentheses is the code: positive from PCRE's pattern compiler, negative from
    // the engine or from PCRE's matcher. An escaped delimiter does not count, so "s/b/x\\/" is one
    // short. The recursion row repeats a group over 200000 characters looking for a c that is not
    // there. In the backtracking row 30 a's can be split among the nested repeats in 2^29 ways,
    // and the b makes each of them fail.
    expect_replacements({
        {"two-delimiters", "abc", "s/b/c",
         "E_INVARG: Compile error:  Syntax error while parsing command (-11)"},
        {"four-delimiters", "abc", "s/a/b/c/d",
         "E_INVARG: Compile error:  Syntax error while parsing command (-11)"},
        {"too-short", "abc", "s/",
         "E_INVARG: Compile error:  Syntax error while parsing command (-11)"},
        {"escaped-last-delimiter", "abc", "s/b/x\\/",
         "E_INVARG: Compile error:  Syntax error while parsing command (-11)"},
        {"pattern-does-not-compile", "abc", "s/(/x/", "E_INVARG: Compile error:  missing ) (1)"},
        {"33-references", "abc", "s/(b)/" + references(33) + "/",
         "E_INVARG: Compile error:  More than 32 backreferences in the replacement (-15)"},
        {"deep-recursion", std::string(200000, 'a'), "s/(a|b)*c/x/",
         "E_INVARG: Exec error:  PCRE error: Recursion limit exceeded (-21)"},
        {"backtracking", std::string(30, 'a') + "b", "s/(a+)+$/x/",
         "E_INVARG: Exec error:  PCRE error: Match limit exceeded (-8)"},
    });
}

TEST_F(Replace, ResultsWithinTheStringLimit) {
    set_option("max_string_concat", int_var(1021));
    // The limit is inclusive: 1019 kept characters plus "bb" make 1021 and pass, plus "bbb" make
    // 1022 and do not. The other rows overflow by doubling 600 characters to 1200, and by 601
    // empty matches that add 601 dashes to 600 characters.
    expect_replacements({
        {"at-the-limit", std::string(1020, 'a'), "s/a/bb/", "bb" + std::string(1019, 'a')},
        {"past-the-limit", std::string(1020, 'a'), "s/a/bbb/", "aborts"},
        {"past-by-references", std::string(600, 'a'), "s/a+/$&$&/", "aborts"},
        {"past-by-many-matches", std::string(600, 'a'), "s/x*/-/g", "aborts"},
    });
    // Set only after the rows above, which expect an abort. With it on, the same 1022-character
    // result raises E_QUOTA instead.
    set_option("max_concat_catchable", int_var(1));
    EXPECT_EQ(replace(std::string(1020, 'a'), "s/a/bbb/"), "E_QUOTA: Resource limit exceeded");
}

// ---- the engine ----

struct engine_answer {
    // The number of replacements made, zero if nothing matched, or a negative code on failure.
    int rc;
    std::string result;
};

engine_answer execute(pcrs_job *job, std::string_view subject, size_t max_length = 1 << 20) {
    char *out = nullptr;
    size_t length = 0;
    int rc = pcrs_execute(job, subject.data(), subject.size(), &out, &length, max_length);
    // Built from the reported length, not up to a NUL, so NUL bytes in the result survive.
    // "(none)" stands for a null buffer and lets a test tell it from an empty result.
    engine_answer a{rc, out ? std::string(out, length) : "(none)"};
    if (out) {
        // The engine writes a terminating NUL just past the text and does not count it in the
        // length.
        EXPECT_EQ(out[length], '\0');
    }
    // The caller owns the buffer. When nothing was handed back out is still null, which free
    // accepts.
    free(out);
    return a;
}

TEST(Pcrs, WorksOnBytesWithTheirLength) {
    // Starts at 1 so that the check for 0 proves the compile call wrote it.
    int err = 1;
    pcrs_job *job = pcrs_compile_command("s/\\x00/-/g", &err);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(err, 0);
    engine_answer a = execute(job, "a\0b\0c"sv);
    EXPECT_EQ(a.rc, 2);
    EXPECT_EQ(a.result, "a-b-c");
    pcrs_free_job(job);

    // The parts are passed separately because a command could not hold this replacement: its final
    // backslash would escape the closing delimiter.
    job = pcrs_compile("b", "\\0$&\\", "", &err);
    a = execute(job, "abc");
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.result, "a\0bc"sv) << "a NUL byte is inserted; a final backslash is dropped";
    pcrs_free_job(job);
}

TEST(Pcrs, OptionsOfPcre) {
    struct option_case {
        const char *command;
        std::string_view subject, expected;
    };
    // Without m, ^ matches only at the start of the subject, so even g gives one replacement;
    // without s, the dot does not match a newline.
    const option_case cases[] = {
        {"s/^/>/g", "a\nb", ">a\nb"},
        {"s/^/>/gm", "a\nb", ">a\n>b"},
        {"s/a.b/X/", "a\nb", "a\nb"},
        {"s/a.b/X/s", "a\nb", "X"},
    };
    for (const option_case &c : cases) {
        int err = 0;
        pcrs_job *job = pcrs_compile_command(c.command, &err);
        EXPECT_EQ(execute(job, c.subject).result, c.expected) << c.command;
        pcrs_free_job(job);
    }
}

TEST(Pcrs, CompileCodes) {
    struct code_case {
        const char *command;
        bool job;
        int err;
    };
    // A bad reference is only a warning: the job exists and can run, yet err is not 0. Success
    // therefore has to be judged by the job pointer, not by err alone.
    const code_case cases[] = {
        {"s/b/x/", true, 0},
        {"s/b/$1/", true, PCRS_WARN_BADREF},
        {"s/(b)/$1$2/", true, PCRS_WARN_BADREF},
        {"s/(b)/$99/", true, PCRS_WARN_BADREF},
        {"s/b/x", false, PCRS_ERR_CMDSYNTAX},
        {"s/(b/x/", false, 2},
        {"s/b*+*/x/", false, 3},
    };
    for (const code_case &c : cases) {
        int err = 12345;
        const char *message = nullptr;
        pcrs_job *job = pcrs_compile_command(c.command, &err, &message);
        EXPECT_EQ(job != nullptr, c.job) << c.command;
        EXPECT_EQ(err, c.err) << c.command;
        // A message text comes only with PCRE's own compile errors, whose codes are positive. A
        // command syntax error has a negative code and leaves the pointer null.
        EXPECT_EQ(message != nullptr, !c.job && c.err >= 0) << c.command;
        // Also reached with a null job in the failing rows, so pcrs_free_job has to accept null.
        pcrs_free_job(job);
    }
}

TEST(Pcrs, ExecuteCodes) {
    EXPECT_EQ(execute(nullptr, "abc").rc, PCRS_ERR_BADJOB);
    int err = 0;
    pcrs_job *job = pcrs_compile(nullptr, nullptr, nullptr, &err);
    ASSERT_NE(job, nullptr) << "missing parts count as empty";
    EXPECT_EQ(execute(job, "abc").result, "abc");
    // The empty pattern matches once and inserts nothing, so the text is unchanged; the flag alone
    // shows that a match took place.
    EXPECT_NE(job->flags & PCRS_SUCCESS, 0);
    pcrs_free_job(job);

    job = pcrs_compile("z", "y", "g", &err);
    engine_answer none = execute(job, "abc");
    // No match is not an error: the count is 0, the subject is handed back as a copy and the
    // success flag stays clear.
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.result, "abc");
    EXPECT_EQ(job->flags & PCRS_SUCCESS, 0);
    pcrs_free_job(job);

    job = pcrs_compile("b", "xyz", "g", &err);
    // Two kept characters and two times "xyz" make 8 bytes, so the limit leaves out the
    // terminating NUL. The same job then runs again with 7, which shows that a job can be executed
    // more than once.
    EXPECT_EQ(execute(job, "abcb", 8).result, "axyzcxyz");
    engine_answer over = execute(job, "abcb", 7);
    EXPECT_EQ(over.rc, PCRS_ERR_TOO_BIG);
    EXPECT_EQ(over.result, "(none)") << "nothing is handed back";
    pcrs_free_job(job);
}

TEST(Pcrs, ErrorTexts) {
    struct text_case {
        int code;
        const char *text;
    };
    // PCRE's codes and the engine's own share one range of negative numbers, so -6 and -10 both
    // read "No memory". Zero and positive values count replacements and get the all-is-well text.
    const text_case cases[] = {
        {3, "Everything's just fine. Thanks for asking."},
        {0, "Everything's just fine. Thanks for asking."},
        {-1, "PCRE error: No match"},
        {-2, "NULL code or subject or ovector"},
        {-3, "Unrecognized option bit"},
        {-4, "Bad magic number in code"},
        {-5, "Bad node in pattern"},
        {-6, "No memory"},
        {-7, "PCRE error: No substring"},
        {-8, "PCRE error: Match limit exceeded"},
        {-9, "Unknown error"},
        {-10, "No memory"},
        {-11, "Syntax error while parsing command"},
        {-12, "PCRE error while studying the pattern"},
        {-13, "Bad job - NULL job, pattern or substitute"},
        {-14, "Backreference out of range"},
        {-15, "More than 32 backreferences in the replacement"},
        {-16, "Result too large"},
        {-21, "PCRE error: Recursion limit exceeded"},
        {-99, "Unknown error"},
    };
    for (const text_case &c : cases)
        EXPECT_STREQ(pcrs_strerror(c.code), c.text) << c.code;
}

} // namespace
