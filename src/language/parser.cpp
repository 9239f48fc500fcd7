// The lexer, the parse's messages and names, and the front ends that compile source into
// programs. Owns the lexer state, the error count, the names table of the parse under way,
// the built-in lookup and the shared empty program.
#include "language/parser.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "grammar.tab.h"
#include "runtime/hooks.h"
#include "runtime/package.h"
#include "language/ast.h"
#include "language/code_gen.h"
#include "language/keywords.h"
#include "language/sym_table.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "runtime/panic.h"

namespace {

constexpr const char MSG_COMMENT_UNTERMINATED[] = "End of program while in a comment";
constexpr const char MSG_BAD_OBJNUM[] = "Malformed object number";
constexpr const char MSG_BAD_FLOAT[] = "Malformed floating-point literal";
constexpr const char MSG_FLOAT_RANGE[] = "Floating-point literal out of range";
constexpr const char MSG_MISSING_QUOTE[] = "Missing quote";
constexpr const char MSG_INTEGER_RANGE[] = "Integer literal out of range.";
constexpr const char MSG_RENAMING[] = "Renaming old use of new keyword: ";

constexpr int END_OF_INPUT = -1;
constexpr int MAX_UNGET = 5;
constexpr size_t TOKEN_TEXT_SIZE = 1024;

struct lexer_state {
    Parser_Client client;
    void *data;
    const char *cursor, *limit; // the text still to read, before the client is asked
    DB_Version version;
    int line;
    int unget_buffer[MAX_UNGET];
    int unget_count;
    bool ended; // the client has given its end (or a NUL byte): never ask it again
    bool renaming;
    std::string token;
};

// The identifiers met so far, each with its NUL, in blocks that never move: tokens and loop
// names point into them until the parse ends. The first block is kept for the next parse.
struct identifier_store {
    static constexpr size_t BLOCK = 4096;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = 0, room = 0; // in the last block

    const char *keep(const char *name, size_t length) {
        size_t size = length + 1;
        if (room - used < size) {
            room = std::max(BLOCK, size);
            blocks.push_back(std::make_unique<char[]>(room));
            used = 0;
        }
        char *at = blocks.back().get() + used;
        memcpy(at, name, length);
        at[length] = '\0';
        used += size;
        return at;
    }
    void clear() {
        if (blocks.size() > 1 || room > BLOCK) {
            blocks.clear();
            room = 0;
        }
        used = 0;
    }
};

lexer_state lexer;
identifier_store identifiers;
int error_count;
Names *parse_names;
builtin_finder builtin_lookup = number_func_by_name;

/* Reading characters */

int lex_getc() {
    if (lexer.unget_count > 0) return lexer.unget_buffer[--lexer.unget_count];
    if (lexer.cursor != lexer.limit) {
        unsigned char c = static_cast<unsigned char>(*lexer.cursor++);
        if (c != 0) return c;
        lexer.cursor = lexer.limit;
        lexer.ended = true;
        return END_OF_INPUT;
    }
    if (lexer.ended) return END_OF_INPUT;
    int c = lexer.client.getc(lexer.data);
    if (c >= 1) return c;
    lexer.ended = true;
    return END_OF_INPUT;
}

// The end needs no pushing back: once reached it is given again.
void lex_ungetc(int c) {
    if (c == END_OF_INPUT) return;
    assert(lexer.unget_count < MAX_UNGET);
    lexer.unget_buffer[lexer.unget_count++] = c;
}

constexpr bool is_digit(int c) {
    return c >= 0 && ascii_isdigit(static_cast<unsigned char>(c));
}
constexpr bool is_word_start(int c) {
    return c >= 0 && (ascii_isalpha(static_cast<unsigned char>(c)) || c == '_');
}
constexpr bool is_word_char(int c) {
    return is_word_start(c) || is_digit(c);
}

/* Messages */

std::string message(const char *text, const char *name) {
    std::string m = "Line " + std::to_string(lexer.line) + ":  " + text;
    if (name) m += name;
    return m;
}

/* Tokens */

// Skips blanks and comments, counting lines; the first character of the token, or the end.
int skip_to_token() {
    for (;;) {
        int c;
        do {
            c = lex_getc();
            if (c == '\n') lexer.line++;
        } while (c >= 0 && ascii_isspace(static_cast<unsigned char>(c)));
        if (c != '/') return c;
        int next = lex_getc();
        if (next != '*') {
            lex_ungetc(next);
            return c;
        }
        for (int previous = 0;; previous = c) {
            c = lex_getc();
            if (c == END_OF_INPUT) {
                compile_error(MSG_COMMENT_UNTERMINATED);
                return END_OF_INPUT;
            }
            if (c == '\n') lexer.line++;
            if (previous == '*' && c == '/') break;
        }
    }
}

// Collects digits into the token text from c on; the first character after them.
int collect_digits(int c) {
    while (is_digit(c)) {
        lexer.token += static_cast<char>(c);
        c = lex_getc();
    }
    return c;
}

double c_locale_strtod(const char *text) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text, nullptr, c_locale);
}

