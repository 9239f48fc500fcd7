// Compiling source: the parser's messages, precedence and associativity as seen in the code
// produced, variable slots, renaming at older versions, exact bytecode, built-in calls, the
// nesting limit, a bounded run of random programs, and digests of every output of a compile.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "interpreter/execute.h"
#include "language/bytecode_check.h"
#include "language/corpus.h"
#include "language/decompile.h"
#include "language/parser.h"
#include "language/program.h"
#include "language/random_programs.h"
#include "language/sym_table.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "language/source_text.h"

namespace {

// The registry's stand-in for these tests: a few built-ins at their registered numbers.
unsigned test_builtin_number(const char *name) {
    struct builtin_entry {
        const char *name;
        unsigned number;
    };
    static constexpr builtin_entry entries[] = {
        {"call_function", 6}, {"length", 26}, {"notify", 141}};
    for (const builtin_entry &e : entries)
        if (ascii_strcasecmp(e.name, name) == 0) return e.number;
    // The largest unsigned value means that there is no such built-in.
    return static_cast<unsigned>(-1);
}

// Initializing this constant is what installs the lookup, before the tests run. The compiles below
// then know call_function, length and notify, unless a test swaps the lookup for a while.
const builtin_finder installed_lookup = set_builtin_lookup(test_builtin_number);

// The client data of one compile through parse_program. Errors and warnings go to separate lists,
// because an error costs the program while a warning leaves it.
struct source_text {
    std::string text;
    size_t pos = 0;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// The unsigned cast keeps a high byte such as 0xff apart from the -1 that means the end; the cases
// with high bytes in strings depend on it.
int source_getc(void *data) {
    source_text *s = static_cast<source_text *>(data);
    return s->pos < s->text.size() ? static_cast<unsigned char>(s->text[s->pos++]) : -1;
}
void source_error(void *data, const char *m) {
    static_cast<source_text *>(data)->errors.emplace_back(m);
}
void source_warning(void *data, const char *m) {
    static_cast<source_text *>(data)->warnings.emplace_back(m);
}

// Owns the program of one compile.
struct compile_result {
    // Stays null when the compile failed. Tests that use this type must not free the program
    // themselves, as the destructor does.
    Program *program = nullptr;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    compile_result() = default;
    // A copy would hold the same pointer, and both destructors would free the program.
    compile_result(const compile_result &) = delete;
    compile_result &operator=(const compile_result &) = delete;
    ~compile_result() {
        if (program) free_program(program);
    }
};

// Through parse_program, with a warning routine.
void compile(compile_result &out, const std::string &text,
             DB_Version version = CURRENT_DB_VERSION) {
    // The source need only last as long as the parse, since the messages are copied out before it
    // goes away.
    source_text source{text, 0, {}, {}};
    // Giving a warning routine changes the result and not just the list: an unknown built-in or an
    // integer past 2^63 leaves a program here, while list_errors gets no program for the same
    // text.
    out.program = parse_program(version, {source_error, source_warning, source_getc}, &source);
    out.errors = source.errors;
    out.warnings = source.warnings;
}

Var string_list(const std::vector<std::string> &lines) {
    Var list = new_list(static_cast<int>(lines.size()));
    for (size_t i = 0; i < lines.size(); i++)
        list.v.list[i + 1] = str_dup_var(lines[i].c_str());
    return list;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // What follows the last line end is added even when empty: "" gives one empty line and "a\n"
    // gives "a" and "". An empty source thus reaches the parser as a list of one empty string.
    lines.push_back(text.substr(start));
    return lines;
}

enum check_mode { CHECK_CODE, SKIP_CHECK };

// The texts of a list of messages, which must be a LIST of STR (checked before any is read);
// well_formed is set when it is.
void read_messages(Var errors, std::vector<std::string> &messages, bool &well_formed) {
    // Set first because a failed ASSERT below returns from this function at once, and the caller
    // must then find false.
    well_formed = false;
    // ASSERT can only be used in a function that returns nothing, hence the two output parameters.
    ASSERT_EQ(errors.type, TYPE_LIST);
    for (Num i = 1; i <= list_length(errors); i++) {
        ASSERT_EQ(errors.v.list[i].type, TYPE_STR) << "message " << i;
        messages.emplace_back(errors.v.list[i].v.str);
    }
    well_formed = true;
}

// Through parse_list_as_program, one list element per line of text; the messages it gave.
// A program compiled is run through the bytecode checker unless told otherwise.
std::vector<std::string> list_errors(const std::string &text, Program **program = nullptr,
                                     check_mode check = CHECK_CODE) {
    Var lines = string_list(split_lines(text));
    Var errors = int_var(0); // not a list unless the front end sets it
    Program *p = parse_list_as_program(lines, &errors);
    free_var(lines);
    std::vector<std::string> messages;
    bool well_formed;
    read_messages(errors, messages, well_formed);
    if (well_formed) free_var(errors); // freeing a malformed list could crash the test
    // On this path a program and messages exclude each other, since what the other path merely
    // warns of counts as an error here.
    EXPECT_EQ(p == nullptr, !messages.empty()) << text;
    if (p && check == CHECK_CODE) {
        // check_program describes what is wrong with the code, and an empty text means that it
        // found nothing.
        EXPECT_EQ(check_program(p), "") << text;
    }
    // A caller that passes a pointer gets the program, or null after a failed compile, and has to
    // free it. Otherwise it is freed here.
    if (program)
        *program = p;
    else if (p)
        free_program(p);
    return messages;
}

// ---- messages -------------------------------------------------------------------------------

struct message_case {
    const char *id;
    std::string source;
    // The full list in order, so an extra message or a missing one fails the case just as a wrong
    // text does.
    std::vector<std::string> errors;
};

TEST(Parser, Messages) {
    const message_case cases[] = {
        {"lone semicolon", ";", {}},
        {"syntax error", "x = ;", {"Line 1:  syntax error"}},
        {"syntax error on a later line", "x = 1;\ny = ;", {"Line 2:  syntax error"}},
        {"only one syntax error", "x = ; y = ; z = ;", {"Line 1:  syntax error"}},
        {"break outside a loop", "break;", {"Line 1:  No enclosing loop for `break' statement"}},
        {"continue outside a loop",
         "continue;",
         {"Line 1:  No enclosing loop for `continue' statement"}},
        {"break inside a fork",
         "while (1) fork (0) break; endfork endwhile",
         {"Line 1:  No enclosing loop for `break' statement"}},
        {"break after a fork", "while (1) fork (0) endfork break; endwhile", {}},
        {"break in a loop", "for x in (l) break; continue; endfor", {}},
        {"named break", "while foo (1) break FOO; endwhile", {}},
        {"index variable names the loop", "for x, i in (l) break i; endfor", {}},
        {"range variable names the loop", "for i in [1..2] continue i; endfor", {}},
        {"outer loop name", "for x in (l) while (1) break x; endwhile endfor", {}},
        {"unknown loop name",
         "while (1) break foo; endwhile",
         {"Line 1:  Invalid loop name in `break' statement: foo"}},
        {"unknown continue name",
         "while (1)\ncontinue Foo;\nendwhile",
         {"Line 2:  Invalid loop name in `continue' statement: Foo"}},
        {"loop name behind a fork",
         "while foo (1) fork (0) break foo; endfork endwhile",
         {"Line 1:  Invalid loop name in `break' statement: foo"}},
        {"several semantic errors",
         "break;\ncontinue;\nx = ^;",
         {"Line 1:  No enclosing loop for `break' statement",
          "Line 2:  No enclosing loop for `continue' statement",
          "Line 3:  Illegal context for `^' expression."}},
        {"caret outside brackets", "x = ^;", {"Line 1:  Illegal context for `^' expression."}},
        {"dollar outside brackets", "x = $ + 1;", {"Line 1:  Illegal context for `$' expression."}},
        {"markers inside brackets", "x = l[^] + l[$] + l[^..$] + l[l[$]..$];", {}},
        {"dollar in a range loop head",
         "for i in [1..$] endfor",
         {"Line 1:  Illegal context for `$' expression."}},
        {"dollar inside brackets inside a call", "x = l[length(l) - $];", {}},
        {"unreachable except",
         "try except (ANY) except (E_PERM) endtry",
         {"Line 1:  Unreachable EXCEPT clause"}},
        {"any last", "try except (E_PERM) except (ANY) endtry", {}},
        {"255 except clauses", "try " + repeat("except (E_PERM) ", 255) + "endtry", {}},
        {"256 except clauses",
         "try " + repeat("except (E_PERM) ", 256) + "endtry",
         {"Line 1:  Too many EXCEPT clauses (max. 255)"}},
        {"a try inside a clause counts its clauses apart",
         "try " + repeat("except (E_PERM) ", 200) + "except (E_PERM) try except (E_PERM) except (E_TYPE) endtry " +
             repeat("except (E_PERM) ", 54) + "endtry",
         {}},
        {"the outer try's 256th clause after an inner try",
         "try " + repeat("except (E_PERM) ", 100) + "except (E_PERM) try " + repeat("except (E_TYPE) ", 3) +
             "endtry " + repeat("except (E_PERM) ", 155) + "endtry",
         {"Line 1:  Too many EXCEPT clauses (max. 255)"}},
        {"range inside an index target",
         "a[1..2][3] = 1;",
         {"Line 1:  Illegal expression on left side of assignment."}},
        {"index inside a range target", "a[1][2..3] = 1;", {}},
        {"property index target", "o.p[i] = 1; $q = 2; o.(n) = 3;", {}},
        {"verb call target",
         "o:v() = 1;",
         {"Line 1:  Illegal expression on left side of assignment."}},
        {"literal target", "1 = 2;", {"Line 1:  Illegal expression on left side of assignment."}},
        {"conditional target",
         "(a ? b | c) = 1;",
         {"Line 1:  Illegal expression on left side of assignment."}},
        {"call target",
         "length(x) = 1;",
         {"Line 1:  Illegal expression on left side of assignment."}},
        {"scatter", "{a, b} = l; {a, ?b = 1, @c} = l; {?a, b, @c} = l;", {}},
        {"empty scatter", "{} = l;", {"Line 1:  Empty list in scattering assignment."}},
        {"scatter of an expression",
         "{a, b + 1} = l;",
         {"Line 1:  Scattering assignment targets must be simple variables."}},
        {"scatter form with an expression",
         "{a, b + 1, ?c} = l;",
         {"Line 1:  Scattering assignment targets must be simple variables."}},
        {"two rest targets",
         "{@a, @b} = l;",
         {"Line 1:  More than one `@' target in scattering assignment."}},
        {"three rest targets",
         "{?x, @a, @b, @c} = l;",
         {"Line 1:  More than one `@' target in scattering assignment.",
          "Line 1:  More than one `@' target in scattering assignment."}},
        {"conditional in an else part", "x = a ? b | c ? d | e;", {"Line 1:  syntax error"}},
        {"parenthesized conditionals",
         "x = a ? (b ? c | d) | e; x = a ? b | (c ? d | e); x = a ? b ? c | d | e;",
         {}},
        {"unknown built-in", "frobnicate(1);", {"Line 1:  Unknown built-in function: frobnicate"}},
        {"missing quote", "x = \"abc\n;", {"Line 1:  Missing quote"}},
        {"missing quote then a syntax error",
         "x = \"abc\ny = ;",
         {"Line 1:  Missing quote", "Line 2:  syntax error"}},
        {"high byte outside a string", "x = 1\x80;", {"Line 1:  syntax error"}},
        {"high byte inside a string", "x = \"\x80\xff\";", {}},
        {"lone ampersand", "x = a & b;", {"Line 1:  syntax error"}},
        {"malformed object number ends the parse",
         "return #x;",
         {"Line 1:  Malformed object number", "Line 1:  syntax error"}},
        {"malformed object number at a statement end",
         "return; #",
         {"Line 1:  Malformed object number"}},
        {"comment to the end", "x = 1; /* ...", {"Line 2:  End of program while in a comment"}},
        {"float out of range", "x = 1e999;", {"Line 1:  Floating-point literal out of range"}},
        {"integer past 2^63",
         "x = 1;\nx = 18446744073709551617;",
         {"Line 2:  Integer literal out of range."}},
        {"one past the most negative integer",
         "x = -9223372036854775809;",
         {"Line 1:  Integer literal out of range."}},
        {"object numbers past 2^63",
         "x = #9223372036854775809; y = #-9223372036854775809;",
         {"Line 1:  Integer literal out of range.", "Line 1:  Integer literal out of range."}},
        {"2^63 reads as the most negative integer",
         "x = 9223372036854775808; y = -9223372036854775808; z = #-9223372036854775808;",
         {}},
        {"a float's digits are no integer", "x = 123456789012345678901234.5;", {}},
        {"elseif and else", "if (a) elseif (b) x = 1; elseif (c) else y = 2; endif", {}},
        {"every statement",
         "for x in (l) endfor for x in [1..2] endfor while (1) endwhile "
         "fork (0) endfork fork t (1) endfork return; return 1; "
         "try finally endtry try except e (E_PERM, E_TYPE) endtry",
         {}},
        {"every expression",
         "x = {1, 2.5, \"s\", #3, E_PERM, $p, o.p, o.:p, o.(p), o:v(1), $v(), "
         "o:(v)(@a), l[1], l[1..2], -x, !x, ~x, [], [1 -> 2, 3 -> 4], "
         "`x ! ANY', `x ! E_PERM => 1', `x ! E_PERM, E_TYPE', a ? b | c};",
         {}},
    };
    for (const message_case &c : cases)
        EXPECT_EQ(list_errors(c.source), c.errors) << c.id;
}

TEST(Parser, WarningsGoToTheWarningRoutine) {
    compile_result c;
    // At this version `break' is not a keyword yet, so the second line assigns to a variable,
    // which is renamed with a warning. Neither warning costs the program.
    compile(c, "return frobnicate(1);\nbreak = 1;", DBV_TRY);
    EXPECT_NE(c.program, nullptr);
    EXPECT_TRUE(c.errors.empty());
    EXPECT_EQ(c.warnings,
              (std::vector<std::string>{"Line 1:  Unknown built-in function: frobnicate",
                                        "Line 2:  Renaming old use of new keyword: break"}));
}

TEST(Parser, ScatterTargetLimit) {
    // Makes n targets in all: n - 1 plain ones, v0 onwards, and then last, whose prefix decides
    // whether it is plain, optional or the rest.
    auto targets = [](int n, const char *last) {
        std::string s = "{";
        for (int i = 0; i < n - 1; i++)
            s += "v" + std::to_string(i) + ", ";
        return s + last + "} = l;";
    };
    const std::vector<std::string> too_many = {
        "Line 1:  Too many targets in scattering assignment."};
    EXPECT_EQ(list_errors(targets(254, "z")), std::vector<std::string>{});
    // A rest target at the end of 255 has position 255, which still fits. Without one the position
    // is the count plus one, so 254 plain targets give 255 and are the most that pass.
    EXPECT_EQ(list_errors(targets(255, "@z")), std::vector<std::string>{});
    EXPECT_EQ(list_errors(targets(255, "z")), too_many); // its rest position would be 256
    EXPECT_EQ(list_errors(targets(255, "?z")), too_many);
    EXPECT_EQ(list_errors(targets(256, "@z")), too_many);
}

TEST(Parser, MessagesFollowTheirLines) {
    // Three lines of comment, then a string broken by an escaped line end.
    EXPECT_EQ(list_errors("/* one\ntwo\nthree */ x = 1;\ny = \"ab\\\nz = 1;\nbreak;"),
              (std::vector<std::string>{"Line 4:  Missing quote", "Line 5:  syntax error"}));
}

// ---- nesting and length -----------------------------------------------------------------------

// Chains that group to the left leave nothing open on the parser's stack, however long;
// so do deep trees whose nesting stays under the limit.
TEST(Parser, LongChainsAndDeepTreesCompile) {
    const std::vector<std::string> none;
    const std::string chains[] = {
        "return " + repeat("a + ", 19999) + "a;",
        "return x" + repeat(".p", 20000) + ";",
        "return l" + repeat("[1]", 20000) + ";",
        "return o" + repeat(":v()", 20000) + ";",
        "return " + repeat("a && b || ", 10000) + "a;",
    };
    for (const std::string &chain : chains)
        EXPECT_EQ(list_errors(chain), none) << chain.substr(0, 40);
    // Prefix operators wait for their operand, so 9000 of them keep 9000 entries open. The 4000
    // pairs of minus and parenthesis on the next line keep 8000 open. Both stay below the 10000
    // that the next test expects to be refused.
    EXPECT_EQ(list_errors("return " + repeat("!", 9000) + "x;"), none);
    EXPECT_EQ(list_errors("return " + repeat("-(", 4000) + "x" + repeat(")", 4000) + ";"), none);
    EXPECT_EQ(list_errors(repeat("if (1) ", 1500) + repeat("endif ", 1500)), none);
}

struct deep_case {
    const char *id;
    std::string source;
};

// Whatever stays open, the parse is refused with one message before the stack is full.
TEST(Parser, DeepNestingIsRefused) {
    const std::vector<std::string> too_deep = {"Line 1:  Program nested too deeply."};
    constexpr int n = 10000; // each opens at least one entry
    // None of these sources is closed, so a parser that read on to the end would report a syntax
    // error. Getting just the nesting message shows that the parse stopped before that.
    const deep_case cases[] = {
        {"parentheses", "return " + repeat("(", n)},
        {"lists", "return " + repeat("{", n)},
        {"list elements", "return " + repeat("{1, ", n)},
        {"maps", "return " + repeat("[1 -> ", n)},
        {"later map pairs", "return " + repeat("[1 -> 2, 3 -> ", n)},
        {"indexes", "return " + repeat("l[", n)},
        {"ranges", "return " + repeat("l[1..", n)},
        {"calls", "return " + repeat("f(", n)},
        {"verb calls", "return " + repeat("o:v(", n)},
        {"computed verbs", "return " + repeat("o:(", n)},
        {"computed properties", "return " + repeat("o.(", n)},
        {"catches", "return " + repeat("`", n)},
        {"catch defaults", "return " + repeat("`x ! ANY => ", n)},
        {"negations", "return " + repeat("-", n)},
        {"nots", "return " + repeat("!", n)},
        {"powers", "return " + repeat("x ^ ", n)},
        {"assignments", "return " + repeat("x = ", n)},
        {"conditionals", "return " + repeat("a ? ", n)},
        {"scatter defaults", "return " + repeat("{?a = ", n)},
        {"ifs", repeat("if (1) ", n)},
        {"elseifs", repeat("if (1) elseif (1) ", n)},
        {"elses", repeat("if (1) else ", n)},
        {"whiles", repeat("while (1) ", n)},
        {"named whiles", repeat("while w (1) ", n)},
        {"fors", repeat("for x, i in (l) ", n)},
        {"range fors", repeat("for x in [1..2] ", n)},
        {"forks", repeat("fork t (0) ", n)},
        {"tries", repeat("try ", n)},
        {"except clauses", repeat("try except e (ANY) ", n)},
        {"finally clauses", repeat("try finally ", n)},
    };
    for (const deep_case &c : cases)
        EXPECT_EQ(list_errors(c.source), too_deep) << c.id;
}

TEST(Parser, NestingLimitBoundary) {
    auto parenthesized = [](unsigned k) {
        return "return " + repeat("(", static_cast<int>(k)) + "1" +
               repeat(")", static_cast<int>(k)) + ";";
    };
    // When the token after the 1 is read, the stack holds the start state, the statements
    // before, `return', the parentheses and the 1.
    const unsigned most = MAX_PARSE_NESTING - 4;
    EXPECT_EQ(list_errors(parenthesized(most)), std::vector<std::string>{});
    EXPECT_EQ(list_errors(parenthesized(most + 1)),
              std::vector<std::string>{"Line 1:  Program nested too deeply."});
    // The two lines before the return show that the message carries the line where the limit was
    // met and not the first line of the program.
    EXPECT_EQ(list_errors("x = 1;\n\nreturn " + repeat("(", 2 * MAX_PARSE_NESTING)),
              std::vector<std::string>{"Line 3:  Program nested too deeply."});
}

// Statement lists, elseif arms and argument lists do not nest, however long they grow. (The
// checker, slow on vectors this size, sees the same constructs in the other tests.)
TEST(Parser, LongListsAreIterative) {
    // The `if' is the first arm, so the loop starts at 1 and adds 19999 more.
    std::string elseifs = "if (a) x = 0;";
    for (int i = 1; i < 20000; i++)
        elseifs += " elseif (a == " + std::to_string(i) + ") x = 1;";
    const std::vector<std::string> none;
    EXPECT_EQ(list_errors(elseifs + " else x = 2; endif", nullptr, SKIP_CHECK), none);
    // Each statement is a line of its own, so this also passes a list of 50001 elements, the last
    // one empty, through the front end.
    EXPECT_EQ(list_errors(repeat("x = x + 1;\n", 50000), nullptr, SKIP_CHECK), none);
    EXPECT_EQ(list_errors("return {" + repeat("1, ", 50000) + "1};", nullptr, SKIP_CHECK), none);
}

// ---- parse_list_as_program ----------------------------------------------------------------------

TEST(Parser, ListSourceAndTimeOut) {
    EXPECT_EQ(list_errors("x = 1;\n\ny = 2\nz = 3;"),
              std::vector<std::string>{"Line 4:  syntax error"});
    task_timed_out = 1; // the source reads as ended at once: an empty program
    Program *p = nullptr;
    // The source is malformed on purpose: getting no message proves that none of it was read.
    EXPECT_EQ(list_errors("x = ;", &p), std::vector<std::string>{});
    // Reset before the ASSERT below, which could leave the test early and let later compiles read
    // nothing.
    task_timed_out = 0;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->main_vector.size, 1u);
    free_program(p);
}

TEST(Parser, NullProgram) {
    Program *p = null_program();
    ASSERT_NE(p, nullptr);
    // Both calls must return the same program. It is shared by those who ask for it, so this test
    // does not free it.
    EXPECT_EQ(null_program(), p);
    ASSERT_EQ(p->main_vector.size, 1u);
    EXPECT_EQ(p->main_vector.code[0], OP_DONE);
    EXPECT_EQ(p->num_literals, 0u);
    EXPECT_EQ(p->num_fork_vectors, 0u);
    // With no names of its own the program has just the slots of the built-in variables.
    EXPECT_EQ(p->num_var_names, first_user_slot(CURRENT_DB_VERSION));
}

// ---- names --------------------------------------------------------------------------------------

std::vector<std::string> user_names(const Program *p) {
    std::vector<std::string> names;
    // How many slots the built-in variables take depends on the program's version, so the start is
    // computed from it and not fixed.
    for (uint32_t i = first_user_slot(p->version); i < p->num_var_names; i++)
        names.emplace_back(p->var_names[i]);
    return names;
}

struct names_case {
    const char *id;
    DB_Version version;
    const char *source;
    // The names in slot order, from the first slot after the built-in variables.
    std::vector<std::string> names;
};

TEST(Parser, VariableSlotsAndRenaming) {
    // A slot goes to a name when the parser enters it, and a loop's own names come after its body:
    // `for x in (l) y = 1; endfor' gives l, y, x. Renaming keeps the slot and adds underscores
    // until the name is free: `break' takes the first slot but ends as break__, because break_
    // appears later in the same source.
    const names_case cases[] = {
        {"expression order", 17, "b = a + c; A = 1;", {"b", "a", "c"}},
        {"built-in names are not user slots", 17, "player = x; Player = true;", {"x"}},
        {"for variable after its body", 17, "for x in (l) y = 1; endfor", {"l", "y", "x"}},
        {"two for variables in written order",
         17,
         "for v, k in (l) z = 1; endfor",
         {"l", "z", "v", "k"}},
        {"range variable after its body",
         17,
         "for i in [a..b] c = 1; endfor",
         {"a", "b", "c", "i"}},
        {"while name after its body", 17, "while w (c) break w; endwhile", {"c", "w"}},
        {"while name entered by break first",
         17,
         "while w (c) z = 1; break w; endwhile",
         {"c", "z", "w"}},
        {"fork variable after its body", 17, "fork t (d) u = 1; endfork", {"d", "u", "t"}},
        {"except variable after its body",
         17,
         "try x = 1; except e (E_PERM) y = 1; endtry",
         {"x", "y", "e"}},
        {"scatter target after its default", 17, "{p, ?q = r, @s} = t;", {"p", "r", "q", "s", "t"}},
        {"version 2 slots", 2, "x = 1;", {"x"}},
        {"renamed at an older version", DBV_TRY, "break = 1; return Break;", {"break_"}},
        {"renamed past an existing name",
         DBV_TRY,
         "break = 1; break_ = 2; CONTINUE = 3;",
         {"break__", "break_", "CONTINUE_"}},
        {"error name renamed", 2, "E_FLOAT = 1; e_float_ = 2;", {"E_FLOAT__", "e_float_"}},
    };
    for (const names_case &c : cases) {
        compile_result compiled;
        // compile is used because it takes a version, and because the renaming warnings of the old
        // versions would count as errors in list_errors.
        compile(compiled, c.source, c.version);
        ASSERT_NE(compiled.program, nullptr) << c.id;
        // The total is checked as well, so a name entered twice or left over shows even where the
        // list below would be hard to read.
        EXPECT_EQ(compiled.program->num_var_names, first_user_slot(c.version) + c.names.size())
            << c.id;
        EXPECT_EQ(user_names(compiled.program), c.names) << c.id;
    }
}

// ---- code produced ------------------------------------------------------------------------------

std::vector<uint8_t> main_code(const Program *p) {
    // The bytes are copied, so the caller can free the program and still compare them.
    return std::vector<uint8_t>(p->main_vector.code, p->main_vector.code + p->main_vector.size);
}

// The main vector of source that must compile without a message.
std::vector<uint8_t> code_of(const std::string &source) {
    Program *p = nullptr;
    EXPECT_EQ(list_errors(source, &p), std::vector<std::string>{}) << source;
    // An empty result means that there was no program, which the check above has already reported.
    // Even an empty source compiles to one byte, OP_DONE.
    if (!p) return {};
    std::vector<uint8_t> code = main_code(p);
    free_program(p);
    return code;
}

// A client with a warning routine (the database loader) still gets the program, with the
// value wrapped as it has always been read.
TEST(Parser, IntegersOutOfRangeAreOnlyWarnedOfWithAWarningRoutine) {
    compile_result c;
    // 18446744073709551617 is 2^64 + 1 and wraps to 1. 18446744073709551615 is 2^64 - 1 and wraps
    // to -1, which the minus turns into 1. The code must therefore equal that of plain 1 and #1.
    compile(c, "x = 18446744073709551617;\nreturn #-18446744073709551615;");
    ASSERT_NE(c.program, nullptr);
    EXPECT_TRUE(c.errors.empty());
    EXPECT_EQ(c.warnings, (std::vector<std::string>{"Line 1:  Integer literal out of range.",
                                                    "Line 2:  Integer literal out of range."}));
    EXPECT_EQ(main_code(c.program), code_of("x = 1;\nreturn #1;"));
}

struct code_case {
    const char *id;
    const char *source;
    // Jump operands are offsets from the start of the vector. In the `if' case both 8s point at
    // OP_DONE, which is byte 8. In the `break' case the loop head and the exit both lead to byte
    // 9, and the jump back goes to byte 0.
    std::vector<uint8_t> code;
    // The pool in index order. The 0 after OP_PUSH_LITERAL in the cases is an index into it.
    std::vector<Var> literals;
};

// Small integers are single opcodes, the value plus 158: -10 is 148, 1 is 159 and 97 is 255. As
// 255 is the largest byte, 98 has to go to the literal pool. Slots follow the order of entry, so
// in `x = y' the target x is 24 and y is 25, read by 125 and stored by 58.
TEST(Parser, ExactBytecode) {
    // User variables start at slot 24: a short PUSH of it is 91, its PUT 58, its PUSH_CLEAR 124.
    const code_case cases[] = {
        {"empty program", "", {OP_DONE}, {}},
        {"lone semicolon", ";", {OP_DONE}, {}},
        {"plain return", "return;", {OP_RETURN0, OP_DONE}, {}},
        {"small integers", "return 97;", {255, OP_RETURN, OP_DONE}, {}},
        {"folded negative", "return -10;", {148, OP_RETURN, OP_DONE}, {}},
        {"parenthesized negation folds", "return -(5);", {153, OP_RETURN, OP_DONE}, {}},
        {"pooled integer", "return 98;", {OP_PUSH_LITERAL, 0, OP_RETURN, OP_DONE}, {int_var(98)}},
        {"most negative integer stays",
         "return -9223372036854775808;",
         {OP_PUSH_LITERAL, 0, OP_RETURN, OP_DONE},
         {int_var(INT64_MIN)}},
        {"negated float",
         "return -1.5;",
         {OP_PUSH_LITERAL, 0, OP_RETURN, OP_DONE},
         {float_var(-1.5)}},
        {"negated variable", "return -x;", {124, OP_NEGATE, OP_RETURN, OP_DONE}, {}},
        {"assignment", "x = 1;", {159, 58, OP_POP, OP_DONE}, {}},
        {"last read clears", "x = y;", {125, 58, OP_POP, OP_DONE}, {}},
        {"indexed assignment",
         "l[1] = 5;",
         {124, 159, 163, OP_PUT_TEMP, OP_INDEXSET, 58, OP_POP, OP_PUSH_TEMP, OP_POP, OP_DONE},
         {}},
        {"product before sum",
         "return a + b * c;",
         {124, 125, 126, OP_MULTIPLY, OP_ADD, OP_RETURN, OP_DONE},
         {}},
        {"minus before power",
         "return -x ^ 2;",
         {124, OP_NEGATE, 160, OP_EXTENDED, EOP_EXPONENT, OP_RETURN, OP_DONE},
         {}},
        {"if", "if (a) x = 1; endif", {91, OP_IF, 8, 159, 59, OP_POP, OP_JUMP, 8, OP_DONE}, {}},
        {"spliced list",
         "return {1, @x};",
         {159, OP_MAKE_SINGLETON_LIST, 124, OP_LIST_APPEND, OP_RETURN, OP_DONE},
         {}},
        {"built-in call",
         "return length(x);",
         {124, OP_MAKE_SINGLETON_LIST, OP_CALL_FUNC, 26, OP_RETURN, OP_DONE},
         {}},
        {"break",
         "while (1) break; endwhile",
         {159, OP_WHILE, 9, OP_EXTENDED, EOP_EXIT, 0, 9, OP_JUMP, 0, OP_DONE},
         {}},
    };
    for (const code_case &c : cases) {
        Program *p = nullptr;
        EXPECT_EQ(list_errors(c.source, &p), std::vector<std::string>{}) << c.id;
        if (!p) continue;
        EXPECT_EQ(main_code(p), c.code) << c.id;
        // The loop below indexes both arrays by the expected count, so a different number of
        // literals has to end the test first.
        ASSERT_EQ(p->num_literals, c.literals.size()) << c.id;
        for (size_t i = 0; i < c.literals.size(); i++) {
            // The type is compared by itself, so a failure tells a wrong type from a wrong value.
            EXPECT_EQ(p->literals[i].type, c.literals[i].type) << c.id;
            EXPECT_TRUE(equality(p->literals[i], c.literals[i], 1)) << c.id;
        }
        free_program(p);
    }
}

TEST(Parser, UnknownBuiltinCallsCallFunction) {
    compile_result unknown;
    compile(unknown, "return frob(x, 2);");
    ASSERT_NE(unknown.program, nullptr);
    EXPECT_EQ(unknown.warnings,
              std::vector<std::string>{"Line 1:  Unknown built-in function: frob"});
    // The unknown name becomes the first argument of call_function, number 6. Literal 0, "frob",
    // starts the argument list, 124 appends x from the first user slot, and 160 appends the
    // integer 2.
    EXPECT_EQ(
        main_code(unknown.program),
        (std::vector<uint8_t>{OP_PUSH_LITERAL, 0, OP_MAKE_SINGLETON_LIST, 124, OP_LIST_ADD_TAIL,
                              160, OP_LIST_ADD_TAIL, OP_CALL_FUNC, 6, OP_RETURN, OP_DONE}));
    ASSERT_EQ(unknown.program->num_literals, 1u);
    // v.str may be read only when the literal is a string, so the type is asserted before the text
    // is compared.
    ASSERT_EQ(unknown.program->literals[0].type, TYPE_STR);
    EXPECT_STREQ(unknown.program->literals[0].v.str, "frob");
    // Writing the call out by hand must give the same bytes, so at run time the two forms cannot
    // be told apart by their code.
    EXPECT_EQ(main_code(unknown.program), code_of("return call_function(\"frob\", x, 2);"));
}

// Until call_function is registered there is nothing to fall back on: the name is an error,
// never a call of some other built-in.
unsigned lookup_without_call_function(const char *name) {
    // Only this one name is hidden, in any case of letters. The other built-ins keep their
    // numbers, so the failure comes from the fallback alone.
    return ascii_strcasecmp(name, "call_function") == 0 ? static_cast<unsigned>(-1)
                                                         : test_builtin_number(name);
}

TEST(Parser, UnknownBuiltinWithoutCallFunctionIsAnError) {
    set_builtin_lookup(lookup_without_call_function);
    compile_result unknown;
    compile(unknown, "return frob(x, 2);");
    // The usual lookup goes back right after the compile, because it is shared state and later
    // tests need call_function.
    set_builtin_lookup(test_builtin_number);
    // Even with a warning routine this is an error: there is no program, and the message goes to
    // the error list and not to the warnings.
    EXPECT_EQ(unknown.program, nullptr);
    EXPECT_EQ(unknown.errors, std::vector<std::string>{"Line 1:  Unknown built-in function: frob"});
    EXPECT_TRUE(unknown.warnings.empty());
}

// One operator form per precedence level, lowest first; A and B mark its operands.
constexpr const char *levels[] = {
    "A = B",     // 1, right
    "A ? q | B", // 2, the conditional
    "A || B",    // 3
    "A == B",    // 4
    "A |. B",    // 5
    "A << B",    // 6
    "A + B",     // 7
    "A * B",     // 8
    "A ^ B",     // 9, right
    "-B",        // 10, prefix
    "A.p",       // 11, postfix
};

// Only the letters of the form are replaced. The loop walks over form and not over the result, so
// an A or B inside an inserted operand would stay as it is.
std::string form_with(const char *form, const std::string &a, const std::string &b) {
    std::string s;
    for (const char *c = form; *c; c++)
        s += *c == 'A' ? a : *c == 'B' ? b : std::string(1, *c);
    return s;
}
// The prefix form has no A and the postfix form no B. These two tests let the loops skip the side
// that a form lacks.
bool has_left(const char *form) {
    return strchr(form, 'A') != nullptr;
}
bool has_right(const char *form) {
    return strchr(form, 'B') != nullptr;
}

TEST(Parser, PrecedenceOfEveryPairOfLevels) {
    constexpr int n = std::size(levels);
    // Each pair is visited once with the looser form first, so 11 levels make 55 pairs.
    for (int low = 0; low < n; low++)
        for (int high = low + 1; high < n; high++) {
            const char *lo = levels[low], *hi = levels[high];
            std::string id = std::string(lo) + " / " + hi;
            // For + and * this compares `x + b * c' with `x + (b * c)'. The same code from both
            // means that the tighter operator took its operands first.
            if (has_right(lo)) { // the tighter form on the right of the looser one
                std::string inner = form_with(hi, "b", "c");
                std::string written = form_with(lo, "x", inner);
                EXPECT_EQ(code_of("return " + written + ";"),
                          code_of("return " + form_with(lo, "x", "(" + inner + ")") + ";"))
                    << id << ": " << written;
                if (has_left(hi)) {
                    // This is the wrong grouping, `(x + b) * c' for + and *. Its code must differ,
                    // or the equality above would hold for a pair whose code does not show the
                    // grouping at all.
                    std::string other = form_with(hi, "(" + form_with(lo, "x", "b") + ")", "c");
                    EXPECT_NE(code_of("return " + written + ";"), code_of("return " + other + ";"))
                        << id << ": " << written;
                }
            }
            // The mirrored check, `a * b + c' against `(a * b) + c'. It catches a looser operator
            // that takes the right operand of the tighter one before it.
            if (has_left(lo) && low != 0) { // on its left (no assignment to an expression)
                std::string inner = form_with(hi, "a", "b");
                std::string written = form_with(lo, inner, "c");
                EXPECT_EQ(code_of("return " + written + ";"),
                          code_of("return " + form_with(lo, "(" + inner + ")", "c") + ";"))
                    << id << ": " << written;
            }
        }
}

struct grouping_case {
    const char *written;
    const char *grouped;
};

// Unlike in C, && and || share one level here, and so do == and <. They group from the left: `a ||
// b && c' is `(a || b) && c'. Assignment, the conditional and ^ group from the right.
TEST(Parser, AssociativityAndOneLevelOperators) {
    const grouping_case cases[] = {
        {"x = y = z", "x = (y = z)"},
        {"a ? b ? c | d | e", "a ? (b ? c | d) | e"},
        {"a || b && c", "(a || b) && c"},
        {"a && b || c", "(a && b) || c"},
        {"a == b != c", "(a == b) != c"},
        {"a < b in c", "(a < b) in c"},
        {"a >= b <= c > d", "((a >= b) <= c) > d"},
        {"a |. b &. c ^. d", "((a |. b) &. c) ^. d"},
        {"a << b >> c", "(a << b) >> c"},
        {"a - b + c", "(a - b) + c"},
        {"a / b * c % d", "((a / b) * c) % d"},
        {"a ^ b ^ c", "a ^ (b ^ c)"},
        {"!a == b", "(!a) == b"},
        {"~a + b", "(~a) + b"},
        {"-a.p", "-(a.p)"},
        {"!a[1]", "!(a[1])"},
        {"a:v() ^ b", "(a:v()) ^ b"},
        {"a.p[1].q", "((a.p)[1]).q"},
        {"a == b && c", "(a == b) && c"},
    };
    for (const grouping_case &c : cases)
        EXPECT_EQ(code_of(std::string("return ") + c.written + ";"),
                  code_of(std::string("return ") + c.grouped + ";"))
            << c.written;
    // These two checks show that a different grouping changes the code, which the comparisons
    // above depend on.
    EXPECT_NE(code_of("return a - b + c;"), code_of("return a - (b + c);"));
    EXPECT_NE(code_of("return a ^ b ^ c;"), code_of("return (a ^ b) ^ c;"));
}

// ---- random programs --------------------------------------------------------------------------

// Damages text in one to three places: a few bytes deleted, or a piece of junk inserted.
void damage(std::string &text, std::mt19937 &rng) {
    // pick chooses from this list by index, so adding a piece or moving one changes the damaged
    // programs and with them the random digests further down.
    static constexpr const char *junk[] = {"(", ")", "]", "{",  "\"",    "/*", "#",   "@",
                                           "?", "=", ";", "\\", "endif", "1.", "\xc3"};
    // The standard fixes the numbers that mt19937 gives but not those of its distributions. Taking
    // the remainder keeps the damage the same with any library, which the stored digests need.
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    size_t n = 1 + pick(3);
    // An earlier round may have deleted the last byte, and pick(0) would then divide by zero, so
    // the loop ends on empty text.
    for (size_t i = 0; i < n && !text.empty(); i++) {
        size_t at = pick(text.size());
        // One to three bytes go. at lies inside the text, and erase stops at the end when fewer
        // bytes are left.
        if (pick(2) == 0)
            text.erase(at, 1 + pick(3));
        else
            text.insert(at, junk[pick(std::size(junk))]);
    }
}

// Random programs with the forms the parser refuses among them, a quarter of them damaged, so
// that every path of the parser meets odd input; program i is made from seed first + i.
TEST(Parser, RandomPrograms) {
    constexpr uint32_t first_seed = 20240611;
    const program_forms forms{true, {"length"}}; // the built-in the stand-in registry knows
    int compiled = 0;
    for (int i = 0; i < 3000; i++) {
        uint32_t seed = first_seed + static_cast<uint32_t>(i);
        std::string text = random_program(seed, forms);
        std::mt19937 rng(seed);
        // The generator starts from the program's own seed and its first number decides on the
        // damage, so one failing seed can be run again alone.
        if (rng() % 4 == 0) damage(text, rng);
        Program *p = nullptr;
        // Messages are no failure here, as many of the texts are wrong. What must hold is that a
        // program comes exactly when there are no messages, and that its code passes the checker.
        list_errors(text, &p); // which checks every program it compiles
        if (p) {
            compiled++;
            free_program(p);
        }
        compile_result older; // older versions: other keywords, no floats, renaming
        // The remainder goes through the versions from 0 to one below the current one.
        compile(older, text, static_cast<DB_Version>(i % CURRENT_DB_VERSION));
        if (older.program) {
            EXPECT_EQ(check_program(older.program), "") << text;
        }
    }
    EXPECT_GT(compiled, 300); // the maker must reach the code generator often
}

} // namespace

