// The unparser and the line layout of program text. Expressions and statement lists are
// printed over explicit work stacks, so deep nesting and long chains never deepen the call
// stack. Owns the precedence and operator tables.
#include "language/unparse.h"

#include <algorithm>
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

// A statement list still to lay out at line.depth, or (stmts null) a line or body end placed.
struct layout_item {
    const Stmt *stmts;
    layout_line line;
};

// Appends the items of one statement to out in text order (the caller reverses them onto
// its stack): its lines at depth, each non-empty body as a list still to lay out one level
// deeper, and a body end after each arm, clause and try body. The items point into s.
void lay_out_statement(std::vector<layout_item> &out, const Stmt *s, unsigned depth) {
    auto line = [&](layout_kind kind, const Cond_Arm *arm = nullptr,
                    const Except_Arm *clause = nullptr) {
        out.push_back({nullptr, {kind, depth, s, arm, clause}});
    };
    auto body = [&](const Stmt *b) {
        if (b) out.push_back({b, {LAY_BODY_END, depth + 1, nullptr, nullptr, nullptr}});
    };
    switch (s->kind) {
    case SK_IF:
        for (const Cond_Arm *arm = s->s.cond.if_arms; arm; arm = arm->next) {
            line(arm == s->s.cond.if_arms ? LAY_IF : LAY_ELSEIF, arm);
            body(arm->body);
            line(LAY_BODY_END, arm);
        }
        if (s->s.cond.else_body) {
            line(LAY_ELSE);
            body(s->s.cond.else_body);
        }
        line(LAY_ENDIF);
        break;
    case SK_FOR_LIST:
    case SK_FOR_RANGE:
    case SK_WHILE:
    case SK_FORK:
        line(LAY_HEAD);
        body(s->kind == SK_FOR_LIST    ? s->s.list.body
             : s->kind == SK_FOR_RANGE ? s->s.range.body
             : s->kind == SK_WHILE     ? s->s.loop.body
                                       : s->s.fork.body);
        line(LAY_END);
        break;
    case SK_TRY_EXCEPT:
        line(LAY_TRY);
        body(s->s.catch_stmt.body);
        line(LAY_BODY_END);
        for (const Except_Arm *c = s->s.catch_stmt.clauses; c; c = c->next) {
            line(LAY_EXCEPT, nullptr, c);
            body(c->body);
            line(LAY_BODY_END, nullptr, c);
        }
        line(LAY_ENDTRY);
        break;
    case SK_TRY_FINALLY:
        line(LAY_TRY);
        body(s->s.finally_stmt.body);
        line(LAY_BODY_END);
        line(LAY_FINALLY);
        body(s->s.finally_stmt.finally_body);
        line(LAY_ENDTRY);
        break;
    default:
        line(LAY_SIMPLE);
        break;
    }
}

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

