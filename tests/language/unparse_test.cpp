// The unparser: layouts and indentation, the $name forms, bare and parenthesized member names,
// the parentheses of both modes, the forms that must read back the same (markers and negative
// literals as bases, float digits), and deep trees printed without recursion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "language/corpus.h"
#include "language/random_programs.h"
#include "language/source_text.h"
#include "language/tree_build.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/streams.h"
#include "support/small_stack.h"

namespace {

// The initializer runs before main, so the environment is in place when the tests start. The
// framework owns the object and deletes it; the pointer exists to give the call a declaration to
// run from.
const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// The text of source compiled and unparsed; "" (and a failure) when it does not compile.
std::string printed(const std::string &source, bool fully = false, bool indent = false) {
    std::vector<std::string> errors;
    Program *p = compile_source(source, &errors);
    EXPECT_NE(p, nullptr) << source << (errors.empty() ? "" : ": " + errors[0]);
    // EXPECT_NE does not leave the function, so a null program has to be stopped here before it
    // reaches the unparser.
    if (!p) return "";
    std::string text = unparse_text(p, fully, indent);
    free_program(p);
    return text;
}

// The text of one statement, without its newline.
std::string one_line(const std::string &source, bool fully = false) {
    std::string text = printed(source, fully);
    // The text is empty when the source did not compile or printed no lines, and pop_back on an
    // empty string is undefined. Just the last newline goes; those between lines stay.
    if (!text.empty()) text.pop_back();
    return text;
}

// ---- layout ----------------------------------------------------------------------------------

struct layout_case {
    const char *id;
    const char *source;
    const char *indented; // the lines with indentation; without, each line loses its blanks
};

// Drops the blanks at the start of each line and keeps those within it, so "    x = 1;" becomes "x
// = 1;". One expected text can then serve both layouts.
std::string without_indentation(const std::string &text) {
    std::string flat;
    bool line_start = true;
    for (char ch : text) {
        // Skipping leaves line_start set, so a whole run of leading blanks goes and not just the
        // first.
        if (line_start && ch == ' ') continue;
        line_start = ch == '\n';
        flat += ch;
    }
    return flat;
}

// The sources are written on one line, so the line breaks and indentation checked here come from
// the unparser. Two cases drop something: a lone ";" prints no line, and an else with an empty
// body disappears, while an empty elseif keeps its line because its condition is still evaluated.
TEST(Unparse, LayoutsAndIndentation) {
    const layout_case cases[] = {
        {"empty program", "", ""},
        {"simple statements", "x = 1; return; return x; ;",
         "x = 1;\n"
         "return;\n"
         "return x;\n"},
        {"if, elseif and else", "if (a) x = 1; elseif (b) elseif (c) y = 2; else z = 3; endif",
         "if (a)\n"
         "  x = 1;\n"
         "elseif (b)\n"
         "elseif (c)\n"
         "  y = 2;\n"
         "else\n"
         "  z = 3;\n"
         "endif\n"},
        {"an empty else part is not printed", "if (a) else endif", "if (a)\nendif\n"},
        {"loops",
         "for x in (l) for k, v in (m) endfor endfor for i in [1..$n] endfor "
         "while (c) break; endwhile while loop (c) continue loop; break loop; endwhile",
         "for x in (l)\n"
         "  for k, v in (m)\n"
         "  endfor\n"
         "endfor\n"
         "for i in [1..$n]\n"
         "endfor\n"
         "while (c)\n"
         "  break;\n"
         "endwhile\n"
         "while loop (c)\n"
         "  continue loop;\n"
         "  break loop;\n"
         "endwhile\n"},
        {"forks", "fork (0) x = 1; fork t (5) endfork endfork",
         "fork (0)\n"
         "  x = 1;\n"
         "  fork t (5)\n"
         "  endfork\n"
         "endfork\n"},
        {"try statements",
         "try x = 1; except (E_PERM, @codes) except e (ANY) y = e; endtry "
         "try finally z = 1; endtry",
         "try\n"
         "  x = 1;\n"
         "except (E_PERM, @codes)\n"
         "except e (ANY)\n"
         "  y = e;\n"
         "endtry\n"
         "try\n"
         "finally\n"
         "  z = 1;\n"
         "endtry\n"},
        {"four blanks inside an if inside a while", "while (1) if (a) x = 1; endif endwhile",
         "while (1)\n"
         "  if (a)\n"
         "    x = 1;\n"
         "  endif\n"
         "endwhile\n"},
    };
    for (const layout_case &c : cases) {
        EXPECT_EQ(printed(c.source, false, true), c.indented) << c.id;
        EXPECT_EQ(printed(c.source, false, false), without_indentation(c.indented)) << c.id;
    }
}

// Vector 0 is the first fork's body. It prints without the fork and endfork lines around it and
// starts at the left margin, not at the indentation it has inside the whole program.
TEST(Unparse, ForkVectorAlone) {
    Program *p = compile_source("x = 1; fork (0) y = 2; if (y) z = 3; endif endfork");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(unparse_text(p, false, true, 0), "y = 2;\nif (y)\n  z = 3;\nendif\n");
    free_program(p);
}

TEST(Unparse, ToFile) {
    Program *p = compile_source("if (a) return 1; endif");
    ASSERT_NE(p, nullptr);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The arguments after the program are in the same order as for unparse_text: no extra
    // parentheses, indentation on, and -1 for the main vector.
    unparse_to_file(f, p, 0, 1, -1);
    // A stream that was written to must be repositioned before it is read; this also takes the
    // reading back to the start.
    rewind(f);
    char buffer[100] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buffer, n), "if (a)\n  return 1;\nendif\n");
    free_program(p);
}

