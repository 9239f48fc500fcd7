// Round trips: a program's unparsed text, in all four combinations of full parenthesization
// and indentation, compiles to the same code (vectors, widths, max_stack, literal pool and
// variable names) and unparses to the same text again; and every instruction of it has a
// line. A corpus covers every construct and every operand width; random programs the rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "language/decompile.h"
#include "language/source_text.h"

namespace {

const auto *registry = ::testing::AddGlobalTestEnvironment(new Builtin_Registry);

// Instructions of every vector have a line within the text (or just after it): all of them in
// a short vector, `lookups` spread over a long one (each lookup decompiles the whole program).
void expect_lines(Program *p, size_t num_lines, size_t lookups, const std::string &id) {
    for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++) {
        const Bytecodes &bc = vector < 0 ? p->main_vector : p->fork_vectors[vector];
        std::vector<unsigned> starts;
        Instruction ins;
        for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
            starts.push_back(pc);
        size_t step = std::max<size_t>(1, starts.size() / lookups);
        std::vector<unsigned> chosen;
        for (size_t i = 0; i < starts.size(); i += step)
            chosen.push_back(starts[i]);
        if (chosen.back() != starts.back()) chosen.push_back(starts.back()); // the final DONE
        for (unsigned pc : chosen) {
            int line = find_line_number(p, vector, pc);
            EXPECT_GE(line, 1) << id << ": vector " << vector << " pc " << pc;
            EXPECT_LE(line, static_cast<int>(num_lines) + 1)
                << id << ": vector " << vector << " pc " << pc;
        }
    }
}

// Compiles source and checks the round trip in every mode, and the lines of up to `lookups`
// instructions of each vector; false when source did not compile.
bool round_trip(const std::string &source, const std::string &id, size_t lookups) {
    std::vector<std::string> errors;
    Program *p = compile_source(source, &errors);
    if (!p) return false;
    for (int mode = 0; mode < 4; mode++) {
        bool fully = mode & 1, indent = mode & 2;
        std::string where = id + (fully ? " fully" : "") + (indent ? " indented" : "");
        std::string text = unparse_text(p, fully, indent);
        Program *again = compile_source(text, &errors);
        EXPECT_NE(again, nullptr) << where << ": " << (errors.empty() ? "" : errors[0]) << "\n"
                                  << text;
        if (!again) continue;
        EXPECT_EQ(program_difference(p, again), "") << where << "\n" << source << "\n" << text;
        EXPECT_EQ(unparse_text(again, fully, indent), text) << where;
        free_program(again);
    }
    expect_lines(p, unparse_lines(p, false, false).size(), lookups, id);
    free_program(p);
    return true;
}

// ---- the corpus ------------------------------------------------------------------------------

struct Corpus_Entry {
    const char *id;
    std::string source;
};

