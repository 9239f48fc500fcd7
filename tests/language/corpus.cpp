// Test support: the corpus of sample programs.
#include "language/corpus.h"

#include "language/source_text.h"

// Builds a list of sample programs, each a short id with its source text, and returns it by value,
// so a caller owns its copy. The hand-written entries come first in one initializer, and the
// generated ones, where size is the point, are appended after them. A new entry belongs at the
// end, because inserting one earlier shifts the positions of those behind it. The ids are string
// literals and stay valid for the whole run, while an entry owns its source string.
std::vector<corpus_entry> round_trip_corpus() {
    // The last entries here sit at the edge of a one-byte count. With a rest there are 120 + 1 +
    // 133 + 1 = 255 targets. Without one there are 253 + 1 = 254, because an absent rest is noted
    // as the position after the last target, here 255.
    std::vector<corpus_entry> c = {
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
    // Each round adds two values not used before, 1000 to 1299 and "s0" to "s299", so the 600
    // literals outgrow a one-byte index. Small integers would not do, since they are held in the
    // opcode itself and take no literal.
    for (int i = 0; i < 300; i++)
        literals += std::to_string(1000 + i) + ", \"s" + std::to_string(i) + "\", ";
    // Each round ends in a comma, so one more element has to close the list.
    c.push_back({"600 literals", literals + "1};"});
    std::string variables;
    // Halving the index makes each statement read a name that has already appeared: v1 reads v0,
    // v299 reads v149, and v0 reads itself.
    for (int i = 0; i < 300; i++)
        variables += "v" + std::to_string(i) + " = v" + std::to_string(i / 2) + ";\n";
    c.push_back({"300 variables", variables});
    // When $ is reached, l and 300 pending ones are on the stack, so $ itself is the 302nd value.
    c.push_back({"deep stack", "x = l[" + repeat("1 + (", 300) + "$" + repeat(")", 300) + "];"});
    c.push_back(
        {"long vector", repeat("if (x) while (y) x = x + 1000; break; endwhile endif\n", 3500)});
    return c;
}