// ---- names after "." and ":" -----------------------------------------------------------------

struct text_case {
    const char *id;
    const char *source;
    const char *text;
};

// A constant name prints bare only when it is an identifier and no keyword or error name in any
// case; otherwise it stays a quoted string in parentheses. On #0 a bare name takes the $ form. The
// integer 5 needs a blank before the dot, because "5." would begin a float, and -5 needs
// parentheses, while the sign in #-1 belongs to the object number.
TEST(Unparse, SystemObjectAndMemberNames) {
    const text_case cases[] = {
        {"system property", "return #0.foo;", "return $foo;"},
        {"system verb", "return #0:bar(1);", "return $bar(1);"},
        {"dollar forms as written", "return $foo + $bar();", "return $foo + $bar();"},
        {"keyword name on #0", "return #0.(\"if\");", "return #0.(\"if\");"},
        {"computed name on #0", "return #0.(x);", "return #0.(x);"},
        {"another object", "return #1.foo;", "return #1.foo;"},
        {"negative object", "return #-1:foo();", "return #-1:foo();"},
        {"dollar property as an object", "return $foo.bar:baz();", "return $foo.bar:baz();"},
        {"keyword property", "return x.(\"if\");", "return x.(\"if\");"},
        {"keyword of another case", "return x.(\"EndWhile\");", "return x.(\"EndWhile\");"},
        {"error name", "return x.(\"e_perm\");", "return x.(\"e_perm\");"},
        {"ANY", "return x.(\"any\");", "return x.(\"any\");"},
        {"break", "return x:(\"break\")();", "return x:(\"break\")();"},
        {"not an identifier", "return x.(\"1a\") + x.(\"a b\");",
         "return x.(\"1a\") + x.(\"a b\");"},
        {"colon name", "return x.:foo;", "return x.(\":foo\");"},
        {"string that is an identifier", "return x.(\"_a1\");", "return x._a1;"},
        {"integer name", "return x.(5);", "return x.(5);"},
        {"computed verb", "return o:(v)(1, @a);", "return o:(v)(1, @a);"},
        {"integer object", "return 5 .foo;", "return 5 .foo;"},
        {"integer object of a verb", "return 5:foo();", "return 5:foo();"},
        {"float object", "return 1.5.foo;", "return 1.5.foo;"},
        {"negative integer object", "return (-5).foo;", "return (-5).foo;"},
    };
    for (const text_case &c : cases)
        EXPECT_EQ(one_line(c.source), c.text) << c.id;
}