// ---- unchanged output -------------------------------------------------------------------------

namespace {

// FNV-1a over everything a compile gives: whether a program came, its vectors (widths,
// max_stack, bytes) with the source line of every instruction, its literals and its variable
// names, then the errors and the warnings.
struct output_digest {
    // The standard starting value of 64-bit FNV-1a. The value carries over from call to call, so
    // the digest depends on the order in which things are hashed.
    uint64_t h = 14695981039346656037u;

    // The byte goes in before the multiplication, which is what makes this FNV-1a. The product is
    // meant to wrap at 64 bits.
    void bytes(const void *data, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ static_cast<const unsigned char *>(data)[i]) * 1099511628211u;
    }
    // Numbers are widened to eight bytes before hashing, so the width of a field does not matter
    // but its value does.
    void number(int64_t n) { bytes(&n, sizeof n); }
    // The closing NUL is hashed too, which keeps the names "ab", "c" apart from "a", "bc".
    void text(const char *s) { bytes(s, strlen(s) + 1); }

    void vector(Program *p, int index) {
        // Index -1 means the main vector, the numbering that find_line_number uses too.
        const Bytecodes &bc = index < 0 ? p->main_vector : p->fork_vectors[index];
        const uint8_t widths[] = {bc.label_width, bc.literal_width, bc.fork_width, bc.var_width,
                                  bc.stack_width};
        bytes(widths, sizeof widths);
        number(bc.max_stack);
        number(bc.size);
        bytes(bc.code, bc.size);
        instruction ins;
        // Lines are asked for at instruction starts, found by stepping over each instruction's
        // size until decoding reports the end. The raw bytes are hashed before this and so do not
        // depend on the decoding.
        for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
            number(find_line_number(p, index, pc));
    }