// The rest of a float whose mantissa is in the token text; c follows the mantissa.
int finish_float(int c) {
    if (c == 'e' || c == 'E') {
        lexer.token += 'e';
        c = lex_getc();
        if (c == '+' || c == '-') {
            lexer.token += static_cast<char>(c);
            c = lex_getc();
        }
        if (!is_digit(c)) {
            compile_error(MSG_BAD_FLOAT);
            lex_ungetc(c);
            return 0;
        }
        c = collect_digits(c);
    }
    lex_ungetc(c);
    double value = c_locale_strtod(lexer.token.c_str());
    if (!std::isfinite(value)) {
        compile_error(MSG_FLOAT_RANGE);
        value = 0.0;
    }
    yylval.real = value;
    return tFLOAT;
}

// 2^63 still reads, as the most negative integer: the unparser writes that integer as a
// minus before 9223372036854775808.
constexpr uint64_t MAX_INTEGER_MAGNITUDE = uint64_t{1} << 63;

// The value of the digits in the token text, modulo 2^64. Larger than 2^63 draws a warning:
// a user's compile fails, while stored text compiled before the check still loads, its
// value wrapped as it always was.
uint64_t digits_value() {
    uint64_t n = 0;
    bool too_big = false;
    for (char d : lexer.token) {
        uint64_t digit = static_cast<uint64_t>(d - '0');
        too_big = too_big || n > (MAX_INTEGER_MAGNITUDE - digit) / 10;
        n = n * 10 + digit;
    }
    if (too_big) compile_warning(MSG_INTEGER_RANGE, nullptr);
    return n;
}

int integer_token(int next) {
    yylval.integer = static_cast<Num>(digits_value());
    lex_ungetc(next);
    return tINTEGER;
}

// The digits are in the token text unless they turn out to start a float.
int lex_number(int c) {
    c = collect_digits(c);
    if (lexer.version < DBV_FLOAT) return integer_token(c);
    if (c == '.') {
        int next = lex_getc();
        if (next == '.') { // "1..": the range dots follow an integer
            lex_ungetc(next);
            return integer_token(c);
        }
        lexer.token += '.';
        return finish_float(collect_digits(next));
    }
    if (c == 'e' || c == 'E') return finish_float(c);
    return integer_token(c);
}

int lex_object_number() {
    int c = lex_getc();
    bool negative = c == '-';
    if (negative) c = lex_getc();
    if (!is_digit(c)) {
        compile_error(MSG_BAD_OBJNUM);
        lex_ungetc(c);
        return 0;
    }
    lex_ungetc(collect_digits(c));
    uint64_t n = digits_value();
    yylval.integer = static_cast<Num>(negative ? 0 - n : n);
    return tOBJNUM;
}

// Appends to the token text the run of characters from the cursor on that pass `keep`, in
// one step; with a character pushed back, or no text, the caller goes a character at a time.
template <typename Keep> void take_run(Keep keep) {
    if (lexer.unget_count > 0) return;
    const char *end = lexer.cursor;
    while (end != lexer.limit && keep(static_cast<unsigned char>(*end))) end++;
    lexer.token.append(lexer.cursor, static_cast<size_t>(end - lexer.cursor));
    lexer.cursor = end;
}

// Stands for itself inside a string literal, the literal going on after it.
constexpr bool is_plain_string_char(int c) {
    return c != '"' && c != '\\' && c != '\n' && c != 0;
}

// A backslash keeps the next character, but a line end (escaped or not) or the end of
// input ends the literal: stored program text never holds a line feed inside a string.
int lex_string() {
    for (;;) {
        int c = lex_getc();
        if (c == '"') break;
        if (c == '\\') c = lex_getc();
        if (c == '\n' || c == END_OF_INPUT) {
            compile_error(MSG_MISSING_QUOTE);
            if (c == '\n') lexer.line++;
            break;
        }
        lexer.token += static_cast<char>(c);
        take_run(is_plain_string_char);
    }
    yylval.string = alloc_string(lexer.token.c_str());
    return tSTRING;
}