// Reserved words are refused in any case and only as whole words: "IF" and "e_float" fail, "ifx"
// passes. Letters outside ASCII fail too.
TEST(Unparse, OkIdentifier) {
    const struct {
        const char *text;
        int ok;
    } cases[] = {
        {"foo", 1}, {"_", 1},      {"a_1", 1},     {"Foo9", 1},     {"", 0},        {"1a", 0},
        {"a-b", 0}, {"a b", 0},    {"if", 0},      {"IF", 0},       {"endfork", 0}, {"ANY", 0},
        {"try", 0}, {"E_PERM", 0}, {"e_float", 0}, {"E_INTRPT", 0}, {"ifx", 1},     {"\xc3\xa9", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ok_identifier(c.text), c.ok) << c.text;
}

// ---- parentheses -----------------------------------------------------------------------------

struct paren_case {
    const char *source; // an expression
    const char *plain;
    const char *fully;
};

// The rows pin down how operators group. ^ groups to the right, so a ^ (b ^ c) prints bare and (a
// ^ b) ^ c does not. && and || share one level and group to the left, so a && b || c prints bare
// while a || (b && c) keeps its parentheses. Unary minus binds tighter than ^, so (-a) ^ b prints
// as -a ^ b.
TEST(Unparse, ParenthesesInBothModes) {
    const paren_case cases[] = {
        {"a - (b - c)", "a - (b - c)", "a - (b - c)"},
        {"(a - b) - c", "a - b - c", "(a - b) - c"},
        {"a ^ (b ^ c)", "a ^ b ^ c", "a ^ (b ^ c)"},
        {"(a ^ b) ^ c", "(a ^ b) ^ c", "(a ^ b) ^ c"},
        {"(-a) ^ b", "-a ^ b", "(-a) ^ b"},
        {"-(a ^ b)", "-(a ^ b)", "-(a ^ b)"},
        {"a ^ -b", "a ^ -b", "a ^ (-b)"},
        {"a + b * c", "a + b * c", "a + (b * c)"},
        {"(a + b) * c", "(a + b) * c", "(a + b) * c"},
        {"-a", "-a", "-a"},
        {"-(-a)", "--a", "-(-a)"},
        {"!(a && b)", "!(a && b)", "!(a && b)"},
        {"!a && b", "!a && b", "(!a) && b"},
        {"a && b || c", "a && b || c", "(a && b) || c"},
        {"a || (b && c)", "a || (b && c)", "a || (b && c)"},
        {"a == b != c", "a == b != c", "(a == b) != c"},
        {"a < (b in c)", "a < (b in c)", "a < (b in c)"},
        {"a |. b &. c", "a |. b &. c", "(a |. b) &. c"},
        {"a << b + c", "a << b + c", "a << (b + c)"},
        {"(a << b) + c", "(a << b) + c", "(a << b) + c"},
        {"[1 -> 2] in l", "([1 -> 2]) in l", "([1 -> 2]) in l"},
        {"l in [1 -> 2]", "l in ([1 -> 2])", "l in ([1 -> 2])"},
        {"[] + {}", "([]) + {}", "([]) + {}"},
        {"a ? b | (c ? d | e)", "a ? b | (c ? d | e)", "a ? b | (c ? d | e)"},
        {"(a ? b | c) ? d | e", "(a ? b | c) ? d | e", "(a ? b | c) ? d | e"},
        {"a ? (b ? c | d) | e", "a ? b ? c | d | e", "a ? b ? c | d | e"},
        {"a == b ? c + 1 | d + 1", "a == b ? c + 1 | d + 1", "(a == b) ? c + 1 | (d + 1)"},
        {"(x = 1) ? y = 2 | (z = 3)", "(x = 1) ? y = 2 | (z = 3)", "(x = 1) ? y = 2 | (z = 3)"},
        {"(x = 1) + 2", "(x = 1) + 2", "(x = 1) + 2"},
        {"x = y = a + b", "x = y = a + b", "x = y = a + b"},
        {"(a + b).p", "(a + b).p", "(a + b).p"},
        {"(a + b)[1]", "(a + b)[1]", "(a + b)[1]"},
        {"(a ? b | c):v()", "(a ? b | c):v()", "(a ? b | c):v()"},
        {"(-a)[1..2]", "(-a)[1..2]", "(-a)[1..2]"},
        {"-a[1]", "-a[1]", "-a[1]"},
        {"a[b + c][d]", "a[b + c][d]", "a[b + c][d]"},
        {"x.p.q:v()[1]", "x.p.q:v()[1]", "x.p.q:v()[1]"},
        {"{a + b, @c}", "{a + b, @c}", "{a + b, @c}"},
        {"tostr(a + b, @c)", "tostr(a + b, @c)", "tostr(a + b, @c)"},
        {"`a + b ! ANY'", "`a + b ! ANY'", "`a + b ! ANY'"},
        {"`x ! E_PERM, @e => a + b' + 1", "`x ! E_PERM, @e => a + b' + 1",
         "`x ! E_PERM, @e => a + b' + 1"},
        {"[a + 1 -> b ? c | d]", "[a + 1 -> b ? c | d]", "[a + 1 -> b ? c | d]"},
        {"{a, ?b = c + 1, @d} = l", "{a, ?b = c + 1, @d} = l", "{a, ?b = c + 1, @d} = l"},
        {"{?a = 1, b, ?c = a + 2, ?d = c, @e} = l", "{?a = 1, b, ?c = a + 2, ?d = c, @e} = l",
         "{?a = 1, b, ?c = a + 2, ?d = c, @e} = l"},
        {"({a} = l) + 1", "({a} = l) + 1", "({a} = l) + 1"},
        {"~(a |. b)", "~(a |. b)", "~(a |. b)"},
        {"-5 + -1.5 ^ -2", "-5 + -1.5 ^ -2", "-5 + (-1.5 ^ -2)"},
        {"m[^ + $ * 2..$ ^ ^]", "m[^ + $ * 2..$ ^ ^]", "m[^ + ($ * 2)..$ ^ ^]"},
    };
    for (const paren_case &c : cases) {
        std::string source = std::string("return ") + c.source + ";";
        EXPECT_EQ(one_line(source), std::string("return ") + c.plain + ";") << c.source;
        // Both modes start from the same compiled program, which holds no record of the
        // parentheses typed: (a - b) - c loses them in plain mode and has them put back here.
        EXPECT_EQ(one_line(source, true), std::string("return ") + c.fully + ";") << c.source;
    }
}

// The outermost expression of a statement has nothing around it to be confused with, so even full
// mode leaves it bare; in x = a + (b * c) just the inner product gets parentheses.
TEST(Unparse, StatementExpressionsGetNoParentheses) {
    EXPECT_EQ(printed("x = a + b * c; if (a + b) elseif (a || b) endif", true),
              "x = a + (b * c);\nif (a + b)\nelseif (a || b)\nendif\n");
    EXPECT_EQ(printed("for x in (a + b) endfor for i in [a + 1..-b] endfor "
                      "while (a == b) endwhile fork (a * 2) endfork return a - b;",
                      true),
              "for x in (a + b)\nendfor\nfor i in [a + 1..-b]\nendfor\nwhile (a == b)\n"
              "endwhile\nfork (a * 2)\nendfork\nreturn a - b;\n");
}

// ---- forms that must read back the same ------------------------------------------------------

TEST(Unparse, MarkersAndNegativeLiteralsAsBases) {
    const text_case cases[] = {
        {"first marker with a property", "return m[(^).name];", "return m[(^).name];"},
        {"last marker with a property", "return m[($).name];", "return m[($).name];"},
        {"first marker with a verb", "return m[(^):v()];", "return m[(^):v()];"},
        {"last marker indexed", "return m[($)[1]];", "return m[($)[1]];"},
        {"plain markers", "return m[^..$];", "return m[^..$];"},
        {"negative integer indexed", "return (-5)[1];", "return (-5)[1];"},
        {"negative float property", "return (-1.5).x;", "return (-1.5).x;"},
        {"negative zero", "return (-0.0):v();", "return (-0.0):v();"},
        {"most negative integer", "return (-9223372036854775808)[1..2];",
         "return (-9223372036854775808)[1..2];"},
        {"negation of an index", "return -5[1];", "return -5[1];"},
    };
    for (const text_case &c : cases) {
        EXPECT_EQ(one_line(c.source), c.text) << c.id;
        // These parentheses are part of the meaning, so full mode must print the same text as
        // plain mode.
        EXPECT_EQ(one_line(c.source, true), c.text) << c.id;
    }
}

// A float prints with as many digits as it takes to read back the same double. Fifteen do for 0.1,
// but 0.30000000000000004 cut to fifteen would read back as 0.3, a different double. An integral
// value keeps its ".0", since 2 would read back as an integer.
TEST(Unparse, FloatDigits) {
    const text_case cases[] = {
        {"fifteen digits read back", "return 0.1;", "return 0.1;"},
        {"pi keeps every digit", "return 3.141592653589793;", "return 3.141592653589793;"},
        {"seventeen digits", "return 0.30000000000000004;", "return 0.30000000000000004;"},
        {"sixteen digits", "return 1.000000000000001;", "return 1.000000000000001;"},
        {"integral", "return 2.0;", "return 2.0;"},
        {"exponent", "return 1e20;", "return 1e+20;"},
        {"small", "return 1.5e-7;", "return 1.5e-07;"},
        {"negative zero", "return -0.0;", "return -0.0;"},
        {"largest double", "return 1.7976931348623157e308;", "return 1.7976931348623157e+308;"},
        {"float before a range", "return l[1.5..2.0];", "return l[1.5..2.0];"},
    };
    for (const text_case &c : cases)
        EXPECT_EQ(one_line(c.source), c.text) << c.id;
}

// unparse_value, called directly on a value, stops at fifteen digits: the final 3 of
// 3.141592653589793 is dropped, although the same number inside a program's text keeps it in
// FloatDigits.
TEST(Unparse, ToliteralKeepsFifteenDigits) {
    Stream *s = new_stream(50);
    unparse_value(s, float_var(3.141592653589793));
    EXPECT_STREQ(stream_contents(s), "3.14159265358979");
    free_stream(s);
}

// A string literal as it reads in source: in double quotes, a backslash before each double
// quote and backslash.
std::string quoted(const std::string &text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Strings of every length to past those checked a word at a time, of bytes near the ones the
// quoting looks for (a bit away, or with the top bit set), plain or with a double quote, a
// backslash or a line feed at each place: the literal reads as written, and a line feed is
// told of.
TEST(Unparse, StringLiteralsOfEveryShortLengthWithAByteToEscapeAtEachPlace) {
    using namespace tree;
    const std::string near = "!#[]\x0b\x09\x8a\xa2\xdc\x01\xffz";
    for (size_t length = 0; length <= 20; length++) {
        std::string plain;
        // The bytes repeat from the start once length passes the size of the set.
        for (size_t i = 0; i < length; i++) plain += near[i % near.size()];
        // One plain text and three more for each place, so length 20 gives 1 + 3 * 20 = 61 texts
        // and length 0 just the empty one.
        std::vector<std::string> texts = {plain};
        for (size_t at = 0; at < length; at++)
            for (char special : {'"', '\\', '\n'}) {
                texts.push_back(plain);
                // The byte is replaced and not inserted, so the text keeps its length and the
                // special byte falls exactly at this place.
                texts.back()[at] = special;
            }
        for (const std::string &text : texts) {
            // Built as a tree because compile_source splits its text at line feeds, so a literal
            // holding one could not pass through it whole.
            Program *p = compile(seq({set(X, str(text.c_str())), ret()}));
            std::string whole;
            bool line_feed = text.find('\n') != std::string::npos;
            // A line feed makes the call return false, yet the text must still be complete: the
            // comparison below holds in both cases.
            EXPECT_EQ(unparse_program_text(p, whole, 1, 0, -1), !line_feed) << quoted(text);
            EXPECT_EQ(whole, "x = " + quoted(text) + ";\nreturn;\n");
            free_program(p);
        }
    }
}

// ---- deep trees ------------------------------------------------------------------------------

using namespace tree;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Runs on a small stack with a tree of overflowing_depth literals, so a step that recursed once
// for each level would run out of stack. That covers building, compiling, unparsing and freeing,
// which are all inside the lambda. An assertion that fails in there leaves just the lambda.
TEST(Unparse, LongChainWithoutRecursion) {
    run_on_small_stack([] {
        constexpr size_t pluses = overflowing_depth - 1;
        Expr *chain = num(1);
        // Each step makes the chain so far the left operand, giving ((1 + 1) + 1) + 1, the shape
        // that reads back without parentheses.
        for (size_t i = 0; i < pluses; i++)
            chain = bin(EK_ADD, chain, num(1));
        Program *p = compile(ret(chain));
        for (bool fully : {false, true}) {
            std::vector<std::string> lines = unparse_lines(p, fully, false);
            ASSERT_EQ(lines.size(), 1u);
            // "return " is 7 characters, the first 1 is one, each " + 1" is four and the semicolon
            // is one. Full mode adds a pair of parentheses for each addition but the outermost.
            // Three pluses give "return ((1 + 1) + 1) + 1;", which is 7 + 12 + 1 + 1 + 4 = 25.
            EXPECT_EQ(lines[0].size(), 7 + pluses * 4 + 1 + 1 + (fully ? 2 * (pluses - 1) : 0));
            EXPECT_EQ(count_of(lines[0], "+"), pluses);
            // Thirteen characters are "return " and the next six: six opening parentheses in full
            // mode, the start of the sum in plain mode.
            EXPECT_EQ(lines[0].substr(0, 13), fully ? "return ((((((" : "return 1 + 1 ");
            EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " + 1;");
        }
        free_program(p);
    });
}

// Each loop holds an if: two statement levels, two blanks of indentation each.
TEST(Unparse, DeepNestingWithoutRecursion) {
    run_on_small_stack([] {
        constexpr size_t loops = overflowing_depth / 2;
        Expr *nested = var(Y);
        // Each step wraps the expression as !(y - ...), so a unary and a binary operator alternate
        // and the depth grows on the right side, unlike the chain above.
        for (int i = 0; i < overflowing_depth; i++)
            nested = un(EK_NOT, bin(EK_SUB, var(Y), nested));
        Stmt *body = set(X, nested);
        // The assignment is wrapped from the inside out, one if and one unnamed while a step.
        for (size_t i = 0; i < loops; i++)
            body = while_stmt(-1, var(Y), if_stmt(var(Z), body));
        Program *p = compile(body);
        std::vector<std::string> lines = unparse_lines(p, false, true);
        // A loop with its if takes four lines: while, if, endif and endwhile. The assignment adds
        // one, so two loops make nine lines.
        ASSERT_EQ(lines.size(), 4 * loops + 1);
        // Two opening lines for each loop stand before the assignment, which puts it in the
        // middle: index 4 of nine lines for two loops.
        const std::string &innermost = lines[2 * loops];
        // Checks the start of the line only: 4 * loops blanks, then "x = ". The rest is taken from
        // the line itself, and the count below covers it.
        EXPECT_EQ(innermost,
                  std::string(4 * loops, ' ') + "x = " + innermost.substr(4 * loops + 4));
        EXPECT_EQ(count_of(innermost, "!(y - "), static_cast<size_t>(overflowing_depth));
        EXPECT_EQ(lines.back(), "endwhile");
        free_program(p);
    });
}

// ---- unchanged text --------------------------------------------------------------------------

// The text of a program's every vector in all four modes, folded into one FNV-1a digest; the
// digests below were taken from the unparser before its printing was reworked for speed, so
// that a change of one byte in any program's text shows here. The whole text, as the dump
// takes it, is the lines joined.
uint64_t text_digest(Program *p) {
    // The standard FNV-1a starting value. A program without text folds in no bytes and keeps it,
    // which is why the corpus entry "empty" has this number as its digest.
    uint64_t h = 14695981039346656037u;
    // Vector -1 is the main one, then come the forks from 0. The cast matters: compared with an
    // unsigned count, -1 would turn into the largest value and the loop would not run at all.
    for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++)
        for (int mode = 0; mode < 4; mode++) {
            // Text is put in first to show that unparse_program_text appends and does not
            // overwrite; substr(4) leaves these four characters out of the digest.
            std::string whole = "kept";
            EXPECT_TRUE(unparse_program_text(p, whole, mode & 1, mode & 2, vector));
            EXPECT_EQ(whole, "kept" + unparse_text(p, mode & 1, mode & 2, vector));
            for (char c : whole.substr(4))
                h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
        }
    return h;
}

