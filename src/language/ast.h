// The syntax tree shared by the parser, the code generator, the decompiler and the unparser,
// and the node pool that frees a half-built tree when a compile fails.
#pragma once

#include <cstdint>

#include "runtime/structures.h"

struct Expr;
struct Stmt;

enum Arg_Kind : int32_t { ARG_NORMAL = 0, ARG_SPLICE = 1 };

struct Arg_List {
    Arg_List *next;
    Arg_Kind kind;
    Expr *expr;
};

enum Scatter_Kind : int32_t { SCAT_REQUIRED = 0, SCAT_OPTIONAL = 1, SCAT_REST = 2 };

struct Scatter {
    Scatter *next;
    Scatter_Kind kind;
    int32_t var_slot;
    Expr *default_expr;         // an optional target's default, or null
    int32_t default_pc, end_pc; // working fields of the code generator and decompiler
};

struct Map_List {
    Map_List *next;
    Expr *key;
    Expr *value;
};

struct Cond_Arm {
    Cond_Arm *next; // the if part first, then each elseif in order
    Expr *cond_expr;
    Stmt *body;
};

struct Except_Arm {
    Except_Arm *next;
    int32_t var_slot; // receives the error value; -1 none
    Arg_List *codes;  // null for ANY
    Stmt *body;
    int32_t handler_pc; // working field of the code generator and decompiler
};

enum Expr_Kind : int32_t {
    EK_LITERAL = 0,
    EK_VAR = 1,
    EK_PROP = 2,
    EK_VERB = 3,
    EK_INDEX = 4,
    EK_RANGE = 5,
    EK_ASSIGN = 6,
    EK_CALL = 7,
    EK_ADD = 8,
    EK_SUB = 9,
    EK_MUL = 10,
    EK_DIV = 11,
    EK_MOD = 12,
    EK_POW = 13,
    EK_NEGATE = 14,
    EK_AND = 15,
    EK_OR = 16,
    EK_NOT = 17,
    EK_EQ = 18,
    EK_NE = 19,
    EK_LT = 20,
    EK_LE = 21,
    EK_GT = 22,
    EK_GE = 23,
    EK_IN = 24,
    EK_LIST = 25,
    EK_COND = 26,
    EK_CATCH = 27,
    // 28 is not used
    EK_SCATTER = 29,
    EK_MAP = 30,
    EK_FIRST = 31,
    EK_LAST = 32,
    EK_BITOR = 33,
    EK_BITAND = 34,
    EK_BITXOR = 35,
    EK_BITSHL = 36,
    EK_BITSHR = 37,
    EK_COMPLEMENT = 38,
};

struct Expr {
    Expr_Kind kind;
    union {
        Var value;        // EK_LITERAL: INT, FLOAT, STR (one reference), OBJ or ERR
        int32_t var_slot; // EK_VAR
        struct {
            Expr *object, *name;
        } prop; // EK_PROP
        struct {
            Expr *object, *verb_name;
            Arg_List *arg_list;
        } verb; // EK_VERB
        struct {
            Expr *base, *index;
        } index; // EK_INDEX
        struct {
            Expr *base, *from, *to;
        } range; // EK_RANGE
        struct {
            Expr *target; // EK_VAR, EK_PROP, EK_INDEX, EK_RANGE or EK_SCATTER
            Expr *value;
        } assign; // EK_ASSIGN
        struct {
            int32_t func_number;
            Arg_List *arg_list;
        } call; // EK_CALL
        struct {
            Expr *left, *right;
        } bin;              // arithmetic, EK_AND, EK_OR, comparisons, EK_IN, bit operators
        Expr *operand;      // EK_NEGATE, EK_NOT, EK_COMPLEMENT
        Arg_List *elements; // EK_LIST; null for the empty list
        struct {
            Expr *cond_expr, *then_expr, *else_expr;
        } cond; // EK_COND
        struct {
            Expr *guarded;
            Arg_List *codes; // null for ANY
            Expr *fallback;  // null without a default
        } catch_expr;        // EK_CATCH
        Scatter *targets;    // EK_SCATTER
        Map_List *pairs;     // EK_MAP; null for the empty map
    } e;
};

enum Stmt_Kind : int32_t {
    SK_IF = 0,
    SK_FOR_LIST = 1,
    SK_FOR_RANGE = 2,
    SK_WHILE = 3,
    SK_FORK = 4,
    SK_EXPR = 5,
    SK_RETURN = 6,
    SK_TRY_EXCEPT = 7,
    SK_TRY_FINALLY = 8,
    SK_BREAK = 9,
    SK_CONTINUE = 10,
};

struct Stmt {
    Stmt *next; // the following statement of the same list
    Stmt_Kind kind;
    union {
        struct {
            Cond_Arm *if_arms;
            Stmt *else_body;
        } cond; // SK_IF
        struct {
            int32_t var_slot, index_slot; // index_slot -1 without a second variable
            Expr *list_expr;
            Stmt *body;
        } list; // SK_FOR_LIST
        struct {
            int32_t var_slot;
            Expr *from_expr, *to_expr;
            Stmt *body;
        } range; // SK_FOR_RANGE
        struct {
            int32_t name_slot; // -1 for an unnamed loop
            Expr *cond_expr;
            Stmt *body;
        } loop; // SK_WHILE
        struct {
            int32_t task_slot; // -1 when no variable receives the task id
            Expr *delay_expr;
            Stmt *body;
        } fork;           // SK_FORK
        Expr *expr;       // SK_EXPR
        Expr *value_expr; // SK_RETURN; null for a plain return
        struct {
            Stmt *body;
            Except_Arm *clauses;
        } catch_stmt; // SK_TRY_EXCEPT
        struct {
            Stmt *body, *finally_body;
        } finally_stmt;    // SK_TRY_FINALLY
        int32_t loop_slot; // SK_BREAK, SK_CONTINUE: the loop's name; -1 none
    } s;
};

// The pool. While one is open every node and string made below is entered in it, and
// releasing one takes constant time; end_code_allocation(1) frees whatever is still
// entered (the half-built tree of a failed compile). With no pool open, nodes and strings are
// made and freed directly (a finished tree outlives its pool).
void begin_code_allocation();
void end_code_allocation(int aborted);

// A new reference-counted string holding a copy of s.
char *alloc_string(const char *s);
void dealloc_string(char *s);
void dealloc_node(void *node);

// Each returns a new node with `next` null and every field not given zero.
Stmt *alloc_stmt(Stmt_Kind kind);
Cond_Arm *alloc_cond_arm(Expr *condition, Stmt *stmt);
Except_Arm *alloc_except(int id, Arg_List *codes, Stmt *stmt);
Expr *alloc_expr(Expr_Kind kind);
// An EK_LITERAL of that type; the caller fills in the payload.
Expr *alloc_var(var_type type);
Expr *alloc_binary(Expr_Kind kind, Expr *lhs, Expr *rhs);
Expr *alloc_verb(Expr *obj, Expr *verb, Arg_List *args);
Map_List *alloc_map_list(Expr *key, Expr *value);
Arg_List *alloc_arg_list(Arg_Kind kind, Expr *expr);
Scatter *alloc_scatter(Scatter_Kind kind, int id, Expr *default_expr);

// Free a statement list (or an expression) and everything under it, a literal's string
// included, without recursing.
void free_stmt(Stmt *stmt);
void free_expr(Expr *expr);