std::vector<Corpus_Entry> corpus() {
    std::vector<Corpus_Entry> c = {
        {"empty", ""},
        {"every statement",
         "for x in (l) endfor for x, i in (l) x = i; endfor for x in [1..2] endfor "
         "while (1) break; endwhile while w (x) continue w; endwhile "
         "fork (0) endfork fork t (1) x = t; endfork return; return 1; "
         "if (a) elseif (b) x = 1; else y = 2; endif "
         "try finally endtry try x = 1; except e (E_PERM, E_TYPE) y = e; except (ANY) endtry"},
        {"every expression",
         "x = {1, 2.5, \"s\", #3, E_PERM, $p, o.p, o.:p, o.(p), o:v(1), $v(), o:(v)(@a), l[1], "
         "l[1..2], l[^..$], -x, !x, ~x, [], [1 -> 2, 3 -> 4], `x ! ANY', `x ! E_PERM => 1', "
         "`x ! E_PERM, E_TYPE', a ? b | c, tostr(1, @l), {}, {@l}};"},
        {"every operator",
         "x = a + b - c * d / e % f ^ g && h || i == j != k < m <= n > o >= p in q;"
         "y = a |. b &. c ^. d << e >> f; z = -a ^ -b;"},
        {"assignments",
         "x = y = 1; l[1] = 2; l[1][2] = 3; l[1..2] = {}; l[1][2..3] = \"ab\"; o.p = 4; "
         "o.p[1] = 5; o.(n)[i][j] = 6; $p = 7; #0.(\"if\") = 8; {a, ?b, ?c = a + 1, @d} = l; "
         "{?e = {f} = l} = l;"},
        {"the repaired forms",
         "return {m[(^).name], m[($):v()], m[(^)[1]], (-5)[1], (-1.5).x, (-0.0):v(), "
         "-5[1], 5 .foo, 1.5.foo, 3.141592653589793, 0.1 + 0.2, 0.30000000000000004, "
         "1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, -9223372036854775808, "
         "9223372036854775807, x.(\"if\"), x.(\"E_PERM\"), #0.(\"1a\"), #0:(\"while\")()};"},
        {"markers deep in brackets",
         "x = l[l[$][^..$ - 1][1]..$][$][^ + ($ * ^)][-$..~^][{^, @$}[1]][[$ -> ^][1]];"},
        {"strings",
         "x = {\"\", \"a\\\"b\", \"\\\\\", \"\x80\xff\", \"/* not a comment */\", \"'\"};"},
        {"objects and errors",
         "x = {#0, #-1, #123456789, E_NONE, E_TYPE, E_DIV, E_PERM, E_PROPNF, E_VERBNF, E_VARNF, "
         "E_INVIND, E_RECMOVE, E_MAXREC, E_RANGE, E_ARGS, E_NACC, E_INVARG, E_QUOTA, E_FLOAT, "
         "E_FILE, E_EXEC, E_INTRPT};"},
        {"catch expressions", "x = `1 / 0 ! E_DIV => `y.z ! ANY' + 1'; y = `o:v() ! @codes'; z = "
                              "`x ! E_PERM, @c => 0';"},
        {"conditionals",
         "x = a ? b ? c | d | (e ? f | g); y = (a ? b | c) ? d | e; z = a ? (b = 1) | (c = 2);"},
        {"builtins and verbs",
         "return {tostr(), toliteral(x), index(a, b, 1), $v(@args), #0:v(), this:(verb)(@args), "
         "player:tell(\"hi\"), caller.name:foo()[1]};"},
        {"named loops and exits",
         "while outer (1) for x, i in (l) while (x) if (i) break outer; elseif (x) continue i; "
         "else break; endif continue; endwhile endfor endwhile"},
        {"nested forks",
         "fork a (1) fork (2) fork c (3) x = 1; endfork endfork y = 2; endfork z = 3;"},
        {"try inside loops and forks",
         "for x in (l) try if (x) break; endif fork (0) try return; finally x = 1; endtry "
         "endfork except e (ANY) continue; endtry endfor"},
        {"keyword-like names", "IF_ = 1; endfor_ = 2; ANY_ = 3; e_perm_ = 4; x.iff = 5;"},
        {"built-in variable names",
         "x = {NUM, OBJ, STR, LIST, ERR, player, this, caller, verb, args, argstr, dobj, dobjstr, "
         "prepstr, iobj, iobjstr, INT, FLOAT, MAP, ANON, WAIF, BOOL, true, false};"},
        {"case of names", "Foo = 1; FOO = 2; foo = FoO + fOO;"},
        {"255 scatter targets with a rest",
         "{" + repeat("a, ", 120) + "?b = 1, " + repeat("c, ", 133) + "@d} = l;"},
        {"254 scatter targets", "{" + repeat("a, ", 253) + "?z = 5} = l;"},
        {"255 except clauses", "try x = 1; " + repeat("except (E_PERM) ", 255) + "endtry"},
    };
    std::string literals = "x = {";
    for (int i = 0; i < 300; i++)
        literals += std::to_string(1000 + i) + ", \"s" + std::to_string(i) + "\", ";
    c.push_back({"600 literals", literals + "1};"});
    std::string variables;
    for (int i = 0; i < 300; i++)
        variables += "v" + std::to_string(i) + " = v" + std::to_string(i / 2) + ";\n";
    c.push_back({"300 variables", variables});
    c.push_back({"deep stack", "x = l[" + repeat("1 + (", 300) + "$" + repeat(")", 300) + "];"});
    c.push_back(
        {"long vector", repeat("if (x) while (y) x = x + 1000; break; endwhile endif\n", 3500)});
    return c;
}

TEST(RoundTrip, Corpus) {
    for (const Corpus_Entry &entry : corpus()) {
        size_t lookups = entry.source.size() > 50000 ? 4 : 64; // the long vector
        EXPECT_TRUE(round_trip(entry.source, entry.id, lookups)) << entry.id;
    }
}