// The stack holds what is still to visit in reverse text order, the next item on top; a list
// item stands for its first statement, with the rest of its list pushed beneath it. The stack
// is kept from walk to walk (a walk inside a visit makes its own).
template <typename Visit> void walk_lines(const Stmt *stmts, Visit &&visit) {
    static thread_local std::vector<layout_item> kept;
    std::vector<layout_item> stack;
    stack.swap(kept);
    stack.clear();
    if (stmts) stack.push_back({stmts, {LAY_BODY_END, 0, nullptr, nullptr, nullptr}});
    while (!stack.empty()) {
        layout_item item = stack.back();
        stack.pop_back();
        if (!item.stmts) {
            if (!visit(item.line)) break;
            continue;
        }
        const Stmt *s = item.stmts;
        unsigned depth = item.line.depth;
        if (s->next) stack.push_back({s->next, {LAY_BODY_END, depth, nullptr, nullptr, nullptr}});
        if (is_simple(s)) { // its one line, visited at once rather than by way of the stack
            if (!visit(layout_line{LAY_SIMPLE, depth, s, nullptr, nullptr})) break;
            continue;
        }
        size_t mark = stack.size();
        lay_out_statement(stack, s, depth);
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
    stack.swap(kept);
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

// A piece of text still to print: an expression, or fixed text that outlives the call.
struct print_piece {
    const Expr *expr;
    const char *text;
    size_t length; // of text
};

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
        std::memcpy(next_, t, n);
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

struct printer {
    const Program *prog;
    bool fully;
    text_out line; // the text printed so far, the line being printed at its end
    Stream *scratch;
    std::vector<print_piece> pieces; // still to print, the next on top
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

void put_name(printer &pr, int32_t slot) {
    const char *name = name_of(pr, slot);
    pr.line.append(name, static_cast<size_t>(memo_strlen(name)));
}

void print_decimal(printer &pr, Num n) {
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

// The literals programs hold, without the value printer where it can: the same text. Out of
// line: a variable, the commonest leaf, then prints without the frame a literal needs.
[[gnu::noinline]] void print_literal(printer &pr, Var v) {
    switch (v.type) {
    case TYPE_STR:
        if (append_quoted(pr.line, v.v.str)) pr.line_feed = true;
        return;
    case TYPE_ERR:
        pr.line += error_name(v.v.err);
        return;
    case TYPE_INT:
        print_decimal(pr, v.v.num);
        return;
    case TYPE_OBJ:
        pr.line += '#';
        print_decimal(pr, v.v.obj);
        return;
    default:
        print_rare_literal(pr, v);
        return;
    }
}

void print_leaf(printer &pr, const Expr *e) {
    switch (e->kind) {
    case EK_LITERAL:
        print_literal(pr, e->e.value);
        break;
    case EK_VAR:
        put_name(pr, e->e.var_slot);
        break;
    case EK_FIRST:
        pr.line += '^';
        break;
    default:
        pr.line += '$';
        break;
    }
}

bool is_leaf(const Expr *e) {
    return e->kind == EK_LITERAL || e->kind == EK_VAR || e->kind == EK_FIRST || e->kind == EK_LAST;
}

// Collects one node's pieces in text order. Pieces are printed at once until the first one
// that must be expanded: until then nothing is waiting that should come before them. That
// piece and all after it go on the stack, reversed. The helpers every piece passes through
// are inline at each use.
struct parts {
    printer &pr;
    size_t mark;
    bool deferring = false; // a piece is on the stack: the rest must follow it
    explicit parts(printer &p) : pr(p), mark(p.pieces.size()) {}
    ~parts() {
        std::reverse(pr.pieces.begin() + static_cast<std::ptrdiff_t>(mark), pr.pieces.end());
    }
    [[gnu::always_inline]] void text(const char *t, size_t length) {
        if (deferring)
            pr.pieces.push_back({nullptr, t, length});
        else
            pr.line.append(t, length);
    }
    template <size_t N> [[gnu::always_inline]] void text(const char (&t)[N]) { text(t, N - 1); }
    // A variable name or string value, which knows its length.
    void name(const char *t) { text(t, static_cast<size_t>(memo_strlen(t))); }
    [[gnu::always_inline]] void expr(const Expr *e, bool parenthesize = false) {
        if (parenthesize) text("(");
        if (!deferring && is_leaf(e)) {
            print_leaf(pr, e);
        } else {
            pr.pieces.push_back({e, nullptr, 0});
            deferring = true;
        }
        if (parenthesize) text(")");
    }
    // A child that the fully parenthesized mode also parenthesizes when it is an operator.
    [[gnu::always_inline]] void operand(const Expr *e, bool parenthesize) {
        expr(e, parenthesize || (pr.fully && precedence(e) < PREC_POSTFIX));
    }
    void args(const Arg_List *a) {
        for (; a; a = a->next) {
            if (a->kind == ARG_SPLICE) text("@");
            expr(a->expr);
            if (a->next) text(", ");
        }
    }
    void codes(const Arg_List *a) {
        if (a)
            args(a);
        else
            text("ANY");
    }
    // The name after "." or ":": bare when it can be, else a parenthesized expression.
    void member_name(const Expr *name_expr) {
        if (identifier_literal(name_expr))
            name(name_expr->e.value.v.str);
        else
            expr(name_expr, true);
    }
    // The object of ".", ":" or an index; true when it went in parentheses. The markers
    // would lex as operators with the dot ("^." is one), and a negative literal would read
    // as the negation of the whole expression.
    [[gnu::always_inline]] bool base(const Expr *e) {
        bool parenthesize = precedence(e) < PREC_POSTFIX || negative_literal(e) ||
                            e->kind == EK_FIRST || e->kind == EK_LAST;
        expr(e, parenthesize);
        return parenthesize;
    }
};

void expand_binary(parts &p, const Expr *e) {
    int own = precedence(e);
    const Expr *left = e->e.bin.left, *right = e->e.bin.right;
    // ^ groups to the right, every other operator to the left.
    bool right_assoc = e->kind == EK_POW;
    p.operand(left, right_assoc ? precedence(left) <= own : precedence(left) < own);
    p.text(info_of(e).text, info_of(e).length);
    p.operand(right, right_assoc ? precedence(right) < own : precedence(right) <= own);
}

// Catches, scatters and maps are out of line: the expander's frame stays that of the common
// kinds.
[[gnu::noinline]] void expand_catch(parts &p, const Expr *e) {
    p.text("`");
    p.expr(e->e.catch_expr.guarded);
    p.text(" ! ");
    p.codes(e->e.catch_expr.codes);
    if (e->e.catch_expr.fallback) {
        p.text(" => ");
        p.expr(e->e.catch_expr.fallback);
    }
    p.text("'");
}

[[gnu::noinline]] void expand_scatter(parts &p, const Scatter *sc) {
    p.text("{");
    for (; sc; sc = sc->next) {
        if (sc->kind == SCAT_OPTIONAL) p.text("?");
        if (sc->kind == SCAT_REST) p.text("@");
        p.name(name_of(p.pr, sc->var_slot));
        if (sc->kind == SCAT_OPTIONAL && sc->default_expr) {
            p.text(" = ");
            p.expr(sc->default_expr);
        }
        if (sc->next) p.text(", ");
    }
    p.text("}");
}

[[gnu::noinline]] void expand_map(parts &p, const Map_List *m) {
    p.text("[");
    for (; m; m = m->next) {
        p.expr(m->key);
        p.text(" -> ");
        p.expr(m->value);
        if (m->next) p.text(", ");
    }
    p.text("]");
}

// The pieces of a node that has parts, not a leaf.
void expand(printer &pr, const Expr *e) {
    parts p(pr);
    switch (e->kind) {
    case EK_PROP:
        if (system_object(e->e.prop.object) && identifier_literal(e->e.prop.name)) {
            p.text("$");
            p.name(e->e.prop.name->e.value.v.str);
            break;
        }
        // A blank keeps the dot from joining an integer into a float.
        if (!p.base(e->e.prop.object) && is_literal(e->e.prop.object, TYPE_INT)) p.text(" ");
        p.text(".");
        p.member_name(e->e.prop.name);
        break;
    case EK_VERB:
        if (system_object(e->e.verb.object) && identifier_literal(e->e.verb.verb_name)) {
            p.text("$");
            p.name(e->e.verb.verb_name->e.value.v.str);
        } else {
            p.base(e->e.verb.object);
            p.text(":");
            p.member_name(e->e.verb.verb_name);
        }
        p.text("(");
        p.args(e->e.verb.arg_list);
        p.text(")");
        break;
    case EK_INDEX:
        p.base(e->e.index.base);
        p.text("[");
        p.expr(e->e.index.index);
        p.text("]");
        break;
    case EK_RANGE:
        p.base(e->e.range.base);
        p.text("[");
        p.expr(e->e.range.from);
        p.text("..");
        p.expr(e->e.range.to);
        p.text("]");
        break;
    case EK_ASSIGN:
        p.expr(e->e.assign.target);
        p.text(" = ");
        p.expr(e->e.assign.value);
        break;
    case EK_CALL: {
        const char *func = name_func_by_num(static_cast<unsigned>(e->e.call.func_number));
        p.text(func, strlen(func));
        p.text("(");
        p.args(e->e.call.arg_list);
        p.text(")");
        break;
    }
    case EK_NEGATE:
    case EK_NOT:
    case EK_COMPLEMENT:
        p.text(info_of(e).text, info_of(e).length);
        p.operand(e->e.operand, precedence(e->e.operand) < PREC_UNARY);
        break;
    case EK_LIST:
        p.text("{");
        p.args(e->e.elements);
        p.text("}");
        break;
    case EK_COND:
        p.operand(e->e.cond.cond_expr, precedence(e->e.cond.cond_expr) <= 2);
        p.text(" ? ");
        p.expr(e->e.cond.then_expr);
        p.text(" | ");
        p.operand(e->e.cond.else_expr, precedence(e->e.cond.else_expr) <= 2);
        break;
    case EK_CATCH:
        expand_catch(p, e);
        break;
    case EK_SCATTER:
        expand_scatter(p, e->e.targets);
        break;
    case EK_MAP:
        expand_map(p, e->e.pairs);
        break;
    default:
        if (info_of(e).text) {
            expand_binary(p, e);
            break;
        }
        errlog("UNPARSE_EXPR: Unknown Expr_Kind: %d\n", e->kind);
        p.text("(?!?!?!?!?)");
        break;
    }
}

// A leaf at once, any other node as far as its first piece that must wait.
void start_node(printer &pr, const Expr *e) {
    if (is_leaf(e))
        print_leaf(pr, e);
    else
        expand(pr, e);
}

// Prints the pieces waiting on the stack.
void drain(printer &pr) {
    while (!pr.pieces.empty()) {
        print_piece piece = pr.pieces.back();
        pr.pieces.pop_back();
        if (!piece.expr)
            pr.line.append(piece.text, piece.length);
        else
            start_node(pr, piece.expr);
    }
}

void print_expr(printer &pr, const Expr *root) {
    start_node(pr, root);
    drain(pr);
}

// ---- statements ------------------------------------------------------------------------------

void print_codes(printer &pr, const Arg_List *codes) {
    parts(pr).codes(codes);
    drain(pr);
}

void print_simple(printer &pr, const Stmt *s) {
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
    static thread_local std::vector<print_piece> kept; // a print inside line_done makes its own
    printer pr{prog, fully, text_out(room), scratch.take(), {}};
    pr.pieces.swap(kept);
    walk_lines(tree, [&](const layout_line &l) {
        if (l.kind == LAY_BODY_END) return true;
        if (indent) pr.line.blanks(2 * size_t{l.depth});
        print_line(pr, l);
        line_done(pr.line);
        return true;
    });
    pr.pieces.swap(kept);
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
