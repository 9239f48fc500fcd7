// The unparser and the line layout of program text. Expressions and statement lists are
// printed over explicit work stacks, so deep nesting and long chains never deepen the call
// stack. Owns the precedence and operator tables.
#include "language/unparse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/package.h"
#include "language/decompile.h"
#include "language/keywords.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/numbers.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

// ---- layout ----------------------------------------------------------------------------------

namespace {

// A statement with a body whose lines are being visited: the statement, the arm or clause
// whose body is open, and where its lines go on (each kind counts its own stages).
struct open_statement {
    const Stmt *s;
    const void *part;
    unsigned depth;
    uint8_t stage;
};

// A statement of one line, with no body.
bool is_simple(const Stmt *s) {
    switch (s->kind) {
    case SK_IF:
    case SK_FOR_LIST:
    case SK_FOR_RANGE:
    case SK_WHILE:
    case SK_FORK:
    case SK_TRY_EXCEPT:
    case SK_TRY_FINALLY:
        return false;
    default:
        return true;
    }
}

const Stmt *loop_body(const Stmt *s) {
    switch (s->kind) {
    case SK_FOR_LIST:
        return s->s.list.body;
    case SK_FOR_RANGE:
        return s->s.range.body;
    case SK_WHILE:
        return s->s.loop.body;
    default:
        return s->s.fork.body;
    }
}

// Visits the lines of open statements. Each advance visits a statement's lines from its stage
// on as far as its next body that has statements, and answers that body, the statement then
// waiting for it; or null, once its last line is visited or the visit stopped the walk. A body
// end follows each arm, clause and try body.
template <typename Visit> struct layout_walker {
    Visit &visit;
    bool stopped = false;

    bool line(const open_statement &f, layout_kind kind, const Cond_Arm *arm = nullptr,
              const Except_Arm *clause = nullptr) {
        stopped = !visit(layout_line{kind, f.depth, f.s, arm, clause});
        return !stopped;
    }

    const Stmt *advance(open_statement &f) {
        switch (f.s->kind) {
        case SK_IF:
            return advance_if(f);
        case SK_TRY_EXCEPT:
            return advance_try_except(f);
        case SK_TRY_FINALLY:
            return advance_try_finally(f);
        default:
            return advance_loop(f);
        }
    }

    // Stage 1 after an arm's body, 2 after the else body.
    const Stmt *advance_if(open_statement &f) {
        const Stmt *s = f.s;
        const auto *arm = static_cast<const Cond_Arm *>(f.part);
        if (f.stage == 0) {
            f.stage = 1;
            arm = s->s.cond.if_arms;
            if (arm) {
                if (!line(f, LAY_IF, arm)) return nullptr;
                f.part = arm;
                if (arm->body) return arm->body;
            }
        }
        if (f.stage == 1) {
            while (arm) {
                if (!line(f, LAY_BODY_END, arm)) return nullptr;
                if (!(arm = arm->next)) break;
                if (!line(f, LAY_ELSEIF, arm)) return nullptr;
                if (arm->body) {
                    f.part = arm;
                    return arm->body;
                }
            }
            f.stage = 2;
            if (s->s.cond.else_body) return line(f, LAY_ELSE) ? s->s.cond.else_body : nullptr;
        }
        line(f, LAY_ENDIF);
        return nullptr;
    }

    const Stmt *advance_loop(open_statement &f) {
        if (f.stage == 0) {
            f.stage = 1;
            if (!line(f, LAY_HEAD)) return nullptr;
            if (const Stmt *body = loop_body(f.s)) return body;
        }
        line(f, LAY_END);
        return nullptr;
    }

    // Stage 1 after the try body, 2 after a clause's body.
    const Stmt *advance_try_except(open_statement &f) {
        const Stmt *s = f.s;
        const auto *clause = static_cast<const Except_Arm *>(f.part);
        switch (f.stage) {
        case 0:
            f.stage = 1;
            if (!line(f, LAY_TRY)) return nullptr;
            if (s->s.catch_stmt.body) return s->s.catch_stmt.body;
            [[fallthrough]];
        case 1:
            f.stage = 2;
            if (!line(f, LAY_BODY_END)) return nullptr;
            clause = s->s.catch_stmt.clauses;
            break;
        default:
            if (!line(f, LAY_BODY_END, nullptr, clause)) return nullptr;
            clause = clause->next;
            break;
        }
        for (; clause; clause = clause->next) {
            if (!line(f, LAY_EXCEPT, nullptr, clause)) return nullptr;
            if (clause->body) {
                f.part = clause;
                return clause->body;
            }
            if (!line(f, LAY_BODY_END, nullptr, clause)) return nullptr;
        }
        line(f, LAY_ENDTRY);
        return nullptr;
    }

    // Stage 1 after the try body, 2 after the finally body.
    const Stmt *advance_try_finally(open_statement &f) {
        const Stmt *s = f.s;
        switch (f.stage) {
        case 0:
            f.stage = 1;
            if (!line(f, LAY_TRY)) return nullptr;
            if (s->s.finally_stmt.body) return s->s.finally_stmt.body;
            [[fallthrough]];
        case 1:
            f.stage = 2;
            if (!line(f, LAY_BODY_END) || !line(f, LAY_FINALLY)) return nullptr;
            if (s->s.finally_stmt.finally_body) return s->s.finally_stmt.finally_body;
            [[fallthrough]];
        default:
            line(f, LAY_ENDTRY);
            return nullptr;
        }
    }
};

// The statements of a list are visited in turn; one with a body opens on the stack, which
// holds the statements whose bodies are being visited, the innermost on top. When a list
// ends, the statement whose body it was goes on. The stack is kept from walk to walk (a walk
// inside a visit makes its own).
template <typename Visit> void walk_lines(const Stmt *stmts, Visit &&visit) {
    static thread_local std::vector<open_statement> kept;
    std::vector<open_statement> open;
    open.swap(kept);
    open.clear();
    layout_walker<Visit> walker{visit};
    const Stmt *s = stmts; // the next statement of the list being visited
    unsigned depth = 0;
    for (;;) {
        if (s && is_simple(s)) {
            if (!visit(layout_line{LAY_SIMPLE, depth, s, nullptr, nullptr})) break;
            s = s->next;
            continue;
        }
        if (s)
            open.push_back({s, nullptr, depth, 0});
        else if (open.empty())
            break;
        open_statement &f = open.back();
        if (const Stmt *body = walker.advance(f)) {
            s = body;
            depth = f.depth + 1;
            continue;
        }
        if (walker.stopped) break;
        s = f.s->next;
        depth = f.depth;
        open.pop_back();
    }
    open.swap(kept);
}

} // namespace

