// Tokens, token values, keywords by version and the lexer's messages.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "grammar.tab.h"
#include "language/ast.h"
#include "language/keywords.h"
#include "language/parser.h"

namespace {

// One input with its read position and what was said about it. Its address is the client data:
// lex_all hands it to lexer_begin, which gives it back to the three routines below.
struct source_text {
    std::string text;
    size_t pos = 0;
    std::vector<std::string> messages; // errors as they are, warnings prefixed "W "
};

// The cast makes a byte such as 0xff come back as 255, which the lexer can tell from the -1 of the
// end. At the end pos stays put, so asking again gives -1 again.
int source_getc(void *data) {
    source_text *s = static_cast<source_text *>(data);
    return s->pos < s->text.size() ? static_cast<unsigned char>(s->text[s->pos++]) : -1;
}
void source_error(void *data, const char *m) {
    static_cast<source_text *>(data)->messages.emplace_back(m);
}
// Warnings join the errors in one list, so a case also checks the order in which the two kinds
// arrive.
void source_warning(void *data, const char *m) {
    static_cast<source_text *>(data)->messages.push_back(std::string("W ") + m);
}

struct named_token {
    int token;
    const char *text;
};
// Operators and keywords whose token is not a character code. render searches the table from the
// top and prints the spelling, so the expected strings of the cases read like source.
constexpr named_token named_tokens[] = {
    {tIF, "if"},
    {tELSE, "else"},
    {tELSEIF, "elseif"},
    {tENDIF, "endif"},
    {tFOR, "for"},
    {tIN, "in"},
    {tENDFOR, "endfor"},
    {tRETURN, "return"},
    {tFORK, "fork"},
    {tENDFORK, "endfork"},
    {tWHILE, "while"},
    {tENDWHILE, "endwhile"},
    {tTRY, "try"},
    {tENDTRY, "endtry"},
    {tEXCEPT, "except"},
    {tFINALLY, "finally"},
    {tANY, "ANY"},
    {tBREAK, "break"},
    {tCONTINUE, "continue"},
    {tTO, ".."},
    {tARROW, "=>"},
    {tMAP, "->"},
    {tEQ, "=="},
    {tNE, "!="},
    {tLE, "<="},
    {tGE, ">="},
    {tAND, "&&"},
    {tOR, "||"},
    {tBITOR, "|."},
    {tBITAND, "&."},
    {tBITXOR, "^."},
    {tBITSHL, "<<"},
    {tBITSHR, ">>"},
};

std::string render(int token) {
    char buf[64];
    switch (token) {
    case tINTEGER:
        return "int:" + std::to_string(yylval.integer);
    case tOBJNUM:
        return "obj:" + std::to_string(yylval.integer);
    case tFLOAT:
        // %g keeps six significant digits, so 1.e3 prints as 1000, 1E-2 as 0.01 and
        // 99999999999999999999.5 as 1e+20.
        snprintf(buf, sizeof buf, "float:%g", yylval.real);
        return buf;
    case tSTRING:
        return std::string("str:") + yylval.string;
    case tID:
        return std::string("id:") + yylval.name;
    case tERROR:
        return "err:" + std::to_string(yylval.errcode);
    }
    for (const named_token &n : named_tokens)
        if (n.token == token) return n.text;
    // A one-character token is its own character code and prints as itself. Other values print in
    // hex, so the byte 0x80 shows as \x80 in the expected text.
    if (token >= 0x21 && token < 0x7f) return std::string(1, static_cast<char>(token));
    snprintf(buf, sizeof buf, "\\x%02x", token);
    return buf;
}

// Every token up to the end, separated by blanks; the messages land in source.
std::string lex_all(source_text &source, unsigned version) {
    // The lexer keeps the address of source for its calls back, so source has to stay alive until
    // the last yylex.
    lexer_begin(static_cast<DB_Version>(version), {source_error, source_warning, source_getc},
                &source);
    // The text of strings and names is allocated while tokens are read, so the pool must be open
    // before the first yylex and closed after the last.
    begin_code_allocation();
    std::string tokens;
    // The bound makes a lexer that never reports the end fail its comparison instead of hanging
    // the test.
    for (int i = 0; i < 1000; i++) {
        int token = yylex();
        // Token 0 is the end. A NUL byte in the input gives it too, which is why "a\0b" yields
        // only id:a.
        if (token == 0) break;
        if (!tokens.empty()) tokens += ' ';
        tokens += render(token);
    }
    // The argument 1 discards what the pool holds. That is possible here because render has
    // already copied the text of each token into tokens.
    end_code_allocation(1);
    return tokens;
}

struct lex_case {
    const char *id;
    unsigned version;
    std::string input;
    const char *tokens;
    std::vector<std::string> messages;
};

// A malformed literal ends the input, so "1e 3" gives no token at all, while one out of range is
// reported and lexing goes on: "1e999 2" gives float:0 int:2.
TEST(Lexer, TokensValuesAndMessages) {
    // Integers wrap modulo 2^64: 99999999999999999999 less 5 * 2^64 is 7766279631452241919. The
    // minus of an object number applies after the wrap: 9223372036854775809 becomes
    // -9223372036854775807, so #-9223372036854775809 gives 9223372036854775807.
    const lex_case cases[] = {
        {"float with trailing dot", 17, "1.", "float:1", {}},
        {"dot then exponent", 17, "1.e3", "float:1000", {}},
        {"leading dot", 17, ".5", "float:0.5", {}},
        {"fraction and signed exponents", 17, "2.5e+2 1E-2", "float:250 float:0.01", {}},
        {"range dots after integer", 17, "1..5", "int:1 .. int:5", {}},
        {"dot then word", 17, "1.x", "float:1 id:x", {}},
        {"no floats before version 3", 2, "1.5 .5 1e3", "int:1 . int:5 . int:5 int:1 id:e3", {}},
        {"range dots before version 3", 0, "1..5", "int:1 .. int:5", {}},
        {"exponent without digits", 17, "1e 3", "", {"Line 1:  Malformed floating-point literal"}},
        {"dot exponent without digits",
         17,
         "1.e+x",
         "",
         {"Line 1:  Malformed floating-point literal"}},
        {"float overflow",
         17,
         "1e999 2",
         "float:0 int:2",
         {"Line 1:  Floating-point literal out of range"}},
        {"float underflow is finite", 17, "1e-999", "float:0", {}},
        {"2^63 is the most negative integer",
         17,
         "9223372036854775808 #9223372036854775808 #-9223372036854775808",
         "int:-9223372036854775808 obj:-9223372036854775808 obj:-9223372036854775808",
         {}},
        {"integers past 2^63 wrap with a warning",
         17,
         "99999999999999999999 9223372036854775809 #18446744073709551616 #-9223372036854775809",
         "int:7766279631452241919 int:-9223372036854775807 obj:0 obj:9223372036854775807",
         {"W Line 1:  Integer literal out of range.", "W Line 1:  Integer literal out of range.",
          "W Line 1:  Integer literal out of range.", "W Line 1:  Integer literal out of range."}},
        {"integer past 2^63 before range dots",
         17,
         "18446744073709551617..2",
         "int:1 .. int:2",
         {"W Line 1:  Integer literal out of range."}},
        {"integer past 2^63 before version 3",
         2,
         "18446744073709551617.5",
         "int:1 . int:5",
         {"W Line 1:  Integer literal out of range."}},
        {"float digits past 2^63", 17, "99999999999999999999.5 1e0", "float:1e+20 float:1", {}},
        {"bitwise or before a dot float", 17, "|.5 &.5 ^.5", "|. int:5 &. int:5 ^. int:5", {}},
        {"caret before range dots", 17, "x[^..$]", "id:x [ ^ .. $ ]", {}},
        {"caret alone", 17, "a ^ b", "id:a ^ id:b", {}},
        {"object numbers", 17, "#-12 #0 #1.x", "obj:-12 obj:0 obj:1 . id:x", {}},
        {"object number without digits", 17, "# 1", "", {"Line 1:  Malformed object number"}},
        {"object number minus without digits", 17, "#-x", "", {"Line 1:  Malformed object number"}},
        {"two-character operators",
         17,
         "!= ! && & -> - << <= < == => = >> >= > || | .. .",
         "!= ! && & -> - << <= < == => = >> >= > || | .. .",
         {}},
        {"single characters",
         17,
         "()[]{},;:$?@`'+*/%~",
         "( ) [ ] { } , ; : $ ? @ ` ' + * / % ~",
         {}},
        {"comment skipped", 17, "a/* x ** y */b / c", "id:a id:b / id:c", {}},
        {"comment counts lines", 17, "/* a\nb\n*/ #", "", {"Line 3:  Malformed object number"}},
        {"blank lines count", 17, "\n\r\n\t\v\f #", "", {"Line 3:  Malformed object number"}},
        {"unterminated comment",
         17,
         "x /* abc *",
         "id:x",
         {"Line 1:  End of program while in a comment"}},
        {"string escapes", 17, "\"a\\\"b\" \"\\n\"", "str:a\"b str:n", {}},
        {"string at line end",
         17,
         "\"abc\nx #",
         "str:abc id:x",
         {"Line 1:  Missing quote", "Line 2:  Malformed object number"}},
        {"backslash before line end", 17, "\"ab\\\nx", "str:ab id:x", {"Line 1:  Missing quote"}},
        {"backslash at the end", 17, "\"ab\\", "str:ab", {"Line 1:  Missing quote"}},
        {"string at the end", 17, "\"ab", "str:ab", {"Line 1:  Missing quote"}},
        {"high byte outside a string",
         17,
         "a\x80"
         "b",
         "id:a \\x80 id:b",
         {}},
        {"high byte inside a string", 17, "\"\xff\"", "str:\xff", {}},
        {"NUL ends the input", 17, std::string("a\0b", 3), "id:a", {}},
        {"keywords ignore case", 0, "IF If if EndWhile", "if if if endwhile", {}},
        {"error names ignore case", 0, "E_Perm e_none E_QUOTA", "err:3 err:0 err:14", {}},
        {"later keyword renamed once",
         1,
         "break continue BREAK",
         "id:break id:continue id:BREAK",
         {"W Line 1:  Renaming old use of new keyword: break"}},
        {"keywords at their versions", 2, "try ANY break continue", "try ANY break continue", {}},
        {"E_FLOAT before version 3",
         2,
         "E_FLOAT",
         "id:E_FLOAT",
         {"W Line 1:  Renaming old use of new keyword: E_FLOAT"}},
        {"late error names",
         10,
         "E_FLOAT E_FILE E_EXEC E_INTRPT",
         "err:15 err:16 err:17 err:18",
         {}},
        {"E_INTRPT before version 10",
         9,
         "E_EXEC E_INTRPT",
         "err:17 id:E_INTRPT",
         {"W Line 1:  Renaming old use of new keyword: E_INTRPT"}},
        {"words", 17, "_a1 x_y true ifx", "id:_a1 id:x_y id:true id:ifx", {}},
    };
    for (const lex_case &c : cases) {
        source_text source{c.input, 0, {}};
        EXPECT_EQ(lex_all(source, c.version), c.tokens) << c.id;
        EXPECT_EQ(source.messages, c.messages) << c.id;
    }
}

struct keyword_case {
    const char *word;
    int token;
    // E_NONE for words that are not error names; for those, the error that the tERROR token
    // carries.
    error value;
    unsigned version;
};

TEST(Keywords, TableAndLookup) {
    // The count is fixed here, so adding a word to the table or dropping one means changing this
    // number too.
    EXPECT_EQ(all_keywords().size(), 38u);
    // Pointers are compared, so the lookup has to return the table's own entry, and a word listed
    // twice would fail for one of its two entries.
    for (const keyword &k : all_keywords())
        EXPECT_EQ(find_keyword(k.name), &k) << k.name;
    // find_keyword takes no version. It returns the entry with the version that brought the word
    // in, and the lexer decides from that: E_INTRPT has 10, so at version 9 it is read as a name.
    const keyword_case found[] = {
        {"eNdFoRk", tENDFORK, E_NONE, 0},
        {"in", tIN, E_NONE, 0},              // the shortest word
        {"e_recmove", tERROR, E_RECMOVE, 0}, // and the longest
        {"E_INTRPT", tERROR, E_INTRPT, 10},
        {"any", tANY, E_NONE, 1},
    };
    for (const keyword_case &c : found) {
        const keyword *k = find_keyword(c.word);
        // The checks below read through k, so a missing word must end the test here.
        ASSERT_NE(k, nullptr) << c.word;
        EXPECT_EQ(k->token, c.token) << c.word;
        EXPECT_EQ(k->value, c.value) << c.word;
        EXPECT_EQ(k->version, static_cast<DB_Version>(c.version)) << c.word;
    }
    // These miss by length or are no keyword at all: the empty string, a first letter alone, a
    // keyword with one letter more, and the name of a built-in variable.
    for (const char *word : {"", "i", "iff", "endwhilex", "E_INTRPTS", "player"})
        EXPECT_EQ(find_keyword(word), nullptr) << word;
}

// Every spelling of every word is found whatever the hash puts beside it, only the given length
// is read, and a word one letter off is not taken for a keyword.
TEST(Keywords, EverySpellingAndNearMiss) {
    for (const keyword &k : all_keywords()) {
        std::string upper = k.name, lower = k.name;
        // toupper is defined for unsigned char values and EOF, so a plain char, which may be
        // negative, is cast first.
        for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(find_keyword(upper.c_str()), &k) << upper;
        EXPECT_EQ(find_keyword(lower.c_str()), &k) << lower;
        // The buffer holds one letter more than the word. With the length given the word is found;
        // without it, on the next line, the same buffer is another word and is not.
        EXPECT_EQ(find_keyword((lower + "x").c_str(), lower.size()), &k) << lower;
        EXPECT_EQ(find_keyword((lower + "x").c_str()), nullptr) << lower;
        for (size_t i = 0; i < lower.size(); i++) {
            std::string off = lower;
            // A letter that is q already, as in e_quota, becomes z, so the changed word differs
            // from the keyword at each position.
            off[i] = off[i] == 'q' ? 'z' : 'q';
            EXPECT_EQ(find_keyword(off.c_str()), nullptr) << off;
        }
    }
}

} // namespace