std::string instruction_kind(const Instruction &ins) {
    return std::string(ins.extended >= 0 ? "extended " : "") + ins.info->mnemonic +
           (ins.info->form == FORM_SHORT_VAR ? " (short)" : "");
}

TEST(RoundTrip, CorpusUsesEveryInstruction) {
    std::set<std::string> seen;
    for (const Corpus_Entry &entry : corpus()) {
        Program *p = compile_source(entry.source);
        ASSERT_NE(p, nullptr) << entry.id;
        for (int vector = -1; vector < static_cast<int>(p->num_fork_vectors); vector++) {
            const Bytecodes &bc = vector < 0 ? p->main_vector : p->fork_vectors[vector];
            Instruction ins;
            for (unsigned pc = 0; decode_instruction(bc, pc, &ins); pc += ins.size)
                seen.insert(instruction_kind(ins));
        }
        free_program(p);
    }
    for (int code = 0; code < 256; code++) {
        const uint8_t bytes[] = {static_cast<uint8_t>(code), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        Bytecodes bc{1, 1, 1, 1, 1, const_cast<uint8_t *>(bytes), sizeof bytes, 0};
        Instruction ins;
        if (code != OP_EXTENDED && decode_instruction(bc, 0, &ins) && ins.info->in_use) {
            EXPECT_TRUE(seen.count(instruction_kind(ins))) << instruction_kind(ins);
        }
        const uint8_t extended[] = {OP_EXTENDED, static_cast<uint8_t>(code), 1, 0, 0, 0, 0, 0, 0};
        bc.code = const_cast<uint8_t *>(extended);
        if (decode_instruction(bc, 0, &ins) && ins.info->in_use) {
            EXPECT_TRUE(seen.count(instruction_kind(ins))) << instruction_kind(ins);
        }
    }
}

TEST(RoundTrip, CorpusReachesEveryOperandWidth) {
    const std::vector<Corpus_Entry> entries = corpus();
    auto widths_of = [&](const char *id) {
        for (const Corpus_Entry &e : entries)
            if (e.id == std::string(id)) {
                Program *p = compile_source(e.source);
                const Bytecodes bc = p->main_vector;
                free_program(p);
                return std::vector<int>{bc.label_width, bc.literal_width, bc.var_width,
                                        bc.stack_width};
            }
        ADD_FAILURE() << id;
        return std::vector<int>{};
    };
    EXPECT_EQ(widths_of("600 literals"), (std::vector<int>{2, 2, 1, 1}));
    EXPECT_EQ(widths_of("300 variables"), (std::vector<int>{2, 1, 2, 1}));
    EXPECT_EQ(widths_of("deep stack"), (std::vector<int>{2, 1, 1, 2}));
    EXPECT_EQ(widths_of("long vector"), (std::vector<int>{4, 1, 1, 1}));
}

// ---- random programs -------------------------------------------------------------------------

// Valid programs from the whole grammar: loop exits only inside loops (and not across a fork),
// markers only inside brackets, scatters and except clauses as the parser accepts them.
class Program_Maker {
  public:
    explicit Program_Maker(uint32_t seed) : rng_(seed) {}

    std::string program() {
        std::string text;
        int n = 1 + pick(6);
        for (int i = 0; i < n; i++)
            text += statement(4) + "\n";
        return text;
    }

  private:
    std::mt19937 rng_;
    int loops_ = 0;                  // enclosing loops since the last fork
    std::vector<std::string> names_; // of the enclosing named loops since the last fork
    int brackets_ = 0;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    bool chance(int one_in) { return pick(one_in) == 0; }
    template <size_t N> const char *one_of(const char *const (&words)[N]) { return words[pick(N)]; }

    std::string name() {
        static constexpr const char *names[] = {"a", "b", "x", "Y", "l", "player", "true", "_v9"};
        return one_of(names);
    }

    std::string member() {
        static constexpr const char *members[] = {"p", "name", "Foo", "_"};
        static constexpr const char *odd[] = {
            "\"if\"", "\"ENDFOR\"", "\"e_perm\"", "\"a b\"", "\"1x\"", "\"\"", "5", "#0", "x"};
        return chance(4) ? std::string("(") + one_of(odd) + ")" : one_of(members);
    }

    std::string float_literal() {
        char buffer[40];
        if (chance(2)) {
            snprintf(buffer, sizeof buffer, "%d.%d", pick(1000), pick(1000));
            return buffer;
        }
        double d;
        do {
            uint64_t bits = (uint64_t{rng_()} << 32) | rng_();
            memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d) || d < 0);
        snprintf(buffer, sizeof buffer, "%.17g", d);
        std::string text = buffer;
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }

    std::string literal() {
        static constexpr const char *fixed[] = {"0",
                                                "97",
                                                "98",
                                                "-10",
                                                "-11",
                                                "-0.0",
                                                "\"\"",
                                                "\"a\\\"b\"",
                                                "\"\\\\\"",
                                                "#0",
                                                "#-1",
                                                "#123",
                                                "E_PERM",
                                                "E_INTRPT",
                                                "\"\x80\"",
                                                "1e3",
                                                "-9223372036854775808"};
        switch (pick(4)) {
        case 0:
            return float_literal();
        case 1:
            return (chance(2) ? "-" : "") + std::to_string(pick(100000));
        default:
            return one_of(fixed);
        }
    }

    // A base for ".", ":" or an index: a marker would lex as an operator with the dot.
    static std::string base_of(const std::string &base) {
        return base == "^" || base == "$" ? "(" + base + ")" : base;
    }

    // base.what, with a blank where the dot would join an integer into a float.
    static std::string dot(const std::string &base, const std::string &what) {
        bool digit = !base.empty() && base.back() >= '0' && base.back() <= '9';
        return base_of(base) + (digit ? " ." : ".") + what;
    }

    std::string arguments(int depth) {
        std::string s;
        int n = pick(4);
        for (int i = 0; i < n; i++)
            s += std::string(i ? ", " : "") + (chance(5) ? "@" : "") + expr(depth - 1);
        return s;
    }

    std::string codes(int depth) {
        return chance(3) ? "ANY" : "E_PERM" + std::string(chance(2) ? ", @" + expr(depth - 1) : "");
    }

    std::string scatter(int depth) {
        std::string s = "{";
        int n = 1 + pick(4);
        bool rest = false;
        for (int i = 0; i < n; i++) {
            s += i ? ", " : "";
            switch (pick(4)) {
            case 0:
                s += "?" + name();
                break;
            case 1:
                s += "?" + name() + " = " + expr(depth - 1);
                break;
            case 2:
                if (!rest) {
                    s += "@" + name();
                    rest = true;
                    break;
                }
                [[fallthrough]];
            default:
                s += name();
            }
        }
        return s + "}";
    }

    std::string indexed(int depth, const std::string &base) {
        brackets_++;
        std::string s = base + "[" + expr(depth - 1);
        if (chance(2)) s += ".." + expr(depth - 1);
        brackets_--;
        return s + "]";
    }

    std::string target(int depth) {
        switch (pick(4)) {
        case 0:
            return indexed(depth, name());
        case 1:
            return "(" + expr(depth - 1) + ")." + member();
        case 2:
            return "$" + name();
        default:
            return name();
        }
    }

    std::string expr(int depth) {
        static constexpr const char *binary[] = {"+",  "-",  "*",  "/",  "%",  "^",  "&&",
                                                 "||", "|.", "&.", "^.", "==", "!=", "<",
                                                 "<=", ">",  ">=", "in", "<<", ">>"};
        static constexpr const char *builtins[] = {"tostr", "toliteral", "index", "chr"};
        if (depth <= 0) return chance(2) ? literal() : name();
        switch (pick(22)) {
        case 0:
            return literal();
        case 1:
            return name();
        case 2:
            return dot(expr(depth - 1), member());
        case 3:
            return "$" + name() + (chance(2) ? "(" + arguments(depth) + ")" : "");
        case 4:
            return base_of(expr(depth - 1)) + ":" + member() + "(" + arguments(depth) + ")";
        case 5:
            return indexed(depth, base_of(expr(depth - 1)));
        case 6:
            if (brackets_ == 0) return "(" + expr(depth - 1) + ")";
            return chance(2) ? "^" : "$";
        case 7: // parenthesized, as the left side of an assignment cannot be an operator
            return "(" + target(depth) + " = " + expr(depth - 1) + ")";
        case 8:
            return "(" + scatter(depth) + " = " + expr(depth - 1) + ")";
        case 9:
            return std::string(one_of(builtins)) + "(" + arguments(depth) + ")";
        case 10:
        case 11:
        case 12:
            return expr(depth - 1) + " " + one_of(binary) + " " + expr(depth - 1);
        case 13:
            return std::string(chance(2) ? "-" : chance(2) ? "!" : "~") + expr(depth - 1);
        case 14:
            return "(" + expr(depth - 1) + ")";
        case 15:
            return "{" + arguments(depth) + "}";
        case 16:
            return "[" + (chance(3) ? "" : expr(depth - 1) + " -> " + expr(depth - 1)) + "]";
        case 17:
            return "(" + expr(depth - 1) + " ? " + expr(depth - 1) + " | " + expr(depth - 1) + ")";
        case 18:
            return "`" + expr(depth - 1) + " ! " + codes(depth) +
                   (chance(2) ? " => " + expr(depth - 1) : "") + "'";
        case 19:
            return "(" + literal() + ")" + (chance(2) ? "." + member() : "[" + literal() + "]");
        case 20:
            return "#0." + member();
        default:
            return dot(expr(depth - 1), "(" + expr(depth - 1) + ")");
        }
    }

    std::string body(int depth) {
        std::string s;
        int n = pick(3);
        for (int i = 0; i < n; i++)
            s += " " + statement(depth - 1);
        return s + " ";
    }

    // A loop's body, with the loop (and its names) open for break and continue.
    std::string loop_body(int depth, std::vector<std::string> names) {
        loops_++;
        size_t old = names_.size();
        names_.insert(names_.end(), names.begin(), names.end());
        std::string s = body(depth);
        names_.resize(old);
        loops_--;
        return s;
    }

    std::string fork_body(int depth) {
        int old_loops = loops_;
        std::vector<std::string> old_names = std::move(names_);
        loops_ = 0;
        names_.clear();
        std::string s = body(depth);
        loops_ = old_loops;
        names_ = std::move(old_names);
        return s;
    }

    std::string exit_statement() {
        std::string word = chance(2) ? "break" : "continue";
        if (!names_.empty() && chance(2))
            return word + " " + names_[pick(static_cast<int>(names_.size()))] + ";";
        return word + ";";
    }

    std::string statement(int depth) {
        if (depth <= 0) return expr(1) + ";";
        switch (pick(15)) {
        case 0:
            return "if (" + expr(depth) + ")" + body(depth) +
                   (chance(2) ? "elseif (" + expr(depth) + ")" + body(depth) : "") +
                   (chance(2) ? "else" + body(depth) : "") + "endif";
        case 1: {
            std::string v = name(), k = name();
            bool two = chance(2);
            return "for " + v + (two ? ", " + k : "") + " in (" + expr(depth) + ")" +
                   loop_body(depth,
                             two ? std::vector<std::string>{v, k} : std::vector<std::string>{v}) +
                   "endfor";
        }
        case 2: {
            std::string v = name();
            return "for " + v + " in [" + expr(depth) + ".." + expr(depth) + "]" +
                   loop_body(depth, {v}) + "endfor";
        }
        case 3: {
            std::string w = chance(2) ? name() : "";
            return "while " + w + " (" + expr(depth) + ")" +
                   loop_body(depth,
                             w.empty() ? std::vector<std::string>{} : std::vector<std::string>{w}) +
                   "endwhile";
        }
        case 4:
            return "fork " + (chance(2) ? name() : "") + " (" + expr(depth) + ")" +
                   fork_body(depth) + "endfork";
        case 5:
            return loops_ ? exit_statement() : ";";
        case 6:
            return "return" + (chance(2) ? " " + expr(depth) : "") + ";";
        case 7: {
            std::string s = "try" + body(depth);
            int n = 1 + pick(3);
            for (int i = 0; i < n; i++)
                s += "except " + (chance(2) ? name() : "") + " (" +
                     (i + 1 < n ? "E_PERM" : codes(depth)) + ")" + body(depth);
            return s + "endtry";
        }
        case 8:
            return "try" + body(depth) + "finally" + body(depth) + "endtry";
        case 9:
            return ";";
        default:
            return expr(depth) + ";";
        }
    }
};

TEST(RoundTrip, RandomPrograms) {
    Program_Maker maker(20240612);
    int compiled = 0;
    const int runs = 800;
    for (int i = 0; i < runs; i++) {
        std::string source = maker.program();
        if (round_trip(source, "random program " + std::to_string(i), 12)) compiled++;
    }
    EXPECT_GT(compiled, runs * 9 / 10); // the maker must write valid programs
}

} // namespace