// A string literal may hold a line feed, which would end the line early in the whole text:
// the caller is told, to take the lines one by one instead.
TEST(UnchangedText, TheWholeTextTellsOfALineFeedInsideALine) {
    for (bool feed : {false, true}) {
        Program *p = compile(seq({set(X, str(feed ? "a\nb" : "a b")), ret()}));
        std::string whole;
        EXPECT_EQ(unparse_program_text(p, whole, 1, 0, -1), !feed);
        // The text is written out in full even when the call returns false, so both rounds compare
        // it.
        EXPECT_EQ(whole, unparse_text(p, true, false));
        free_program(p);
    }
}

// A room that holds little more than was asked for and moves on every grow, its old block
// freed: the text written into it is the text of the string form.
class moving_room : public text_room {
  public:
    // Starts with no block and both pointers null, which move_to handles as nothing used.
    explicit moving_room(const std::string &start) : text_room{nullptr, nullptr, grow_a_little} {
        move_to(start.size());
        std::memcpy(data_.get(), start.data(), start.size());
        // The room starts full, so the first character written after the starting text already has
        // to call grow.
        at = limit;
    }
    // Ends at the write position and not at limit, because the spare bytes after it were never
    // written.
    std::string text() const { return std::string(data_.get(), at); }

  private:
    std::unique_ptr<char[]> data_;

