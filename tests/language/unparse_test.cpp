// The unparser: layouts and indentation, the $name forms, bare and parenthesized member names,
// the parentheses of both modes, the forms that must read back the same (markers and negative
// literals as bases, float digits), and deep trees printed without recursion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "language/source_text.h"
#include "language/tree_build.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/streams.h"
#include "support/small_stack.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// The text of source compiled and unparsed; "" (and a failure) when it does not compile.
std::string printed(const std::string &source, bool fully = false, bool indent = false) {
    std::vector<std::string> errors;
    Program *p = compile_source(source, &errors);
    EXPECT_NE(p, nullptr) << source << (errors.empty() ? "" : ": " + errors[0]);
    if (!p) return "";
    std::string text = unparse_text(p, fully, indent);
    free_program(p);
    return text;
}

// The text of one statement, without its newline.
std::string one_line(const std::string &source, bool fully = false) {
    std::string text = printed(source, fully);
    if (!text.empty()) text.pop_back();
    return text;
}

// ---- layout ----------------------------------------------------------------------------------

struct layout_case {
    const char *id;
    const char *source;
    const char *indented; // the lines with indentation; without, each line loses its blanks
};

std::string without_indentation(const std::string &text) {
    std::string flat;
    bool line_start = true;
    for (char ch : text) {
        if (line_start && ch == ' ') continue;
        line_start = ch == '\n';
        flat += ch;
    }
    return flat;
}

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
    unparse_to_file(f, p, 0, 1, -1);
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
        {"({a} = l) + 1", "({a} = l) + 1", "({a} = l) + 1"},
        {"~(a |. b)", "~(a |. b)", "~(a |. b)"},
        {"-5 + -1.5 ^ -2", "-5 + -1.5 ^ -2", "-5 + (-1.5 ^ -2)"},
        {"m[^ + $ * 2..$ ^ ^]", "m[^ + $ * 2..$ ^ ^]", "m[^ + ($ * 2)..$ ^ ^]"},
    };
    for (const paren_case &c : cases) {
        std::string source = std::string("return ") + c.source + ";";
        EXPECT_EQ(one_line(source), std::string("return ") + c.plain + ";") << c.source;
        EXPECT_EQ(one_line(source, true), std::string("return ") + c.fully + ";") << c.source;
    }
}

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
        EXPECT_EQ(one_line(c.source, true), c.text) << c.id;
    }
}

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

TEST(Unparse, ToliteralKeepsFifteenDigits) {
    Stream *s = new_stream(50);
    unparse_value(s, float_var(3.141592653589793));
    EXPECT_STREQ(stream_contents(s), "3.14159265358979");
    free_stream(s);
}

// ---- deep trees ------------------------------------------------------------------------------

using namespace tree;

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST(Unparse, LongChainWithoutRecursion) {
    run_on_small_stack([] {
        constexpr size_t pluses = overflowing_depth - 1;
        Expr *chain = num(1);
        for (size_t i = 0; i < pluses; i++)
            chain = bin(EK_ADD, chain, num(1));
        Program *p = compile(ret(chain));
        for (bool fully : {false, true}) {
            std::vector<std::string> lines = unparse_lines(p, fully, false);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].size(), 7 + pluses * 4 + 1 + 1 + (fully ? 2 * (pluses - 1) : 0));
            EXPECT_EQ(count_of(lines[0], "+"), pluses);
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
        for (int i = 0; i < overflowing_depth; i++)
            nested = un(EK_NOT, bin(EK_SUB, var(Y), nested));
        Stmt *body = set(X, nested);
        for (size_t i = 0; i < loops; i++)
            body = while_stmt(-1, var(Y), if_stmt(var(Z), body));
        Program *p = compile(body);
        std::vector<std::string> lines = unparse_lines(p, false, true);
        ASSERT_EQ(lines.size(), 4 * loops + 1);
        const std::string &innermost = lines[2 * loops];
        EXPECT_EQ(innermost,
                  std::string(4 * loops, ' ') + "x = " + innermost.substr(4 * loops + 4));
        EXPECT_EQ(count_of(innermost, "!(y - "), static_cast<size_t>(overflowing_depth));
        EXPECT_EQ(lines.back(), "endwhile");
        free_program(p);
    });
}

} // namespace