    void literal(Var v) {
        // The type goes in first, so the integer 1 and the object #1 give different digests.
        number(v.type);
        // Strings are hashed by their text, since the pointer differs from run to run. Floats go
        // in as their bits, so 0.0 and -0.0 count as different.
        if (v.type == TYPE_STR)
            text(v.v.str);
        else if (v.type == TYPE_FLOAT)
            bytes(&v.v.fnum, sizeof v.v.fnum);
        else
            number(v.type == TYPE_ERR ? static_cast<int64_t>(v.v.err) : v.v.num);
    }

    void program(Program *p) {
        // A failed compile adds a single 0 and stops here, so failing is part of the digest as
        // well.
        number(p != nullptr);
        if (!p) return;
        number(p->version);
        number(p->first_line);
        // The cast is needed because the count is unsigned: compared with it directly, -1 would
        // turn into a huge number and the loop would not run.
        for (int i = -1; i < static_cast<int>(p->num_fork_vectors); i++) vector(p, i);
        number(p->num_literals);
        for (uint32_t i = 0; i < p->num_literals; i++) literal(p->literals[i]);
        number(p->num_var_names);
        for (uint32_t i = 0; i < p->num_var_names; i++) text(p->var_names[i]);
    }

    void messages(const std::vector<std::string> &list) {
        // The count marks where a list ends. Without it, one error and no warnings would hash the
        // same as no errors and that text as a warning.
        number(static_cast<int64_t>(list.size()));
        for (const std::string &m : list) text(m.c_str());
    }