// The token of a whole word: a keyword of the version, or an identifier.
int word_token(const char *word, size_t length) {
    const keyword *k = find_keyword(word, length);
    if (k && k->version <= lexer.version) {
        if (k->token == tERROR) yylval.errcode = k->value;
        return k->token;
    }
    yylval.name = identifiers.keep(word, length);
    if (k && !lexer.renaming) {
        compile_warning(MSG_RENAMING, yylval.name);
        lexer.renaming = true;
    }
    return tID;
}

int lex_word(int c) {
    while (is_word_char(c)) {
        lexer.token += static_cast<char>(c);
        take_run(is_word_char);
        c = lex_getc();
    }
    lex_ungetc(c);
    return word_token(lexer.token.data(), lexer.token.size());
}

struct operator_pair {
    char first;
    char second;
    int token;
};

// Two-character operators, found before their one-character prefixes.
constexpr operator_pair operator_pairs[] = {
    {'!', '=', tNE},     {'&', '.', tBITAND}, {'&', '&', tAND},    {'-', '>', tMAP},
    {'<', '<', tBITSHL}, {'<', '=', tLE},     {'=', '=', tEQ},     {'=', '>', tARROW},
    {'>', '>', tBITSHR}, {'>', '=', tGE},     {'^', '.', tBITXOR}, {'|', '.', tBITOR},
    {'|', '|', tOR},     {'.', '.', tTO},
};

// Whether each byte starts one of the pairs: most operators do not, and skip the search.
constexpr std::array<bool, 256> pair_starts = [] {
    std::array<bool, 256> starts{};
    for (const operator_pair &p : operator_pairs) starts[static_cast<unsigned char>(p.first)] = true;
    return starts;
}();

bool starts_operator_pair(int c) {
    return c >= 0 && pair_starts[static_cast<unsigned>(c)];
}

// An operator or any other single character (which the grammar may not know: a lone `&',
// a byte above 127).
int lex_operator(int c) {
    if (!starts_operator_pair(c)) return c;
    int next = lex_getc();
    if (c == '^' && next == '.') { // "^..": the first-element marker before the range dots
        int third = lex_getc();
        lex_ungetc(third);
        if (third == '.') {
            lex_ungetc(next);
            return c;
        }
    }
    for (const operator_pair &p : operator_pairs)
        if (p.first == c && p.second == next) return p.token;
    lex_ungetc(next);
    return c;
}

/* Tokens straight from the text */

// Most tokens lie wholly inside the text in hand, with the byte that ends them after them.
// Those are read here from the text without the byte-at-a-time path; anything else (a
// comment, a float, an escape in a string, a token that meets the end of the text, a NUL
// byte) is left to that path, from the token's first byte. Since the byte that ends a token
// here is always in the text, the client is never asked sooner than that path would ask it.
enum char_class : uint8_t {
    C_SPACE = 1,
    C_DIGIT = 2,
    C_WORD_START = 4,
    C_WORD = 8,   // letters, digits and "_"
    C_PLAIN = 16, // stands for itself in a string literal
    C_SINGLE = 32, // a token by itself, the start of no longer one
};

constexpr std::array<uint8_t, 256> char_classes = [] {
    std::array<uint8_t, 256> classes{};
    for (int c = 0; c < 256; c++) {
        uint8_t k = 0;
        if (ascii_isspace(static_cast<unsigned char>(c))) k |= C_SPACE;
        if (is_digit(c)) k |= C_DIGIT | C_WORD;
        if (is_word_start(c)) k |= C_WORD_START | C_WORD;
        if (is_plain_string_char(c)) k |= C_PLAIN;
        bool starts_longer = c == 0 || c == '#' || c == '.' || c == '"' || c == '/' ||
                             pair_starts[static_cast<unsigned>(c)];
        if (!(k & (C_SPACE | C_WORD)) && !starts_longer) k |= C_SINGLE;
        classes[static_cast<size_t>(c)] = k;
    }
    return classes;
}();

bool has_class(const char *at, uint8_t classes) {
    return char_classes[static_cast<unsigned char>(*at)] & classes;
}

// The end of the run of `classes` bytes from `at`, at the latest the end of the text.
const char *run_end(const char *at, uint8_t classes) {
    while (at != lexer.limit && has_class(at, classes)) at++;
    return at;
}

// Up to 18 digits cannot pass 2^63, and so need neither the range check nor its warning.
constexpr ptrdiff_t SAFE_DIGITS = 18;