    // Moves the contents to a new block of size bytes, which must be at least the number in use.
    void move_to(size_t size) {
        // The position is kept as an offset, and must be worked out before data_ changes, since at
        // points into the old block.
        auto used = static_cast<size_t>(at - data_.get());
        std::unique_ptr<char[]> moved(new char[size]);
        if (used > 0) std::memcpy(moved.get(), data_.get(), used);
        // The old block is freed here, so a writer that kept a pointer into it across a grow would
        // write to freed memory; it has to take at and limit from the room again.
        data_ = std::move(moved);
        at = data_.get() + used;
        limit = data_.get() + size;
    }
    // Static, because the room calls it through a plain function pointer. The cast down is valid
    // because only moving_room's constructor passes this function.
    static void grow_a_little(text_room &room, size_t n) {
        auto &self = static_cast<moving_room &>(room);
        auto used = static_cast<size_t>(self.at - self.data_.get());
        // Leaves room for the n bytes asked for and an eighth of the used size: 80 used and 5
        // asked for give 95, and with fewer than 8 used nothing is spare. Little room means many
        // grows, and so many moves.
        self.move_to(used + n + used / 8);
    }
};

TEST(UnchangedText, ARoomThatMovesOnEveryGrow) {
    for (const corpus_entry &entry : round_trip_corpus()) {
        Program *p = compile_source(entry.source);
        ASSERT_NE(p, nullptr) << entry.id;
        for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++)
            for (int mode = 0; mode < 4; mode++) {
                // A fresh, full room for each vector and mode, so each text has to grow it from
                // the start.
                moving_room room("kept");
                EXPECT_TRUE(unparse_program_text(p, room, mode & 1, mode & 2, vector));
                EXPECT_EQ(room.text(), "kept" + unparse_text(p, mode & 1, mode & 2, vector))
                    << entry.id << ", mode " << mode << ", vector " << vector;
            }
        free_program(p);
    }
}