    // Adds one compile to the running value, so a single digest can cover several versions or
    // programs in a fixed order.
    void compile_of(const std::string &source, DB_Version version) {
        compile_result out;
        compile(out, source, version);
        program(out.program);
        messages(out.errors);
        messages(out.warnings);
    }
};

// The digests below were taken from the compiler before it was reworked for speed: a change of
// one byte, line or message in any program's compile shows here.
constexpr DB_Version digest_versions[] = {0, DBV_TRY, DBV_BREAK, DBV_FLOAT, CURRENT_DB_VERSION};

// The id is kept beside the digest so that a changed order of the corpus shows as a wrong name and
// not as a puzzling digest.
struct corpus_digest {
    const char *id;
    uint64_t digest;
};

TEST(UnchangedOutput, Corpus) {
    const corpus_digest expected[] = {
        {"empty", 4623721402930342310u},
        {"every statement", 15760908667703557267u},
        {"every expression", 5025695559436372418u},
        {"every operator", 12094359549965446008u},
        {"assignments", 5728607863558547583u},
        {"the repaired forms", 2130057362184261994u},
        {"markers deep in brackets", 5919884782633441219u},
        {"strings", 5066082053895842322u},
        {"objects and errors", 13826788160618741248u},
        {"catch expressions", 14571652199532117904u},
        {"conditionals", 11647001674278366331u},
        {"builtins and verbs", 8022779717225691226u},
        {"named loops and exits", 17151374624307888180u},
        {"nested forks", 4362761973856440193u},
        {"try inside loops and forks", 18360162583417523416u},
        {"keyword-like names", 7979464840288700402u},
        {"built-in variable names", 685259084098430350u},
        {"case of names", 17814537991374727242u},
        {"255 scatter targets with a rest", 8449586738854355216u},
        {"254 scatter targets", 3252392824385228450u},
        {"255 except clauses", 14088060867782900843u},
        {"600 literals", 4665203526696044496u},
        {"300 variables", 8387998025258826617u},
        {"deep stack", 10461781734540818184u},
        {"long vector", 14862287309732527544u},
    };
    std::vector<corpus_entry> corpus = round_trip_corpus();
    // Entries are paired by position, so both lists must have the same length before expected is
    // indexed.
    ASSERT_EQ(corpus.size(), std::size(expected));
    for (size_t i = 0; i < corpus.size(); i++) {
        output_digest d;
        // All the versions go into one digest in the order of digest_versions, so adding a version
        // there changes each value in the table.
        for (DB_Version version : digest_versions) d.compile_of(corpus[i].source, version);
        // One side is made a std::string so that the texts are compared and not two pointers.
        EXPECT_EQ(corpus[i].id, std::string(expected[i].id));
        EXPECT_EQ(d.h, expected[i].digest) << corpus[i].id;
    }
}