// The digits from `at` as a number, when at most SAFE_DIGITS of them end inside the text;
// *end is then set past them.
bool short_digits(const char *at, const char **end, Num *value) {
    const char *stop = run_end(at, C_DIGIT);
    if (stop == at || stop == lexer.limit || stop - at > SAFE_DIGITS) return false;
    Num n = 0;
    for (const char *d = at; d != stop; d++) n = n * 10 + (*d - '0');
    *end = stop;
    *value = n;
    return true;
}

// Each of these takes the token whose first byte is at the cursor, or leaves the cursor
// there and answers false.
bool word_from_text(int *token) {
    const char *end = run_end(lexer.cursor + 1, C_WORD);
    if (end == lexer.limit) return false;
    const char *word = lexer.cursor;
    lexer.cursor = end;
    *token = word_token(word, static_cast<size_t>(end - word));
    return true;
}

// An integer; one going on as a float is the other path's.
bool integer_from_text(int *token) {
    const char *end;
    Num n;
    if (!short_digits(lexer.cursor, &end, &n)) return false;
    if (lexer.version >= DBV_FLOAT && (*end == '.' || *end == 'e' || *end == 'E')) return false;
    lexer.cursor = end;
    yylval.integer = n;
    *token = tINTEGER;
    return true;
}

bool object_number_from_text(int *token) {
    const char *digits = lexer.cursor + 1;
    bool negative = digits != lexer.limit && *digits == '-';
    if (negative) digits++;
    const char *end;
    Num n;
    if (digits == lexer.limit || !short_digits(digits, &end, &n)) return false;
    lexer.cursor = end;
    yylval.integer = negative ? -n : n;
    *token = tOBJNUM;
    return true;
}

// A string literal without escapes, closed on its line.
bool string_from_text(int *token) {
    const char *text = lexer.cursor + 1;
    const char *end = run_end(text, C_PLAIN);
    if (end == lexer.limit || *end != '"') return false;
    lexer.token.assign(text, static_cast<size_t>(end - text));
    lexer.cursor = end + 1;
    yylval.string = alloc_string(lexer.token.c_str());
    *token = tSTRING;
    return true;
}

// An operator that may be the first of a pair; not a comment, a float after a dot, or a
// caret that may precede the range dots.
bool pair_operator_from_text(int *token) {
    const char *at = lexer.cursor;
    if (at + 1 == lexer.limit) return false;
    char c = at[0], next = at[1];
    if ((c == '/' && next == '*') || (c == '^' && next == '.')) return false;
    if (c == '.' && lexer.version >= DBV_FLOAT && has_class(at + 1, C_DIGIT)) return false;
    for (const operator_pair &p : operator_pairs)
        if (p.first == c && p.second == next) {
            lexer.cursor = at + 2;
            *token = p.token;
            return true;
        }
    lexer.cursor = at + 1;
    *token = static_cast<unsigned char>(c);
    return true;
}

// Skips blanks, counting lines, then takes the token that follows when the text settles it.
// Only with nothing pushed back: the cursor is then where the input stands.
bool token_from_text(int *token) {
    const char *at = lexer.cursor;
    for (; at != lexer.limit && has_class(at, C_SPACE); at++)
        if (*at == '\n') lexer.line++;
    lexer.cursor = at;
    if (at == lexer.limit) return false;
    unsigned char c = static_cast<unsigned char>(*at);
    uint8_t k = char_classes[c];
    if (k & C_SINGLE) {
        lexer.cursor = at + 1;
        *token = c;
        return true;
    }
    if (k & C_WORD_START) return word_from_text(token);
    if (k & C_DIGIT) return integer_from_text(token);
    if (c == '"') return string_from_text(token);
    if (c == '#') return object_number_from_text(token);
    if (c == '/' || c == '.' || pair_starts[c]) return pair_operator_from_text(token);
    return false;
}

} // namespace

/* The lexer and the parse's services to the grammar */

void lexer_begin(DB_Version version, Parser_Client client, void *data, const char *text,
                 size_t length) {
    lexer.client = client;
    lexer.data = data;
    lexer.cursor = text;
    lexer.limit = text + length;
    lexer.version = version;
    lexer.line = 1;
    lexer.unget_count = 0;
    lexer.ended = false;
    lexer.renaming = false;
    lexer.token.clear();
    lexer.token.reserve(TOKEN_TEXT_SIZE);
    identifiers.clear();
    error_count = 0;
}

namespace {

// The token from the unget buffer, the client, or any text token_from_text leaves; kept out
// of line so that yylex's common path stays small.
[[gnu::noinline]] int lex_byte_by_byte() {
    lexer.token.clear();
    int c = skip_to_token();
    if (c == END_OF_INPUT) return 0;
    if (c == '#') return lex_object_number();
    if (is_digit(c)) return lex_number(c);
    if (c == '.' && lexer.version >= DBV_FLOAT) {
        int next = lex_getc();
        if (is_digit(next)) {
            lexer.token += '.';
            return finish_float(collect_digits(next));
        }
        lex_ungetc(next);
    }
    if (c == '"') return lex_string();
    if (is_word_start(c)) return lex_word(c);
    return lex_operator(c);
}

} // namespace