struct digest_case {
    const char *id;
    uint64_t digest;
};

// The rows stand in the order of round_trip_corpus(). A new corpus entry needs its row at the same
// position, and an intended change of the printed text needs new digests here.
TEST(UnchangedText, Corpus) {
    const digest_case expected[] = {
        {"empty", 14695981039346656037u},
        {"every statement", 4403465913758512517u},
        {"every expression", 3190276011831268169u},
        {"every operator", 204458408721203085u},
        {"assignments", 995025802377848425u},
        {"the repaired forms", 819540729212612917u},
        {"markers deep in brackets", 4304964953177120629u},
        {"strings", 15489753405627515037u},
        {"objects and errors", 3646029729253722609u},
        {"catch expressions", 3989060111543082253u},
        {"conditionals", 6288471116252009765u},
        {"builtins and verbs", 2073231351404083581u},
        {"named loops and exits", 11877512267796297317u},
        {"nested forks", 2538227891198715825u},
        {"try inside loops and forks", 14796991981051293281u},
        {"keyword-like names", 12516638858547699661u},
        {"built-in variable names", 4331168649122426617u},
        {"case of names", 14811456366150259749u},
        {"255 scatter targets with a rest", 327283696650619941u},
        {"254 scatter targets", 2803115802614035045u},
        {"255 except clauses", 14355255250093312229u},
        {"600 literals", 10066289258962867169u},
        {"300 variables", 3104916086407677845u},
        {"deep stack", 14062205817688313373u},
        {"long vector", 17181973399056906997u},
    };
    std::vector<corpus_entry> corpus = round_trip_corpus();
    // An assertion, because the loop indexes both lists with one counter.
    ASSERT_EQ(corpus.size(), std::size(expected));
    for (size_t i = 0; i < corpus.size(); i++) {
        Program *p = compile_source(corpus[i].source);
        ASSERT_NE(p, nullptr) << corpus[i].id;
        // Comparing with a std::string compares the text of the ids. A mismatch here means the
        // lists are out of step, and the digest failure after it says nothing about the unparser.
        EXPECT_EQ(corpus[i].id, std::string(expected[i].id));
        EXPECT_EQ(text_digest(p), expected[i].digest) << corpus[i].id;
        free_program(p);
    }
}

