// Test support: sample programs in source form. The round-trip corpus covers every construct
// and every operand width; Program_Maker writes random valid programs from the whole grammar.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The id is a bare pointer and must outlive the sample, while the source is owned by it.
struct Sample_Program {
    const char *id;
    std::string source;
};

std::vector<Sample_Program> round_trip_corpus();

// Valid programs from the whole grammar: loop exits only inside loops (and not across a fork),
// markers only inside brackets, scatters and except clauses as the parser accepts them. The
// same seed gives the same programs.
class Program_Maker {
  public:
    // All choices draw on this one generator, so a later program() call depends on how many draws
    // the earlier ones made.
    explicit Program_Maker(uint32_t seed) : rng_(seed) {}

    // Writes one to six statements, each with a nesting budget of 4. Loop, name and bracket state
    // is back at its start after each statement, because the methods that change it also restore
    // it.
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
    // Number of index brackets being written at the moment; expr writes a bare ^ or $ only while
    // it is above zero.
    int brackets_ = 0;

    // Gives 0 to n - 1; n must be positive, as zero would divide by zero.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    // True once in one_in draws on average, so chance(2) is an even choice.
    bool chance(int one_in) { return pick(one_in) == 0; }
    template <size_t N> const char *one_of(const char *const (&words)[N]) { return words[pick(N)]; }

    std::string name() {
        static constexpr const char *names[] = {"a", "b", "x", "Y", "l", "player", "true", "_v9"};
        return one_of(names);
    }

    // One in four is a parenthesized, computed name. These include strings that could not stand
    // bare after the dot, such as one with a blank, and values that are not strings.
    std::string member() {
        static constexpr const char *members[] = {"p", "name", "Foo", "_"};
        static constexpr const char *odd[] = {
            "\"if\"", "\"ENDFOR\"", "\"e_perm\"", "\"a b\"", "\"1x\"", "\"\"", "5", "#0", "x"};
        return chance(4) ? std::string("(") + one_of(odd) + ")" : one_of(members);
    }