int yylex() {
    int token;
    if (lexer.unget_count == 0 && token_from_text(&token)) return token;
    return lex_byte_by_byte();
}

void compile_error(const char *text, const char *name) {
    error_count++;
    lexer.client.error(lexer.data, message(text, name).c_str());
}

void compile_warning(const char *text, const char *name) {
    if (lexer.client.warning)
        lexer.client.warning(lexer.data, message(text, name).c_str());
    else
        compile_error(text, name);
}

void yyerror(const char *text) {
    compile_error(text);
}

int compile_name_slot(const char *name) {
    return find_or_add_name(&parse_names, name);
}

unsigned compile_builtin_number(const char *name) {
    return builtin_lookup(name);
}

builtin_finder set_builtin_lookup(builtin_finder lookup) {
    builtin_finder previous = builtin_lookup;
    builtin_lookup = lookup;
    return previous;
}

/* parse_program */

namespace {

bool spelled_like_keyword(const char *name) {
    for (const keyword &k : all_keywords())
        if (ascii_strcasecmp(k.name, name) == 0) return true;
    return false;
}

// Variables spelled like keywords of a later version than the program's get a trailing
// "_" (as many as make them unique), so that the program reads back at any version.
void rename_keyword_variables(Names *names, DB_Version version) {
    for (unsigned slot = first_user_slot(version); slot < names->size; slot++) {
        if (!spelled_like_keyword(names->names[slot])) continue;
        std::string renamed = names->names[slot];
        do
            renamed += '_';
        while (find_name(names, renamed.c_str()) >= 0);
        rename_name(names, static_cast<int>(slot), renamed.c_str());
    }
}

// The parse of the source lexer_begin has selected.
Program *compile_source(DB_Version version) {
    grammar_begin();
    parse_names = new_builtin_names(version);
    begin_code_allocation();

    yyparse();

    bool failed = error_count > 0;
    Stmt *tree = grammar_end(failed);
    identifiers.clear();
    if (failed) {
        end_code_allocation(1);
        free_names(parse_names);
        parse_names = nullptr;
        return nullptr;
    }
    if (lexer.renaming) rename_keyword_variables(parse_names, version);
    Program *program = generate_code(tree, version);
    // The tree goes with its pool, all at once: the program holds references of its own.
    end_code_allocation(1);
    names_to_program(parse_names, program);
    parse_names = nullptr;
    return program;
}

} // namespace

Program *parse_program(DB_Version version, Parser_Client client, void *data) {
    lexer_begin(version, client, data, nullptr, 0);
    return compile_source(version);
}

Program *parse_program_text(DB_Version version, const char *text, size_t length,
                            Parser_Client client, void *data) {
    lexer_begin(version, client, data, text, length);
    return compile_source(version);
}

/* parse_list_as_program */

namespace {

struct list_source {
    Var lines;
    Num line; // 1-based index of the line being read
    const char *next;
    std::vector<std::string> errors;
};

int list_getc(void *data) {
    list_source *source = static_cast<list_source *>(data);
    if (task_timed_out || source->line > list_length(source->lines)) return END_OF_INPUT;
    if (!source->next) source->next = source->lines.v.list[source->line].v.str;
    if (*source->next) return static_cast<unsigned char>(*source->next++);
    source->line++;
    source->next = nullptr;
    return '\n';
}

void list_error(void *data, const char *message) {
    static_cast<list_source *>(data)->errors.emplace_back(message);
}

} // namespace

Program *parse_list_as_program(Var lines, Var *errors) {
    list_source source = {lines, 1, nullptr, {}};
    Program *program = parse_program(CURRENT_DB_VERSION, {list_error, nullptr, list_getc}, &source);
    *errors = new_list(static_cast<int>(source.errors.size()));
    for (size_t i = 0; i < source.errors.size(); i++)
        errors->v.list[i + 1] = str_dup_var(source.errors[i].c_str());
    return program;
}

Program *null_program() {
    static Program *empty = nullptr;
    if (!empty) {
        Var no_lines = new_list(0), errors;
        empty = parse_list_as_program(no_lines, &errors);
        free_var(no_lines);
        free_var(errors);
        if (!empty) panic_vesk("Can't create the null program!");
    }
    return empty;
}