// Random programs in groups of 100 seeds, of both the valid forms and the refused ones (those
// that compile: keywords as quoted names, operands as targets), one digest a group.
struct random_group {
    uint32_t first_seed;
    bool refused;
    uint64_t digest;
};

class UnchangedRandomText : public ::testing::TestWithParam<random_group> {};

TEST_P(UnchangedRandomText, Group) {
    const random_group g = GetParam();
    program_forms forms;
    forms.refused = g.refused;
    // Order counts in this combination: digests a and then b give a * 31 + b, wrapping at 64 bits.
    // A group where nothing compiled would give 0.
    uint64_t h = 0;
    for (uint32_t seed = g.first_seed; seed < g.first_seed + 100; seed++) {
        std::vector<std::string> errors;
        Program *p = compile_source(random_program(seed, forms), &errors);
        // A source that does not compile is left out without a failure, as is expected among the
        // refused forms. The digest therefore also depends on which seeds compile, so a change in
        // the parser or in random_program can alter it while the unparser stays the same.
        if (!p) continue;
        h = h * 31 + text_digest(p);
        free_program(p);
    }
    // A failure tells the group and not the program; to find it, compare text_digest seed by seed
    // over the hundred seeds.
    EXPECT_EQ(h, g.digest) << "seeds from " << g.first_seed;
}

// The first seeds lie 100 apart, the size of a group, so no seed is used twice. The framework
// numbers the groups by position from 0, so a group put in the middle renames the tests after it.
INSTANTIATE_TEST_SUITE_P(Seeds, UnchangedRandomText, ::testing::Values(
    random_group{7000, false, 14248542777620897116u},
    random_group{7100, false, 2532865779903423408u},
    random_group{7200, false, 14813471276127014816u},
    random_group{7300, false, 14234095920927525372u},
    random_group{7400, false, 7351690913870542928u},
    random_group{7500, false, 7986497188766453764u},
    random_group{7600, false, 14645686287468522780u},
    random_group{7700, false, 3505640268442372744u},
    random_group{9000, true, 3224767574453291668u},
    random_group{9100, true, 2855736430931739020u},
    random_group{9200, true, 10167111491521197032u},
    random_group{9300, true, 14469007066439071649u}));

} // namespace