// Random programs in groups of 500 seeds, with the refused forms and a quarter damaged, each
// compiled at a version of its own, one digest a group.
struct random_output_group {
    uint32_t first_seed;
    uint64_t digest;
};

class UnchangedRandomOutput : public ::testing::TestWithParam<random_output_group> {};

TEST_P(UnchangedRandomOutput, Group) {
    const random_output_group g = GetParam();
    // The names given here have to be ones that the installed lookup knows. Changing them changes
    // the generated programs and so the digests.
    const program_forms forms{true, {"length", "notify"}};
    output_digest d;
    for (uint32_t seed = g.first_seed; seed < g.first_seed + 500; seed++) {
        std::string text = random_program(seed, forms);
        std::mt19937 rng(seed);
        if (rng() % 4 == 0) damage(text, rng);
        // The remainder is taken by one more than the current version, so unlike in the earlier
        // random test the current version has its turn too.
        d.compile_of(text, static_cast<DB_Version>(seed % (CURRENT_DB_VERSION + 1)));
    }
    EXPECT_EQ(d.h, g.digest) << "seeds from " << g.first_seed;
}

// The first seeds are 500 apart, which makes the groups meet without overlapping: 4000 programs
// from 9000 to 12999. A changed digest narrows the search to one group.
INSTANTIATE_TEST_SUITE_P(Seeds, UnchangedRandomOutput, ::testing::Values(
    random_output_group{9000, 11581993336116651326u},
    random_output_group{9500, 6475325046983469003u},
    random_output_group{10000, 5236862672679196739u},
    random_output_group{10500, 4913623989482523904u},
    random_output_group{11000, 7799293086596103023u},
    random_output_group{11500, 12768375007090599497u},
    random_output_group{12000, 9238676522014357761u},
    random_output_group{12500, 7236272684788245148u}));

} // namespace