void walk_layout(const Stmt *stmts, const std::function<bool(const layout_line &)> &visit) {
    walk_lines(stmts, visit);
}

// ---- tables ----------------------------------------------------------------------------------

namespace {

constexpr int PREC_UNARY = 10;
constexpr int PREC_POSTFIX = 11; // property, verb call, index, range

struct kind_row {
    Expr_Kind kind;
    int8_t precedence;
    const char *text; // a two-operand or one-operand kind's operator, blanks included
};

constexpr kind_row kind_rows[] = {
    {EK_ASSIGN, 1, nullptr},  {EK_COND, 2, nullptr},   {EK_OR, 3, " || "},
    {EK_AND, 3, " && "},      {EK_EQ, 4, " == "},      {EK_NE, 4, " != "},
    {EK_LT, 4, " < "},        {EK_LE, 4, " <= "},      {EK_GT, 4, " > "},
    {EK_GE, 4, " >= "},       {EK_IN, 4, " in "},      {EK_BITOR, 5, " |. "},
    {EK_BITAND, 5, " &. "},   {EK_BITXOR, 5, " ^. "},  {EK_BITSHL, 6, " << "},
    {EK_BITSHR, 6, " >> "},   {EK_ADD, 7, " + "},      {EK_SUB, 7, " - "},
    {EK_MUL, 8, " * "},       {EK_DIV, 8, " / "},      {EK_MOD, 8, " % "},
    {EK_POW, 9, " ^ "},       {EK_NEGATE, 10, "-"},    {EK_COMPLEMENT, 10, "~"},
    {EK_NOT, 10, "!"},        {EK_PROP, 11, nullptr},  {EK_VERB, 11, nullptr},
    {EK_INDEX, 11, nullptr},  {EK_RANGE, 11, nullptr}, {EK_LITERAL, 12, nullptr},
    {EK_VAR, 12, nullptr},    {EK_LIST, 12, nullptr},  {EK_CALL, 12, nullptr},
    {EK_FIRST, 12, nullptr},  {EK_LAST, 12, nullptr},  {EK_CATCH, 12, nullptr},
    {EK_SCATTER, 0, nullptr}, {EK_MAP, 0, nullptr},
};

constexpr int NUM_EXPR_KINDS = EK_COMPLEMENT + 1;

struct kind_info {
    int8_t precedence = 0;
    const char *text = nullptr;
    uint8_t length = 0; // of text
    bool known = false;
};

constexpr std::array<kind_info, NUM_EXPR_KINDS> build_kind_table() {
    std::array<kind_info, NUM_EXPR_KINDS> table{};
    for (const kind_row &r : kind_rows) {
        uint8_t length = 0;
        while (r.text && r.text[length])
            length++;
        table[r.kind] = {r.precedence, r.text, length, true};
    }
    return table;
}

constexpr std::array<kind_info, NUM_EXPR_KINDS> kind_table = build_kind_table();

const kind_info &info_of(const Expr *e) {
    static constexpr kind_info unknown{};
    return e->kind >= 0 && e->kind < NUM_EXPR_KINDS ? kind_table[e->kind] : unknown;
}

int precedence(const Expr *e) {
    return info_of(e).precedence;
}

// ---- literals --------------------------------------------------------------------------------

bool is_literal(const Expr *e, var_type type) {
    return e->kind == EK_LITERAL && e->e.value.type == type;
}

// A literal written with a leading minus.
bool negative_literal(const Expr *e) {
    return (is_literal(e, TYPE_INT) && e->e.value.v.num < 0) ||
           (is_literal(e, TYPE_FLOAT) && std::signbit(e->e.value.v.fnum));
}

bool identifier_literal(const Expr *e) {
    return is_literal(e, TYPE_STR) && ok_identifier(e->e.value.v.str);
}

bool system_object(const Expr *e) {
    return is_literal(e, TYPE_OBJ) && e->e.value.v.obj == 0;
}

// ---- expressions -----------------------------------------------------------------------------

// Copies n bytes. Most texts of a program are short names, words and numbers: up to 16 bytes
// are copied as two words or two halves that may overlap, without a call; each load and store
// stays inside the n bytes.
[[gnu::always_inline]] inline void copy_text(char *to, const char *from, size_t n) {
    auto two = [&](auto word) {
        constexpr size_t size = sizeof word;
        decltype(word) last;
        std::memcpy(&word, from, size);
        std::memcpy(&last, from + n - size, size);
        std::memcpy(to, &word, size);
        std::memcpy(to + n - size, &last, size);
    };
    if (n > 16)
        std::memcpy(to, from, n);
    else if (n >= 8)
        two(uint64_t{});
    else if (n >= 4)
        two(uint32_t{});
    else if (n > 0) { // 1 to 3 bytes: the first, the middle and the last
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The text printed so far, written straight into the caller's room, which grows ahead of the
// text only when an append would pass its end: most appends are a bounds check and a copy.
class text_out {
  public:
    explicit text_out(text_room &room)
        : room_(room), base_(room.at), next_(room.at), limit_(room.limit) {}
    text_out(const text_out &) = delete;
    text_out &operator=(const text_out &) = delete;
    ~text_out() { room_.at = next_; }
    void append(const char *t, size_t n) {
        if (n > static_cast<size_t>(limit_ - next_)) grow(n);
        copy_text(next_, t, n);
        next_ += n;
    }
    void push_back(char c) {
        if (next_ == limit_) grow(1);
        *next_++ = c;
    }
    text_out &operator+=(char c) {
        push_back(c);
        return *this;
    }
    text_out &operator+=(const char *t) {
        append(t, std::strlen(t));
        return *this;
    }
    void blanks(size_t n) {
        if (n > static_cast<size_t>(limit_ - next_)) grow(n);
        std::memset(next_, ' ', n);
        next_ += n;
    }
    size_t size() const { return static_cast<size_t>(next_ - base_); }
    // The text so far with a null after it, valid until the next append.
    const char *c_str() {
        if (next_ == limit_) grow(1);
        *next_ = '\0';
        return base_;
    }
    void clear() { next_ = base_; }

  private:
    text_room &room_;
    char *base_, *next_, *limit_; // the text's start, its end, the room's end

    [[gnu::noinline]] void grow(size_t n) {
        size_t used = size();
        room_.at = next_;
        room_.grow(room_, n);
        next_ = room_.at;
        base_ = next_ - used;
        limit_ = room_.limit;
    }
};

// A room at the end of a string, the string cut back to the text when the room is done.
struct string_room : text_room {
    std::string &s;
    explicit string_room(std::string &text)
        : text_room{text.data() + text.size(), text.data() + text.size(), grow_string}, s(text) {}
    string_room(const string_room &) = delete;
    string_room &operator=(const string_room &) = delete;
    ~string_room() { s.resize(static_cast<size_t>(at - s.data())); }

    // With room to spare, so that a long text grows seldom.
    static void grow_string(text_room &room, size_t n) {
        static constexpr size_t SPARE = 1024;
        std::string &s = static_cast<string_room &>(room).s;
        auto used = static_cast<size_t>(room.at - s.data());
        s.resize(used + n + SPARE);
        room.at = s.data() + used;
        room.limit = s.data() + s.size();
    }
};

struct printer;

// A node whose text waits on a child's: where its printing goes on once the child is printed.
struct pending {
    const Expr *e;
    const void *item; // in a list of arguments, pairs or targets, the one whose child waits
    uint8_t how; // a resume_kind
    uint8_t stage;
    bool close; // the child is parenthesized: ")" follows it
};

// The stage of a node with only a parenthesis, if any, still to print.
constexpr uint8_t DONE = 255;

struct printer {
    const Program *prog;
    bool fully;
    text_out line; // the text printed so far, the line being printed at its end
    Stream *scratch;
    std::vector<pending> waiting; // the nodes that wait on a child, the innermost on top
    // Some line holds a line feed of its own. Only a literal's text can: names are
    // identifiers, and the other words are the printer's own.
    bool line_feed = false;
};

const char *name_of(const printer &pr, int32_t slot) {
    return pr.prog->var_names[slot];
}

// Fixed text, its length known when compiled.
template <size_t N> void put(printer &pr, const char (&text)[N]) {
    pr.line.append(text, N - 1);
}

[[gnu::always_inline]] inline void put_name(printer &pr, int32_t slot) {
    const char *name = name_of(pr, slot);
    pr.line.append(name, static_cast<size_t>(memo_strlen(name)));
}

[[gnu::noinline]] void print_decimal(printer &pr, Num n) {
    if (static_cast<uint64_t>(n) < 10) {
        pr.line += static_cast<char>('0' + n);
        return;
    }
    char digits[24];
    char *end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    pr.line.append(digits, static_cast<size_t>(end - digits));
}

// A float, or a literal of a type only the value printer writes. Out of line: the common
// literals then print without the frame these need.
[[gnu::noinline]] void print_rare_literal(printer &pr, Var v) {
    if (v.type == TYPE_FLOAT) {
        char buffer[EXACT_FLOAT_TEXT_SIZE];
        pr.line += exact_float_text(v.v.fnum, buffer);
        return;
    }
    reset_stream(pr.scratch);
    unparse_value(pr.scratch, v);
    const char *text = stream_contents(pr.scratch);
    const auto length = static_cast<size_t>(stream_length(pr.scratch));
    if (std::memchr(text, '\n', length)) pr.line_feed = true;
    pr.line.append(text, length);
}

// Whether a byte of w is a double quote, a backslash, a line feed or a null: a byte that the
// quoting escapes, tells of, or stops at. A zero byte of x sets its top bit in (x - ones) & ~x,
// and no other byte does unless a zero byte lies below it, so each test is exact.
template <class Word> bool has_quoted_byte(Word w) {
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
    constexpr Word highs = ones * 0x80;
    auto zero_byte = [](Word x) { return static_cast<Word>((x - ones) & ~x & highs); };
    return (zero_byte(w) | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
            zero_byte(w ^ (ones * '\n'))) != 0;
}

// Whether the n <= 16 bytes at s hold such a byte, read as two words that may overlap.
bool short_needs_quoting(const char *s, size_t n) {
    auto two = [&](auto word) {
        constexpr size_t size = sizeof word;
        decltype(word) last;
        std::memcpy(&word, s, size);
        std::memcpy(&last, s + n - size, size);
        return has_quoted_byte(word) || has_quoted_byte(last);
    };
    if (n >= 8) return two(uint64_t{});
    if (n >= 4) return two(uint32_t{});
    for (size_t i = 0; i < n; i++)
        if (s[i] == '"' || s[i] == '\\' || s[i] == '\n' || s[i] == '\0') return true;
    return false;
}

// A short string with nothing to escape, the usual one, goes between its quotes as it is,
// without the search for what to escape.
[[gnu::noinline]] void print_string(printer &pr, const char *str) {
    auto length = static_cast<size_t>(memo_strlen(str));
    if (length <= 16 && !short_needs_quoting(str, length)) {
        pr.line.push_back('"');
        pr.line.append(str, length);
        pr.line.push_back('"');
        return;
    }
    if (append_quoted(pr.line, str)) pr.line_feed = true;
}

[[gnu::noinline]] void print_error(printer &pr, error e) {
    pr.line += error_name(e);
}

[[gnu::noinline]] void print_object(printer &pr, Objid o) {
    pr.line += '#';
    print_decimal(pr, o);
}

// The literals programs hold, without the value printer where it can: the same text. Each
// type's printer is a call of its own, so that this one keeps no frame. Out of line: a
// variable, the commonest leaf, then prints without the frame a literal needs.
[[gnu::noinline]] void print_literal(printer &pr, Var v) {
    switch (v.type) {
    case TYPE_STR:
        return print_string(pr, v.v.str);
    case TYPE_ERR:
        return print_error(pr, v.v.err);
    case TYPE_INT:
        return print_decimal(pr, v.v.num);
    case TYPE_OBJ:
        return print_object(pr, v.v.obj);
    default:
        return print_rare_literal(pr, v);
    }
}

[[gnu::noinline]] void print_marker(printer &pr, const Expr *e) {
    pr.line += e->kind == EK_FIRST ? '^' : '$';
}

// Inline at each use: a variable, the commonest leaf, then prints without a call.
[[gnu::always_inline]] inline void print_leaf(printer &pr, const Expr *e) {
    if (e->kind == EK_VAR)
        put_name(pr, e->e.var_slot);
    else if (e->kind == EK_LITERAL)
        print_literal(pr, e->e.value);
    else
        print_marker(pr, e);
}

constexpr uint64_t LEAF_KINDS = uint64_t{1} << EK_LITERAL | uint64_t{1} << EK_VAR |
                                uint64_t{1} << EK_FIRST | uint64_t{1} << EK_LAST;

// One test of a mask: every child is asked.
bool is_leaf(const Expr *e) {
    auto kind = static_cast<uint32_t>(e->kind);
    return kind < 64 && (LEAF_KINDS >> kind & 1) != 0;
}

// Prints c, in parentheses when paren: a leaf at once (answers null); any other node is
// answered, for the loop to print before f goes on at stage then.
[[gnu::always_inline]] inline const Expr *child(printer &pr, pending &f, const Expr *c,
                                                bool paren, uint8_t then) {
    if (paren) put(pr, "(");
    if (is_leaf(c)) {
        print_leaf(pr, c);
        if (paren) put(pr, ")");
        return nullptr;
    }
    f.stage = then;
    f.close = paren;
    return c;
}

// Whether a child goes in parentheses: when the grammar needs them, and in the fully
// parenthesized mode whenever it is an operator.
bool operand_paren(const printer &pr, const Expr *e, bool needed) {
    return needed || (pr.fully && precedence(e) < PREC_POSTFIX);
}

// Whether the object of ".", ":" or an index goes in parentheses. The markers would lex as
// operators with the dot ("^." is one), and a negative literal would read as the negation of
// the whole expression.
bool base_paren(const Expr *e) {
    return precedence(e) < PREC_POSTFIX || negative_literal(e) || e->kind == EK_FIRST ||
           e->kind == EK_LAST;
}

// The arguments from a on, separated by ", ", a spliced one after "@"; answers the first
// that waits, f.item at it, or null when all are printed.
const Expr *args_from(printer &pr, pending &f, const Arg_List *a, uint8_t then) {
    for (; a; a = a->next) {
        if (a->kind == ARG_SPLICE) put(pr, "@");
        if (const Expr *c = child(pr, f, a->expr, false, then)) {
            f.item = a;
            return c;
        }
        if (a->next) put(pr, ", ");
    }
    return nullptr;
}

// The arguments after the one that waited.
const Expr *args_after(printer &pr, pending &f, uint8_t then) {
    const auto *a = static_cast<const Arg_List *>(f.item);
    if (!a->next) return nullptr;
    put(pr, ", ");
    return args_from(pr, f, a->next, then);
}

// Error codes: the arguments, or "ANY" for none.
const Expr *codes_from(printer &pr, pending &f, const Arg_List *codes, uint8_t then) {
    if (!codes) {
        put(pr, "ANY");
        return nullptr;
    }
    return args_from(pr, f, codes, then);
}

// The name after "." or ":": bare when it can be, else a parenthesized expression.
const Expr *member_name(printer &pr, pending &f, const Expr *name, uint8_t then) {
    if (!identifier_literal(name)) return child(pr, f, name, true, then);
    const char *text = name->e.value.v.str;
    pr.line.append(text, static_cast<size_t>(memo_strlen(text)));
    return nullptr;
}

// A property's or verb's object and name, stages 0 and 1: "$name" on the system object,
// else the object, separator and the name, which goes on at then when it waits.
template <size_t N>
const Expr *object_and_member(printer &pr, pending &f, const Expr *object, const Expr *name,
                              const char (&separator)[N], uint8_t then) {
    if (f.stage == 0 && object->kind == EK_VAR) { // the usual object: never in parentheses
        put_name(pr, object->e.var_slot);
    } else if (f.stage == 0) {
        if (system_object(object) && identifier_literal(name)) {
            put(pr, "$");
            const char *text = name->e.value.v.str;
            pr.line.append(text, static_cast<size_t>(memo_strlen(text)));
            return nullptr;
        }
        bool paren = base_paren(object);
        if (const Expr *c = child(pr, f, object, paren, 1)) return c;
        // A blank keeps the dot from joining an integer into a float.
        if (separator[0] == '.' && !paren && is_literal(object, TYPE_INT)) put(pr, " ");
    }
    put(pr, separator);
    return member_name(pr, f, name, then);
}

const Expr *resume_property(printer &pr, pending &f) {
    return object_and_member(pr, f, f.e->e.prop.object, f.e->e.prop.name, ".", DONE);
}

// Stages 0 and 1 the object and name, 2 the arguments, 3 after an argument that waited.
const Expr *resume_verb(printer &pr, pending &f) {
    const Expr *e = f.e, *c;
    if (f.stage < 3) {
        if (f.stage < 2 &&
            (c = object_and_member(pr, f, e->e.verb.object, e->e.verb.verb_name, ":", 2)))
            return c;
        put(pr, "(");
        if ((c = args_from(pr, f, e->e.verb.arg_list, 3))) return c;
    } else if ((c = args_after(pr, f, 3))) {
        return c;
    }
    put(pr, ")");
    return nullptr;
}

const Expr *resume_call(printer &pr, pending &f) {
    const Expr *e = f.e, *c;
    if (f.stage == 0) {
        const char *func = name_func_by_num(static_cast<unsigned>(e->e.call.func_number));
        pr.line.append(func, strlen(func));
        put(pr, "(");
        c = args_from(pr, f, e->e.call.arg_list, 1);
    } else {
        c = args_after(pr, f, 1);
    }
    if (c) return c;
    put(pr, ")");
    return nullptr;
}

const Expr *resume_list(printer &pr, pending &f) {
    const Expr *c;
    if (f.stage == 0) {
        put(pr, "{");
        c = args_from(pr, f, f.e->e.elements, 1);
    } else {
        c = args_after(pr, f, 1);
    }
    if (c) return c;
    put(pr, "}");
    return nullptr;
}

const Expr *resume_index(printer &pr, pending &f) {
    const Expr *e = f.e, *c;
    switch (f.stage) {
    case 0:
        if ((c = child(pr, f, e->e.index.base, base_paren(e->e.index.base), 1))) return c;
        [[fallthrough]];
    case 1:
        put(pr, "[");
        if ((c = child(pr, f, e->e.index.index, false, 2))) return c;
        [[fallthrough]];
    default:
        put(pr, "]");
        return nullptr;
    }
}

const Expr *resume_range(printer &pr, pending &f) {
    const Expr *e = f.e, *c;
    switch (f.stage) {
    case 0:
        if ((c = child(pr, f, e->e.range.base, base_paren(e->e.range.base), 1))) return c;
        [[fallthrough]];
    case 1:
        put(pr, "[");
        if ((c = child(pr, f, e->e.range.from, false, 2))) return c;
        [[fallthrough]];
    case 2:
        put(pr, "..");
        if ((c = child(pr, f, e->e.range.to, false, 3))) return c;
        [[fallthrough]];
    default:
        put(pr, "]");
        return nullptr;
    }
}

const Expr *resume_assign(printer &pr, pending &f) {
    const Expr *e = f.e;
    if (f.stage == 0)
        if (const Expr *c = child(pr, f, e->e.assign.target, false, 1)) return c;
    put(pr, " = ");
    return child(pr, f, e->e.assign.value, false, DONE);
}

const Expr *resume_binary(printer &pr, pending &f) {
    const Expr *e = f.e, *left = e->e.bin.left, *right = e->e.bin.right;
    int own = precedence(e);
    // ^ groups to the right, every other operator to the left.
    bool right_assoc = e->kind == EK_POW;
    if (f.stage == 0) {
        bool paren = right_assoc ? precedence(left) <= own : precedence(left) < own;
        if (const Expr *c = child(pr, f, left, operand_paren(pr, left, paren), 1)) return c;
    }
    pr.line.append(info_of(e).text, info_of(e).length);
    bool paren = right_assoc ? precedence(right) < own : precedence(right) <= own;
    return child(pr, f, right, operand_paren(pr, right, paren), DONE);
}

const Expr *resume_unary(printer &pr, pending &f) {
    const Expr *e = f.e, *operand = e->e.operand;
    pr.line.append(info_of(e).text, info_of(e).length);
    return child(pr, f, operand, operand_paren(pr, operand, precedence(operand) < PREC_UNARY),
                 DONE);
}

const Expr *resume_conditional(printer &pr, pending &f) {
    const Expr *e = f.e, *c;
    switch (f.stage) {
    case 0: {
        const Expr *cond = e->e.cond.cond_expr;
        if ((c = child(pr, f, cond, operand_paren(pr, cond, precedence(cond) <= 2), 1))) return c;
        [[fallthrough]];
    }
    case 1:
        put(pr, " ? ");
        if ((c = child(pr, f, e->e.cond.then_expr, false, 2))) return c;
        [[fallthrough]];
    default: {
        const Expr *other = e->e.cond.else_expr;
        put(pr, " | ");
        return child(pr, f, other, operand_paren(pr, other, precedence(other) <= 2), DONE);
    }
    }
}

// Catches, scatters and maps are out of line: the common kinds then keep a smaller frame.
// Stage 1 the codes, 2 after a code that waited, 3 after the default.
[[gnu::noinline]] const Expr *resume_catch(printer &pr, pending &f) {
    const Expr *e = f.e, *c;
    switch (f.stage) {
    case 0:
        put(pr, "`");
        if ((c = child(pr, f, e->e.catch_expr.guarded, false, 1))) return c;
        [[fallthrough]];
    case 1:
        put(pr, " ! ");
        if ((c = codes_from(pr, f, e->e.catch_expr.codes, 2))) return c;
        break;
    case 2:
        if ((c = args_after(pr, f, 2))) return c;
        break;
    default:
        put(pr, "'");
        return nullptr;
    }
    if (e->e.catch_expr.fallback) {
        put(pr, " => ");
        if ((c = child(pr, f, e->e.catch_expr.fallback, false, 3))) return c;
    }
    put(pr, "'");
    return nullptr;
}

// The targets from sc on, and the closing brace; f.item at the one whose default waits.
const Expr *targets_from(printer &pr, pending &f, const Scatter *sc) {
    for (; sc; sc = sc->next) {
        if (sc->kind == SCAT_OPTIONAL) put(pr, "?");
        if (sc->kind == SCAT_REST) put(pr, "@");
        put_name(pr, sc->var_slot);
        if (sc->kind == SCAT_OPTIONAL && sc->default_expr) {
            put(pr, " = ");
            if (const Expr *c = child(pr, f, sc->default_expr, false, 1)) {
                f.item = sc;
                return c;
            }
        }
        if (sc->next) put(pr, ", ");
    }
    put(pr, "}");
    return nullptr;
}

[[gnu::noinline]] const Expr *resume_scatter(printer &pr, pending &f) {
    if (f.stage == 0) {
        put(pr, "{");
        return targets_from(pr, f, f.e->e.targets);
    }
    const auto *sc = static_cast<const Scatter *>(f.item);
    if (sc->next) put(pr, ", ");
    return targets_from(pr, f, sc->next);
}

// Stage 1 after a pair's key that waited, 2 after its value.
[[gnu::noinline]] const Expr *resume_map(printer &pr, pending &f) {
    const Map_List *m = f.e->e.pairs;
    uint8_t stage = f.stage;
    if (stage == 0)
        put(pr, "[");
    else
        m = static_cast<const Map_List *>(f.item);
    for (; m; m = m->next, stage = 0) {
        const Expr *c;
        if (stage == 0 && (c = child(pr, f, m->key, false, 1))) {
            f.item = m;
            return c;
        }
        if (stage < 2) {
            put(pr, " -> ");
            if ((c = child(pr, f, m->value, false, 2))) {
                f.item = m;
                return c;
            }
        }
        if (m->next) put(pr, ", ");
    }
    put(pr, "]");
    return nullptr;
}

[[gnu::noinline]] const Expr *resume_unknown(printer &pr, pending &f) {
    errlog("UNPARSE_EXPR: Unknown Expr_Kind: %d\n", f.e->kind);
    put(pr, "(?!?!?!?!?)");
    return nullptr;
}

// An except clause's codes, as a node of their own.
const Expr *resume_codes(printer &pr, pending &f) {
    if (f.stage == 0) return codes_from(pr, f, static_cast<const Arg_List *>(f.item), 1);
    return args_after(pr, f, 1);
}

// How a node with parts is printed. Each resume_ function prints its node's text from the
// stage on, and answers the child that must be printed first (stage and item then say where
// to go on after it), or null once the node is done.
enum resume_kind : uint8_t {
    R_UNKNOWN,
    R_PROPERTY,
    R_VERB,
    R_CALL,
    R_LIST,
    R_INDEX,
    R_RANGE,
    R_ASSIGN,
    R_BINARY,
    R_UNARY,
    R_CONDITIONAL,
    R_CATCH,
    R_SCATTER,
    R_MAP,
    R_CODES,
};

// By kind; leaves never wait.
constexpr std::array<resume_kind, NUM_EXPR_KINDS> resume_kinds = [] {
    std::array<resume_kind, NUM_EXPR_KINDS> table{};
    for (const kind_row &row : kind_rows)
        if (row.text) table[row.kind] = row.precedence == PREC_UNARY ? R_UNARY : R_BINARY;
    table[EK_PROP] = R_PROPERTY;
    table[EK_VERB] = R_VERB;
    table[EK_INDEX] = R_INDEX;
    table[EK_RANGE] = R_RANGE;
    table[EK_ASSIGN] = R_ASSIGN;
    table[EK_CALL] = R_CALL;
    table[EK_LIST] = R_LIST;
    table[EK_COND] = R_CONDITIONAL;
    table[EK_CATCH] = R_CATCH;
    table[EK_SCATTER] = R_SCATTER;
    table[EK_MAP] = R_MAP;
    return table;
}();

// A switch rather than a table of functions, so that the common kinds are inline in the loop.
[[gnu::always_inline]] inline const Expr *resume(printer &pr, pending &f) {
    switch (f.how) {
    case R_PROPERTY:
        return resume_property(pr, f);
    case R_VERB:
        return resume_verb(pr, f);
    case R_CALL:
        return resume_call(pr, f);
    case R_LIST:
        return resume_list(pr, f);
    case R_INDEX:
        return resume_index(pr, f);
    case R_RANGE:
        return resume_range(pr, f);
    case R_ASSIGN:
        return resume_assign(pr, f);
    case R_BINARY:
        return resume_binary(pr, f);
    case R_UNARY:
        return resume_unary(pr, f);
    case R_CONDITIONAL:
        return resume_conditional(pr, f);
    case R_CATCH:
        return resume_catch(pr, f);
    case R_SCATTER:
        return resume_scatter(pr, f);
    case R_MAP:
        return resume_map(pr, f);
    case R_CODES:
        return resume_codes(pr, f);
    default:
        return resume_unknown(pr, f);
    }
}

pending start_of(const Expr *e) {
    auto kind = static_cast<uint32_t>(e->kind);
    return {e, nullptr, kind < NUM_EXPR_KINDS ? resume_kinds[kind] : R_UNKNOWN, 0, false};
}

// Runs f and every node below it. The node being printed is kept out of the stack; a node
// goes on the stack only when a child must be printed before it can go on, and not even
// then when the child is its last piece.
void print_pending(printer &pr, pending f) {
    size_t waiting = 0; // of this call's nodes, on top of the stack
    for (;;) {
        if (const Expr *c = resume(pr, f)) {
            if (f.stage != DONE || f.close) {
                pr.waiting.push_back(f);
                waiting++;
            }
            f = start_of(c);
            continue;
        }
        do {
            if (waiting-- == 0) return;
            f = pr.waiting.back();
            pr.waiting.pop_back();
            if (f.close) {
                put(pr, ")");
                f.close = false;
            }
        } while (f.stage == DONE);
    }
}

[[gnu::always_inline]] inline void print_expr(printer &pr, const Expr *e) {
    if (is_leaf(e))
        print_leaf(pr, e);
    else
        print_pending(pr, start_of(e));
}

// ---- statements ------------------------------------------------------------------------------

void print_codes(printer &pr, const Arg_List *codes) {
    print_pending(pr, {nullptr, codes, R_CODES, 0, false});
}

[[gnu::noinline]] void print_simple(printer &pr, const Stmt *s) {
    switch (s->kind) {
    case SK_EXPR:
        print_expr(pr, s->s.expr);
        pr.line += ';';
        break;
    case SK_RETURN:
        if (s->s.value_expr) {
            put(pr, "return ");
            print_expr(pr, s->s.value_expr);
            pr.line += ';';
        } else {
            put(pr, "return;");
        }
        break;
    case SK_BREAK:
    case SK_CONTINUE:
        if (s->kind == SK_BREAK)
            put(pr, "break");
        else
            put(pr, "continue");
        if (s->s.loop_slot >= 0) {
            pr.line += ' ';
            put_name(pr, s->s.loop_slot);
        }
        pr.line += ';';
        break;
    default:
        errlog("UNPARSE_STMT: Unknown Stmt_Kind: %d\n", s->kind);
        put(pr, "?!?!?!?;");
        break;
    }
}

// "word (" or "word name (", the expression, ")".
void print_head(printer &pr, const char *word, int32_t name, const Expr *e) {
    pr.line += word;
    pr.line += ' ';
    if (name >= 0) {
        put_name(pr, name);
        pr.line += ' ';
    }
    pr.line += '(';
    print_expr(pr, e);
    pr.line += ')';
}

void print_loop_head(printer &pr, const Stmt *s) {
    switch (s->kind) {
    case SK_FOR_LIST:
        put(pr, "for ");
        put_name(pr, s->s.list.var_slot);
        if (s->s.list.index_slot >= 0) {
            put(pr, ", ");
            put_name(pr, s->s.list.index_slot);
        }
        put(pr, " in (");
        print_expr(pr, s->s.list.list_expr);
        pr.line += ')';
        break;
    case SK_FOR_RANGE:
        put(pr, "for ");
        put_name(pr, s->s.range.var_slot);
        put(pr, " in [");
        print_expr(pr, s->s.range.from_expr);
        put(pr, "..");
        print_expr(pr, s->s.range.to_expr);
        pr.line += ']';
        break;
    case SK_WHILE:
        print_head(pr, "while", s->s.loop.name_slot, s->s.loop.cond_expr);
        break;
    default:
        print_head(pr, "fork", s->s.fork.task_slot, s->s.fork.delay_expr);
        break;
    }
}

// The word that closes a for, while or fork statement.
const char *end_word(const Stmt *s) {
    switch (s->kind) {
    case SK_WHILE:
        return "endwhile";
    case SK_FORK:
        return "endfork";
    default:
        return "endfor";
    }
}

// Appends the text of one layout line to pr.line, after whatever indentation the caller put
// there; a body end adds nothing.
void print_line(printer &pr, const layout_line &l) {
    switch (l.kind) {
    case LAY_SIMPLE:
        print_simple(pr, l.stmt);
        break;
    case LAY_IF:
    case LAY_ELSEIF:
        if (l.kind == LAY_IF)
            put(pr, "if (");
        else
            put(pr, "elseif (");
        print_expr(pr, l.arm->cond_expr);
        pr.line += ')';
        break;
    case LAY_ELSE:
        put(pr, "else");
        break;
    case LAY_ENDIF:
        put(pr, "endif");
        break;
    case LAY_HEAD:
        print_loop_head(pr, l.stmt);
        break;
    case LAY_END:
        pr.line += end_word(l.stmt);
        break;
    case LAY_TRY:
        put(pr, "try");
        break;
    case LAY_EXCEPT:
        put(pr, "except ");
        if (l.clause->var_slot >= 0) {
            put_name(pr, l.clause->var_slot);
            pr.line += ' ';
        }
        pr.line += '(';
        print_codes(pr, l.clause->codes);
        pr.line += ')';
        break;
    case LAY_FINALLY:
        put(pr, "finally");
        break;
    case LAY_ENDTRY:
        put(pr, "endtry");
        break;
    case LAY_BODY_END:
        break;
    }
}

void print_to_file(void *data, const char *line) {
    FILE *f = static_cast<FILE *>(data);
    fputs(line, f);
    fputc('\n', f);
}

// Prints each line of the tree at the end of text, after its indentation, and calls
// line_done(out) with the text; true when some line holds a line feed of its own.
template <typename Done>
bool print_tree(Program *prog, const Stmt *tree, text_room &room, bool fully, bool indent,
                Done &&line_done) {
    static thread_local local_stream scratch;
    static thread_local std::vector<pending> kept; // a print inside line_done makes its own
    printer pr{prog, fully, text_out(room), scratch.take(), {}};
    pr.waiting.swap(kept);
    walk_lines(tree, [&](const layout_line &l) {
        if (l.kind == LAY_BODY_END) return true;
        if (indent) pr.line.blanks(2 * size_t{l.depth});
        // The walk's visit of a simple statement, the usual line, then calls its printer
        // directly.
        if (l.kind == LAY_SIMPLE)
            print_simple(pr, l.stmt);
        else
            print_line(pr, l);
        line_done(pr.line);
        return true;
    });
    pr.waiting.swap(kept);
    return pr.line_feed;
}

} // namespace

// The receiver may do anything, compile and decompile included: the tree has a pool of its own.
void unparse_program(Program *prog, void (*receiver)(void *data, const char *line), void *data,
                     int fully_parenthesize, int indent, int vector) {
    struct owned_tree {
        Stmt *stmts;
        ~owned_tree() { free_stmt(stmts); }
    } tree{decompile_program(prog, vector)};
    std::string line;
    string_room room(line);
    print_tree(prog, tree.stmts, room, fully_parenthesize != 0, indent != 0, [&](text_out &out) {
        receiver(data, out.c_str());
        out.clear();
    });
}

// Nothing runs while the tree is printed, so it may borrow and stay in the decompiler's arena.
bool unparse_program_text(Program *prog, text_room &room, int fully_parenthesize, int indent,
                          int vector) {
    const Stmt *tree = decompile_for_printing(prog, vector);
    return !print_tree(prog, tree, room, fully_parenthesize != 0, indent != 0,
                       [](text_out &out) { out += '\n'; });
}

bool unparse_program_text(Program *prog, std::string &text, int fully_parenthesize, int indent,
                          int vector) {
    string_room room(text);
    return unparse_program_text(prog, room, fully_parenthesize, indent, vector);
}

void unparse_to_file(FILE *f, Program *prog, int fully_parenthesize, int indent, int vector) {
    unparse_program(prog, print_to_file, f, fully_parenthesize, indent, vector);
}

void unparse_to_stderr(Program *prog, int fully_parenthesize, int indent, int vector) {
    unparse_to_file(stderr, prog, fully_parenthesize, indent, vector);
}

namespace {

// The keywords lower-cased and sorted by length, made once: every property and verb name of
// every program a dump writes is checked against them. Masks of the first and of the last
// letters of each length turn most names away before any word is compared.
class keyword_set {
  public:
    keyword_set() {
        for (const keyword &k : all_keywords()) {
            std::string word = k.name;
            for (char &c : word)
                c = static_cast<char>(ascii_tolower(static_cast<unsigned char>(c)));
            if (word.size() >= by_length_.size()) {
                by_length_.resize(word.size() + 1);
                first_letters_.resize(word.size() + 1);
                last_letters_.resize(word.size() + 1);
            }
            first_letters_[word.size()] |= letter_bit(word.front());
            last_letters_[word.size()] |= letter_bit(word.back());
            by_length_[word.size()].push_back(word);
        }
    }
    // text holds length letters, digits and underscores.
    bool holds(const char *text, size_t length) const {
        if (length >= by_length_.size() || !(first_letters_[length] & letter_bit(text[0])) ||
            !(last_letters_[length] & letter_bit(text[length - 1])))
            return false;
        for (const std::string &word : by_length_[length])
            if (same_ignoring_case(word.data(), text, length)) return true;
        return false;
    }

  private:
    std::vector<std::vector<std::string>> by_length_;
    std::vector<uint64_t> first_letters_, last_letters_; // by length

    // A bit for each character of a name, the same for both cases of a letter (a digit may
    // share one with a letter: the words are compared after).
    static uint64_t letter_bit(char c) {
        return uint64_t{1} << (ascii_tolower(static_cast<unsigned char>(c)) & 63);
    }
    static bool same_ignoring_case(const char *lower, const char *text, size_t length) {
        for (size_t i = 0; i < length; i++)
            if (lower[i] != static_cast<char>(ascii_tolower(static_cast<unsigned char>(text[i]))))
                return false;
        return true;
    }
};

enum : uint8_t { NAME_START = 1, NAME_PART = 2 };

// What each character may be in a bare name.
constexpr std::array<uint8_t, 256> name_chars = [] {
    std::array<uint8_t, 256> chars{};
    for (int c = 0; c < 256; c++) {
        auto u = static_cast<unsigned char>(c);
        if (ascii_isalpha(u) || c == '_') chars[u] = NAME_START | NAME_PART;
        if (ascii_isdigit(u)) chars[u] = NAME_PART;
    }
    return chars;
}();

} // namespace

int ok_identifier(const char *text) {
    if (!(name_chars[static_cast<unsigned char>(*text)] & NAME_START)) return 0;
    const char *p = text + 1;
    while (name_chars[static_cast<unsigned char>(*p)] & NAME_PART)
        p++;
    if (*p) return 0;
    static const keyword_set keywords;
    return !keywords.holds(text, static_cast<size_t>(p - text));
}