    // Half the time a short decimal such as 12.5, otherwise a double made from random bits, which
    // spreads the values over the whole range of exponents.
    std::string float_literal() {
        char buffer[40];
        if (chance(2)) {
            snprintf(buffer, sizeof buffer, "%d.%d", pick(1000), pick(1000));
            return buffer;
        }
        double d;
        // Random bits can also form infinities, NaNs and negative numbers; these are drawn again.
        do {
            uint64_t bits = (uint64_t{rng_()} << 32) | rng_();
            memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d) || d < 0);
        // Seventeen significant digits are enough to read back exactly the same double.
        snprintf(buffer, sizeof buffer, "%.17g", d);
        std::string text = buffer;
        // %g leaves out the point for whole numbers: 4096 prints as "4096" and would read as an
        // integer, so it becomes "4096.0".
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }

    std::string literal() {
        // Mostly boundary values. 97 and -10 are the ends of the range that fits in a one-byte NUM
        // opcode, 98 and -11 lie just outside it, and the last is the smallest signed 64-bit
        // integer.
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
        // A quarter floats, a quarter integers within 99999 of zero, and half from the fixed list.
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
        // Looks only at the last character, so a name such as _v9 gets the blank too, which does
        // no harm. The empty check must come first, as back() needs a character.
        bool digit = !base.empty() && base.back() >= '0' && base.back() <= '9';
        return base_of(base) + (digit ? " ." : ".") + what;
    }

    // Zero to three expressions, about one in five spliced with @. Calls and list displays share
    // it.
    std::string arguments(int depth) {
        std::string s;
        int n = pick(4);
        for (int i = 0; i < n; i++)
            s += std::string(i ? ", " : "") + (chance(5) ? "@" : "") + expr(depth - 1);
        return s;
    }

    // Error codes for a catch expression or an except clause: ANY a third of the time, otherwise
    // E_PERM, half of those with a spliced expression after it.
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
                // The parser refuses a second rest target, so once one is written this case falls
                // through to a plain name.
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
        // A count and not a flag, because indexes nest: closing an inner one must leave markers
        // allowed in the outer. The base was built by the caller before this point, so its own
        // markers depend on the outer brackets alone.
        brackets_++;
        std::string s = base + "[" + expr(depth - 1);
        if (chance(2)) s += ".." + expr(depth - 1);
        brackets_--;
        return s + "]";
    }

    // Targets for plain assignment; scatters are written by a case of their own in expr. The
    // object before the dot is parenthesized, so it needs no help from dot().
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

    // Nested expressions get a smaller depth, so the recursion ends in the leaves below. Binary
    // operators hold three of the 22 cases and come up more often than other forms.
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
            // Outside an index a marker would not be valid, so a parenthesized expression takes
            // its place.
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
            // Operands are left without parentheses, so precedence and associativity decide the
            // tree; a - b * c and a * b - c must both survive unparsing.
            return expr(depth - 1) + " " + one_of(binary) + " " + expr(depth - 1);
        case 13:
            // Half are minus, a quarter each ! and ~.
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
            // The parentheses keep a number from joining the dot. The index skips indexed()
            // because a literal holds no marker, so brackets_ need not be raised.
            return "(" + literal() + ")" + (chance(2) ? "." + member() : "[" + literal() + "]");
        case 20:
            return "#0." + member();
        default:
            // A computed property name, written as base.(expression).
            return dot(expr(depth - 1), "(" + expr(depth - 1) + ")");
        }
    }

    // Zero to two statements. The blanks around them keep an empty body from running the
    // surrounding keywords together, as in "else endif".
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
        // Names act as a stack: cutting back to the old size drops just this loop's names and
        // leaves those of the outer loops, even when a name occurs twice.
        size_t old = names_.size();
        names_.insert(names_.end(), names.begin(), names.end());
        std::string s = body(depth);
        names_.resize(old);
        loops_--;
        return s;
    }

    std::string fork_body(int depth) {
        // break and continue may not cross a fork, so the enclosing loops are set aside while the
        // body is written and put back for the statements after it.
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
        // Names are present only inside loops, but an unnamed exit needs a loop too, so the caller
        // checks loops_ first. The name may be that of an outer loop, not just the innermost.
        if (!names_.empty() && chance(2))
            return word + " " + names_[pick(static_cast<int>(names_.size()))] + ";";
        return word + ";";
    }

    std::string statement(int depth) {
        // Ends the nesting with a small expression statement, since body() passes on depth - 1.
        if (depth <= 0) return expr(1) + ";";
        // Cases 0 to 9 are the special forms; the five values left over make a third of the
        // statements plain expressions.
        switch (pick(15)) {
        case 0:
            return "if (" + expr(depth) + ")" + body(depth) +
                   (chance(2) ? "elseif (" + expr(depth) + ")" + body(depth) : "") +
                   (chance(2) ? "else" + body(depth) : "") + "endif";
        case 1: {
            std::string v = name(), k = name();
            // With two variables both names are opened, so an exit inside may use either; they can
            // also be the same name.
            bool two = chance(2);
            return "for " + v + (two ? ", " + k : "") + " in (" + expr(depth) + ")" +
                   loop_body(depth,
                             two ? std::vector<std::string>{v, k} : std::vector<std::string>{v}) +
                   "endfor";
        }
        case 2: {
            std::string v = name();
            // These brackets hold a range and not an index, so brackets_ stays as it is and no
            // marker is written in the bounds.
            return "for " + v + " in [" + expr(depth) + ".." + expr(depth) + "]" +
                   loop_body(depth, {v}) + "endfor";
        }
        case 3: {
            // A loop without a name still counts in loops_, so a plain break or continue remains
            // possible inside it.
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
            // Outside a loop, or directly in a fork, an empty statement stands in for the exit.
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