// ---- the text front end ---------------------------------------------------------------------

namespace {

// A source split at `split`: the byte front end reads it all through the client, the text
// front end is given the bytes before the split and asks the client for the rest. Errors,
// warnings and the moment the client is first asked for the byte at the split go into one
// list, in the order they come.
struct split_source {
    std::string text;
    size_t split;
    // The next byte the client will give. It starts at 0 for the byte front end and at split for
    // the text front end, which already has what comes before.
    size_t pos;
    bool asked = false;
    std::vector<std::string> events;
};

int split_getc(void *data) {
    split_source *s = static_cast<split_source *>(data);
    // At the end of the text pos stays where it is, so with a split there the condition would hold
    // on each further call. asked keeps the event to one.
    if (s->pos == s->split && !s->asked) {
        s->asked = true;
        s->events.emplace_back("asked");
    }
    return s->pos < s->text.size() ? static_cast<unsigned char>(s->text[s->pos++]) : -1;
}
// The prefix tells an error from a warning now that they share one list with the "asked" event.
void split_error(void *data, const char *m) {
    static_cast<split_source *>(data)->events.push_back(std::string("E ") + m);
}
void split_warning(void *data, const char *m) {
    static_cast<split_source *>(data)->events.push_back(std::string("W ") + m);
}

uint64_t split_digest(const std::string &text, size_t split, DB_Version version, bool as_text) {
    // Both front ends get the same text and the same split, so the "asked" event marks the same
    // byte for both. Only the starting position differs.
    split_source source{text, split, as_text ? split : 0, false, {}};
    Parser_Client client{split_error, split_warning, split_getc};
    // Only the length is cut at split, while the bytes after it are still in memory. A front end
    // that read past its length would see them twice, as the client gives them again.
    Program *p = as_text ? parse_program_text(version, text.data(), split, client, &source)
                         : parse_program(version, client, &source);
    output_digest d;
    d.program(p);
    // Hashing the events in order makes the digest cover when the client was asked as well as what
    // was reported.
    d.messages(source.events);
    if (p) free_program(p);
    return d.h;
}

// Tokens read straight from the text must come out as the byte path makes them, wherever
// the text ends and the client takes over: in the middle of a word, a number, a string, a
// comment or an operator pair, and with the client asked at the same point.
void expect_same_at_splits(const std::string &text, DB_Version version, size_t stride,
                           const char *id) {
    // A split at 0 gives the text front end nothing, so all of it comes through the client. The
    // ASSERT leaves at the first split that differs, which keeps one fault from being reported at
    // each later split.
    for (size_t split = 0; split <= text.size(); split += stride)
        ASSERT_EQ(split_digest(text, split, version, true), split_digest(text, split, version, false))
            << id << " at version " << version << ", split at " << split;
    // The steps of the loop may jump over the end of the text, so the split that hands over all of
    // it is compared separately.
    ASSERT_EQ(split_digest(text, text.size(), version, true),
              split_digest(text, text.size(), version, false))
        << id << " whole, at version " << version;
}

// The large entries (hundreds of literals, targets or clauses) whole, at the current version
// only: they are slow to compile under the sanitizers.
TEST(TextFrontEnd, CorpusAtSplits) {
    constexpr size_t SMALL = 2048;
    for (const corpus_entry &entry : round_trip_corpus()) {
        size_t size = entry.source.size();
        if (size > SMALL) {
            // A stride larger than the text leaves the loop with the split at 0 alone. Together
            // with the whole text that makes two comparisons.
            expect_same_at_splits(entry.source, CURRENT_DB_VERSION, size + 1, entry.id);
            continue;
        }
        // The stride of 1 + size / 16 gives at most 16 splits for an entry of any length: a text
        // of 31 bytes is split at 0, 2, 4 and so on up to 30.
        for (DB_Version version : digest_versions)
            expect_same_at_splits(entry.source, version, 1 + size / 16, entry.id);
    }
}

TEST(TextFrontEnd, LexerEdgesAtEverySplit) {
    // Tokens the text path leaves to the byte path, or stops short of.
    using namespace std::string_literals;
    // Splitting after "1." is the telling case: the next byte, which only the client has, decides
    // between a float and the range dots. The text with \0 needs the s suffix, since a plain
    // literal would end at the NUL and lose what follows.
    const std::string texts[] = {
        "x = 1..5; y = 1.e3; z = .5 + 1.; w = 1e; v = 1e999; u = 99999999999999999999;",
        "a = \"plain\" + \"esc\\\"aped\" + \"cut\n\"; b = \"\\\\\";",
        "/* a\ncomment */ c = #-12 + #7 + # 3 + #- + #123456789012345678901;",
        "d = a[^..$] + b[^.2] + (x |.5) + (x &.y) + (x ^. y) + (x -> y);",
        "e = x / y; /* unterminated",
        "f = x <= y >= z == w != v && u || t << 2 >> 1 => 3;",
        "IF (x) RETURN E_PERM; ENDIF e_type; break; continue; E_INTRPT; ANY;",
        "g = 1;\0h = 2;"s,
        "k = \"\xc3\xa9\" + \xc3 + \x01;",
        "m = 123456789012345678 + 1234567890123456789 + 9223372036854775808;",
    };
    // Stride 1 tries each position, which these short texts can afford. The text itself serves as
    // the id in a failure message.
    for (const std::string &text : texts)
        for (DB_Version version : digest_versions)
            expect_same_at_splits(text, version, 1, text.c_str());
}

TEST(TextFrontEnd, RandomProgramsAtSplits) {
    const program_forms forms{true, {"length", "notify"}};
    for (uint32_t seed = 30000; seed < 30150; seed++) {
        std::string text = random_program(seed, forms);
        // Seeded as in the other random tests, so a quarter of these texts are damaged and splits
        // also fall into unclosed strings and comments.
        std::mt19937 rng(seed);
        if (rng() % 4 == 0) damage(text, rng);
        DB_Version version = static_cast<DB_Version>(seed % (CURRENT_DB_VERSION + 1));
        // The stride of 1 + size / 20 keeps it to at most 20 splits for each program, besides the
        // whole text.
        expect_same_at_splits(text, version, 1 + text.size() / 20, "random program");
    }
}

} // namespace
