// Builders for syntax trees in tests (there is no parser here), and compiling them at version
// 17 with names for their variables; every compiled program goes through the bytecode checker.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "language/ast.h"
#include "language/bytecode_check.h"
#include "language/code_gen.h"
#include "language/sym_table.h"
#include "runtime/storage.h"

namespace tree {

// The first user slots at version 17 and the names compile() gives them.
constexpr int X = 24, Y = 25, Z = 26, L = 27;

// A node passed to a builder becomes part of the tree that is returned, and compile() frees that
// tree. Build a fresh node for each place: one used twice would be freed twice.
inline Expr *num(Num n) {
    Expr *e = alloc_var(TYPE_INT);
    e->e.value.v.num = n;
    return e;
}
inline Expr *flt(double d) {
    Expr *e = alloc_var(TYPE_FLOAT);
    e->e.value.v.fnum = d;
    return e;
}
// The node holds what alloc_string returns and not s itself, so freeing the tree leaves the
// caller's text alone.
inline Expr *str(const char *s) {
    Expr *e = alloc_var(TYPE_STR);
    e->e.value.v.str = alloc_string(s);
    return e;
}
inline Expr *obj(Objid o) {
    Expr *e = alloc_var(TYPE_OBJ);
    e->e.value.v.obj = o;
    return e;
}
inline Expr *errlit(error code) {
    Expr *e = alloc_var(TYPE_ERR);
    e->e.value.v.err = code;
    return e;
}
// Takes a slot number, not a name. compile() names the slots below num_names, 40 by default, so a
// tree that uses slot 40 or above needs a larger num_names.
inline Expr *var(int slot) {
    Expr *e = alloc_expr(EK_VAR);
    e->e.var_slot = slot;
    return e;
}
inline Expr *bin(Expr_Kind kind, Expr *l, Expr *r) {
    return alloc_binary(kind, l, r);
}
inline Expr *un(Expr_Kind kind, Expr *operand) {
    Expr *e = alloc_expr(kind);
    e->e.operand = operand;
    return e;
}
inline Expr *assign(Expr *target, Expr *value) {
    Expr *e = alloc_expr(EK_ASSIGN);
    e->e.assign.target = target;
    e->e.assign.value = value;
    return e;
}
inline Expr *idx(Expr *base, Expr *i) {
    Expr *e = alloc_expr(EK_INDEX);
    e->e.index.base = base;
    e->e.index.index = i;
    return e;
}
inline Expr *range(Expr *base, Expr *from, Expr *to) {
    Expr *e = alloc_expr(EK_RANGE);
    e->e.range.base = base;
    e->e.range.from = from;
    e->e.range.to = to;
    return e;
}
// first() and last() are the markers written ^ and $ inside an index or a range, as in m[^..$].
inline Expr *first() {
    return alloc_expr(EK_FIRST);
}
inline Expr *last() {
    return alloc_expr(EK_LAST);
}
inline Expr *prop(Expr *object, Expr *name) {
    Expr *e = alloc_expr(EK_PROP);
    e->e.prop.object = object;
    e->e.prop.name = name;
    return e;
}

// Argument-list elements: plain, or spliced with @.
inline Arg_List *el(Expr *e) {
    return alloc_arg_list(ARG_NORMAL, e);
}
inline Arg_List *at(Expr *e) {
    return alloc_arg_list(ARG_SPLICE, e);
}
// tail points at the link to fill next, first head and then the next field of the element just
// added, so the first element needs no special case. No elements give null, the empty argument
// list.
inline Arg_List *args(std::initializer_list<Arg_List *> elements) {
    Arg_List *head = nullptr, **tail = &head;
    for (Arg_List *a : elements) {
        *tail = a;
        tail = &a->next;
    }
    return head;
}

inline Expr *verb(Expr *object, Expr *name, Arg_List *arguments) {
    return alloc_verb(object, name, arguments);
}
inline Expr *call(int number, Arg_List *arguments) {
    Expr *e = alloc_expr(EK_CALL);
    e->e.call.func_number = number;
    e->e.call.arg_list = arguments;
    return e;
}
inline Expr *list(Arg_List *elements) {
    Expr *e = alloc_expr(EK_LIST);
    e->e.elements = elements;
    return e;
}
// Pairs are linked in the order given. With none, the pairs field stays as alloc_expr left it.
inline Expr *map(std::initializer_list<std::pair<Expr *, Expr *>> pairs) {
    Expr *e = alloc_expr(EK_MAP);
    Map_List **tail = &e->e.pairs;
    for (auto [key, value] : pairs) {
        *tail = alloc_map_list(key, value);
        tail = &(*tail)->next;
    }
    return e;
}
inline Expr *cond(Expr *c, Expr *then_value, Expr *else_value) {
    Expr *e = alloc_expr(EK_COND);
    e->e.cond.cond_expr = c;
    e->e.cond.then_expr = then_value;
    e->e.cond.else_expr = else_value;
    return e;
}
// `guarded ! codes => fallback' (codes null for ANY, fallback null for none).
inline Expr *catch_expr(Expr *guarded, Arg_List *codes, Expr *fallback) {
    Expr *e = alloc_expr(EK_CATCH);
    e->e.catch_expr.guarded = guarded;
    e->e.catch_expr.codes = codes;
    e->e.catch_expr.fallback = fallback;
    return e;
}

inline Scatter *req(int slot) {
    return alloc_scatter(SCAT_REQUIRED, slot, nullptr);
}
// A null default gives a target written ?b; with an expression it is written ?b = c + 1.
inline Scatter *opt(int slot, Expr *default_expr = nullptr) {
    return alloc_scatter(SCAT_OPTIONAL, slot, default_expr);
}
inline Scatter *rest(int slot) {
    return alloc_scatter(SCAT_REST, slot, nullptr);
}
inline Expr *scatter(std::initializer_list<Scatter *> targets) {
    Expr *e = alloc_expr(EK_SCATTER);
    Scatter **tail = &e->e.targets;
    for (Scatter *sc : targets) {
        *tail = sc;
        tail = &sc->next;
    }
    return e;
}

// Unlike args(), this takes whole chains as elements, so the result of one seq() can go into
// another: seq({seq({a, b}), nullptr, c}) links a, b and c.
inline Stmt *seq(std::initializer_list<Stmt *> statements) {
    Stmt *head = nullptr, **tail = &head;
    for (Stmt *s : statements) {
        // A null is an empty body, which would otherwise end the chain at this place.
        if (!s) continue;
        *tail = s;
        // Walks to the end of the chain just added. Stopping after its first statement would let
        // the next element overwrite that link and lose the rest.
        while (*tail)
            tail = &(*tail)->next;
    }
    return head;
}
inline Stmt *stmt(Expr *e) {
    Stmt *s = alloc_stmt(SK_EXPR);
    s->s.expr = e;
    return s;
}
// `target = value;' as a statement.
inline Stmt *set(Expr *target, Expr *value) {
    return stmt(assign(target, value));
}
inline Stmt *set(int slot, Expr *value) {
    return set(var(slot), value);
}
inline Stmt *ret(Expr *value = nullptr) {
    Stmt *s = alloc_stmt(SK_RETURN);
    s->s.value_expr = value;
    return s;
}
// The first pair is the if, later pairs are its elseif parts in order. A null else_body means
// there is no else part.
inline Stmt *if_arms(std::initializer_list<std::pair<Expr *, Stmt *>> arms,
                     Stmt *else_body = nullptr) {
    Stmt *s = alloc_stmt(SK_IF);
    Cond_Arm **tail = &s->s.cond.if_arms;
    for (auto [c, body] : arms) {
        *tail = alloc_cond_arm(c, body);
        tail = &(*tail)->next;
    }
    s->s.cond.else_body = else_body;
    return s;
}
inline Stmt *if_stmt(Expr *c, Stmt *body, Stmt *else_body = nullptr) {
    return if_arms({{c, body}}, else_body);
}
// A name_slot of -1 makes a loop without a name; otherwise brk() and cont() can refer to the loop
// by that slot.
inline Stmt *while_stmt(int name_slot, Expr *c, Stmt *body) {
    Stmt *s = alloc_stmt(SK_WHILE);
    s->s.loop.name_slot = name_slot;
    s->s.loop.cond_expr = c;
    s->s.loop.body = body;
    return s;
}
inline Stmt *for_list(int var_slot, int index_slot, Expr *l, Stmt *body) {
    Stmt *s = alloc_stmt(SK_FOR_LIST);
    s->s.list.var_slot = var_slot;
    s->s.list.index_slot = index_slot;
    s->s.list.list_expr = l;
    s->s.list.body = body;
    return s;
}
inline Stmt *for_range(int var_slot, Expr *from, Expr *to, Stmt *body) {
    Stmt *s = alloc_stmt(SK_FOR_RANGE);
    s->s.range.var_slot = var_slot;
    s->s.range.from_expr = from;
    s->s.range.to_expr = to;
    s->s.range.body = body;
    return s;
}
inline Stmt *fork_stmt(int task_slot, Expr *delay, Stmt *body) {
    Stmt *s = alloc_stmt(SK_FORK);
    s->s.fork.task_slot = task_slot;
    s->s.fork.delay_expr = delay;
    s->s.fork.body = body;
    return s;
}
struct clause_spec {
    int var_slot;
    Arg_List *codes; // null for ANY
    Stmt *body;
};
// The specs are read only during this call; the codes and bodies they point to become part of the
// tree.
inline Stmt *try_except(Stmt *body, std::initializer_list<clause_spec> clauses) {
    Stmt *s = alloc_stmt(SK_TRY_EXCEPT);
    s->s.catch_stmt.body = body;
    Except_Arm **tail = &s->s.catch_stmt.clauses;
    for (const clause_spec &c : clauses) {
        *tail = alloc_except(c.var_slot, c.codes, c.body);
        tail = &(*tail)->next;
    }
    return s;
}
inline Stmt *try_finally(Stmt *body, Stmt *finally_body) {
    Stmt *s = alloc_stmt(SK_TRY_FINALLY);
    s->s.finally_stmt.body = body;
    s->s.finally_stmt.finally_body = finally_body;
    return s;
}
// -1 gives a plain break, which leaves the innermost loop; a slot gives the form that names its
// loop, as in "break loop;". cont() works the same way.
inline Stmt *brk(int loop_slot = -1) {
    Stmt *s = alloc_stmt(SK_BREAK);
    s->s.loop_slot = loop_slot;
    return s;
}
inline Stmt *cont(int loop_slot = -1) {
    Stmt *s = alloc_stmt(SK_CONTINUE);
    s->s.loop_slot = loop_slot;
    return s;
}

// prefix followed by the number.
inline std::string numbered(const char *prefix, unsigned n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

// Compiles and frees the tree. The program gets names up to num_names slots: x, y, z, l for
// the first user slots and v<slot> after them. A checker fault fails the calling test.
inline Program *compile(Stmt *program, unsigned num_names = 40) {
    // The code must be generated before the tree is freed. Callers hand the tree over and must not
    // touch it after compile().
    Program *prog = generate_code(program, CURRENT_DB_VERSION);
    free_stmt(program);
    Names *names = new_builtin_names(CURRENT_DB_VERSION);
    const char *first_names[] = {"x", "y", "z", "l"};
    // Names are added in slot order starting just past the built-in ones, so each must be new,
    // whatever its case: one already present would add nothing and shift the names after it down a
    // slot.
    for (unsigned slot = names->size; slot < num_names; slot++) {
        // Slot 24 takes first_names[0], "x", and slot 27 takes "l"; from slot 28 on the name is
        // built from the number, "v28".
        std::string name = slot < X + 4u ? first_names[slot - X] : numbered("v", slot);
        find_or_add_name(&names, name.c_str());
    }
    // The table passes to the program here, so it is not freed in this function.
    names_to_program(names, prog);
    std::string fault = check_program(prog);
    EXPECT_EQ(fault, "") << "bytecode checker";
    return prog;
}

// A copy, so the bytes can still be compared after the program is freed.
inline std::vector<uint8_t> bytes_of(const Bytecodes &bc) {
    return std::vector<uint8_t>(bc.code, bc.code + bc.size);
}

} // namespace tree
