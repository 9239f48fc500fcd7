/* The Vesk grammar: LALR(1) tables built by Bison's C skeleton, compiled as C++. Its
   actions build the syntax tree and make the compile-time checks. Owns the loop-name
   stack, the dollar depth and the finished tree of the parse under way; the lexer, the
   messages and the names table are parser.cpp's. */

%code requires {
#include <cstdint>

#include "language/ast.h"
#include "language/parser.h"
#include "language/program.h"

// A list of tree nodes built left to right: its last node (so that appending takes
// constant time however long the list grows), its length, and the deepest nesting of
// anything in it.
template <class Node>
struct Node_Run {
    Node *first;
    Node *last;
    uint32_t count;
    uint32_t depth;
};

struct Expr_Value {
    Expr *node;
    uint32_t depth; // nesting of the expression: 1 for a leaf
};
}

%code provides {
// The lexer, the messages and the names of the parse under way (parser.cpp).
void lexer_begin(DB_Version version, Parser_Client client, void *data);
int yylex();
void yyerror(const char *message);
// "Line %d:  %s%s" with the lexer's line and the name, if any, after the text.
void compile_error(const char *text, const char *name = nullptr);
void compile_warning(const char *text, const char *name);
int compile_name_slot(const char *name);
unsigned compile_builtin_number(const char *name);

// The grammar's side of a parse: grammar_begin resets it; grammar_end empties the
// loop-name stack and hands back the program's statements.
void grammar_begin();
Stmt *grammar_end(bool failed);
}

%code {
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

namespace {

constexpr const char MSG_NESTED_TOO_DEEPLY[] = "Program nested too deeply.";
constexpr const char MSG_EMPTY_SCATTER[] = "Empty list in scattering assignment.";
constexpr const char MSG_SCATTER_TARGETS[] =
    "Scattering assignment targets must be simple variables.";
constexpr const char MSG_BAD_LVALUE[] = "Illegal expression on left side of assignment.";
constexpr const char MSG_SECOND_REST[] = "More than one `@' target in scattering assignment.";
constexpr const char MSG_TOO_MANY_TARGETS[] = "Too many targets in scattering assignment.";
constexpr const char MSG_FIRST_CONTEXT[] = "Illegal context for `^' expression.";
constexpr const char MSG_LAST_CONTEXT[] = "Illegal context for `$' expression.";
constexpr const char MSG_UNREACHABLE_EXCEPT[] = "Unreachable EXCEPT clause";
constexpr const char MSG_TOO_MANY_EXCEPTS[] = "Too many EXCEPT clauses (max. 255)";
constexpr const char MSG_UNKNOWN_BUILTIN[] = "Unknown built-in function: ";

struct Exit_Messages {
    const char *no_loop;
    const char *bad_name;
};
constexpr Exit_Messages BREAK_MESSAGES = {"No enclosing loop for `break' statement",
                                          "Invalid loop name in `break' statement: "};
constexpr Exit_Messages CONTINUE_MESSAGES = {"No enclosing loop for `continue' statement",
                                             "Invalid loop name in `continue' statement: "};

constexpr unsigned FUNC_NOT_FOUND = static_cast<unsigned>(-1);
constexpr uint32_t MAX_EXCEPT_CLAUSES = 255;
// SCATTER holds the target count and the position of the `@' target (one past the last
// target when there is none) in single bytes.
constexpr uint32_t MAX_SCATTER_TARGETS = 255;

// One enclosing loop (its name, or none) or, for a fork body, a barrier that break and
// continue do not look past.
struct Loop_Scope {
    const char *name;
    bool barrier;
};

std::vector<Loop_Scope> loop_scopes;
int dollar_depth;
bool nesting_reported;
Stmt *program_tree;

// The nesting of a node whose deepest part has nesting inner. Past the limit the program
// is refused (once) and the count stops growing, so that it cannot wrap.
uint32_t nest(uint32_t inner) {
    if (inner < MAX_PARSE_NESTING) return inner + 1;
    if (!nesting_reported) {
        nesting_reported = true;
        compile_error(MSG_NESTED_TOO_DEEPLY);
    }
    return MAX_PARSE_NESTING + 1;
}

template <class Node>
Node_Run<Node> no_run() {
    return {nullptr, nullptr, 0, 0};
}

template <class Node>
void run_append(Node_Run<Node> &run, Node *node, uint32_t depth) {
    if (run.last)
        run.last->next = node;
    else
        run.first = node;
    run.last = node;
    run.count++;
    run.depth = std::max(run.depth, depth);
}

template <class Node>
Node_Run<Node> run_of(Node *node, uint32_t depth) {
    Node_Run<Node> run = no_run<Node>();
    run_append(run, node, depth);
    return run;
}

Expr_Value value_of(Expr *node, uint32_t inner) { return {node, nest(inner)}; }

/* Loop names */

void push_loop_name(const char *name) { loop_scopes.push_back({name, false}); }

void pop_loop_name() {
    if (loop_scopes.empty())
        errlog("PARSER: Empty loop stack in POP_LOOP_NAME!\n");
    else if (loop_scopes.back().barrier)
        errlog("PARSER: Tried to pop loop-scope barrier!\n");
    else
        loop_scopes.pop_back();
}

void suspend_loop_scope() { loop_scopes.push_back({nullptr, true}); }

void resume_loop_scope() {
    if (loop_scopes.empty())
        errlog("PARSER: Empty loop stack in RESUME_LOOP_SCOPE!\n");
    else if (!loop_scopes.back().barrier)
        errlog("PARSER: Tried to resume non-loop-scope barrier!\n");
    else
        loop_scopes.pop_back();
}

bool innermost_loop_exists() { return !loop_scopes.empty() && !loop_scopes.back().barrier; }

bool loop_name_exists(const char *name) {
    for (auto scope = loop_scopes.rbegin(); scope != loop_scopes.rend() && !scope->barrier; ++scope)
        if (scope->name && ascii_strcasecmp(scope->name, name) == 0) return true;
    return false;
}

/* Expressions */

Expr_Value literal(Var value) {
    Expr *e = alloc_var(value.type);
    e->e.value = value;
    return value_of(e, 0);
}

// A literal string for a property or verb name written as an identifier.
Expr_Value name_literal(const char *prefix, const char *name) {
    return literal(str_var(alloc_string((std::string(prefix) + name).c_str())));
}

Expr_Value variable(const char *name) {
    Expr *e = alloc_expr(EK_VAR);
    e->e.var_slot = compile_name_slot(name);
    return value_of(e, 0);
}

Expr_Value binary(Expr_Kind kind, Expr_Value left, Expr_Value right) {
    return value_of(alloc_binary(kind, left.node, right.node), std::max(left.depth, right.depth));
}

Expr_Value unary(Expr_Kind kind, Expr_Value operand) {
    Expr *e = alloc_expr(kind);
    e->e.operand = operand.node;
    return value_of(e, operand.depth);
}

// Minus applied to a number literal folds into the literal (integers wrap, so the most
// negative one stays itself).
Expr_Value negation(Expr_Value operand) {
    Expr *e = operand.node;
    if (e->kind == EK_LITERAL && e->e.value.type == TYPE_INT) {
        e->e.value.v.num = static_cast<Num>(0 - static_cast<uint64_t>(e->e.value.v.num));
        return operand;
    }
    if (e->kind == EK_LITERAL && e->e.value.type == TYPE_FLOAT) {
        e->e.value.v.fnum = -e->e.value.v.fnum;
        return operand;
    }
    return unary(EK_NEGATE, operand);
}

Expr_Value property(Expr_Value object, Expr_Value name) {
    Expr *e = alloc_expr(EK_PROP);
    e->e.prop.object = object.node;
    e->e.prop.name = name.node;
    return value_of(e, std::max(object.depth, name.depth));
}

Expr_Value verb_call(Expr_Value object, Expr_Value name, Node_Run<Arg_List> args) {
    return value_of(alloc_verb(object.node, name.node, args.first),
                    std::max({object.depth, name.depth, args.depth}));
}

Expr_Value system_object() { return literal(obj_var(SYSTEM_OBJECT)); }

Expr_Value index_of(Expr_Value base, Expr_Value index) {
    dollar_depth--;
    Expr *e = alloc_expr(EK_INDEX);
    e->e.index.base = base.node;
    e->e.index.index = index.node;
    return value_of(e, std::max(base.depth, index.depth));
}

Expr_Value range_of(Expr_Value base, Expr_Value from, Expr_Value to) {
    dollar_depth--;
    Expr *e = alloc_expr(EK_RANGE);
    e->e.range.base = base.node;
    e->e.range.from = from.node;
    e->e.range.to = to.node;
    return value_of(e, std::max({base.depth, from.depth, to.depth}));
}

Expr_Value end_marker(Expr_Kind kind, const char *illegal_context) {
    if (dollar_depth == 0) compile_error(illegal_context);
    return value_of(alloc_expr(kind), 0);
}

Expr_Value conditional(Expr_Value cond, Expr_Value then_value, Expr_Value else_value) {
    Expr *e = alloc_expr(EK_COND);
    e->e.cond.cond_expr = cond.node;
    e->e.cond.then_expr = then_value.node;
    e->e.cond.else_expr = else_value.node;
    return value_of(e, std::max({cond.depth, then_value.depth, else_value.depth}));
}

Expr_Value list_of(Node_Run<Arg_List> elements) {
    Expr *e = alloc_expr(EK_LIST);
    e->e.elements = elements.first;
    return value_of(e, elements.depth);
}

Expr_Value map_of(Node_Run<Map_List> pairs) {
    Expr *e = alloc_expr(EK_MAP);
    e->e.pairs = pairs.first;
    return value_of(e, pairs.depth);
}

Expr_Value catch_of(Expr_Value guarded, Node_Run<Arg_List> codes, Expr_Value fallback) {
    Expr *e = alloc_expr(EK_CATCH);
    e->e.catch_expr.guarded = guarded.node;
    e->e.catch_expr.codes = codes.first;
    e->e.catch_expr.fallback = fallback.node;
    return value_of(e, std::max({guarded.depth, codes.depth, fallback.depth}));
}

// An unknown built-in is called through call_function, with its name as first argument.
Expr_Value builtin_call(const char *name, Node_Run<Arg_List> args) {
    unsigned number = compile_builtin_number(name);
    Arg_List *arguments = args.first;
    // Without call_function to fall back on, an unknown name can only be an error.
    if (number == FUNC_NOT_FOUND && compile_builtin_number("call_function") == FUNC_NOT_FOUND)
        compile_error(MSG_UNKNOWN_BUILTIN, name);
    else if (number == FUNC_NOT_FOUND) {
        compile_warning(MSG_UNKNOWN_BUILTIN, name);
        Arg_List *first = alloc_arg_list(ARG_NORMAL, name_literal("", name).node);
        first->next = arguments;
        arguments = first;
        number = compile_builtin_number("call_function");
    }
    Expr *e = alloc_expr(EK_CALL);
    e->e.call.func_number = static_cast<int32_t>(number);
    e->e.call.arg_list = arguments;
    return value_of(e, std::max(args.depth, 1u));
}

Node_Run<Arg_List> argument(Arg_Kind kind, Expr_Value value) {
    return run_of(alloc_arg_list(kind, value.node), value.depth);
}

void append_argument(Node_Run<Arg_List> &args, Arg_Kind kind, Expr_Value value) {
    run_append(args, alloc_arg_list(kind, value.node), value.depth);
}

/* Assignment */

Expr_Value assign_of(Expr_Value target, Expr_Value value) {
    Expr *e = alloc_expr(EK_ASSIGN);
    e->e.assign.target = target.node;
    e->e.assign.value = value.node;
    return value_of(e, std::max(target.depth, value.depth));
}

Node_Run<Scatter> scatter_target(Scatter_Kind kind, const char *name, Expr_Value fallback) {
    return run_of(alloc_scatter(kind, compile_name_slot(name), fallback.node), fallback.depth);
}

void append_target(Node_Run<Scatter> &targets, Node_Run<Scatter> target) {
    run_append(targets, target.first, target.depth);
}

// The elements of a list written as assignment targets; each must be a variable, and a
// spliced one is the rest target. Null after an error.
Node_Run<Scatter> targets_from_arguments(Node_Run<Arg_List> args, bool *ok) {
    for (Arg_List *a = args.first; a; a = a->next)
        if (a->expr->kind != EK_VAR) {
            compile_error(MSG_SCATTER_TARGETS);
            *ok = false;
            return no_run<Scatter>();
        }
    Node_Run<Scatter> targets = no_run<Scatter>();
    for (Arg_List *a = args.first, *next; a; a = next) {
        next = a->next;
        Scatter_Kind kind = a->kind == ARG_SPLICE ? SCAT_REST : SCAT_REQUIRED;
        run_append(targets, alloc_scatter(kind, a->expr->e.var_slot, nullptr), 1u);
        dealloc_node(a->expr);
        dealloc_node(a);
    }
    *ok = true;
    return targets;
}

void vet_scatter(Node_Run<Scatter> targets) {
    bool seen_rest = false;
    for (Scatter *s = targets.first; s; s = s->next) {
        if (s->kind != SCAT_REST) continue;
        if (seen_rest) compile_error(MSG_SECOND_REST);
        seen_rest = true;
    }
    // Without an `@' target the rest position would be one past the last target.
    if (targets.count > MAX_SCATTER_TARGETS || (targets.count == MAX_SCATTER_TARGETS && !seen_rest))
        compile_error(MSG_TOO_MANY_TARGETS);
}

Expr_Value scatter_assignment(Node_Run<Scatter> targets, Expr_Value value) {
    vet_scatter(targets);
    Expr *scatter = alloc_expr(EK_SCATTER);
    scatter->e.targets = targets.first;
    return assign_of({scatter, nest(targets.depth)}, value);
}

// Whether a target that is not a list can be assigned to: the base of a range, then of
// any chain of indexes, must be a variable or a property.
bool assignable(const Expr *target) {
    if (target->kind == EK_RANGE) target = target->e.range.base;
    while (target->kind == EK_INDEX) target = target->e.index.base;
    return target->kind == EK_VAR || target->kind == EK_PROP;
}

Expr_Value assignment(Expr_Value target, Expr_Value value) {
    Expr *t = target.node;
    if (t->kind != EK_LIST) {
        if (!assignable(t)) compile_error(MSG_BAD_LVALUE);
        return assign_of(target, value);
    }
    if (!t->e.elements) {
        compile_error(MSG_EMPTY_SCATTER);
        return assign_of(target, value);
    }
    Node_Run<Arg_List> elements = {t->e.elements, nullptr, 0, 0};
    bool ok;
    Node_Run<Scatter> targets = targets_from_arguments(elements, &ok);
    if (!ok) return assign_of(target, value);
    dealloc_node(t);
    return scatter_assignment(targets, value);
}

/* Statements */

Node_Run<Stmt> statement(Stmt *s, uint32_t inner) { return run_of(s, nest(inner)); }

Node_Run<Stmt> if_statement(Expr_Value cond, Node_Run<Stmt> body, Node_Run<Cond_Arm> elseifs,
                            Node_Run<Stmt> else_part) {
    Cond_Arm *first = alloc_cond_arm(cond.node, body.first);
    first->next = elseifs.first;
    Stmt *s = alloc_stmt(SK_IF);
    s->s.cond.if_arms = first;
    s->s.cond.else_body = else_part.first;
    return statement(s, std::max({cond.depth, body.depth, elseifs.depth, else_part.depth}));
}

void append_elseif(Node_Run<Cond_Arm> &arms, Expr_Value cond, Node_Run<Stmt> body) {
    run_append(arms, alloc_cond_arm(cond.node, body.first), std::max(cond.depth, body.depth));
}

// The loop variables are entered after the body, in their written order.
Node_Run<Stmt> for_list_statement(const char *element, const char *index, Expr_Value list,
                                  Node_Run<Stmt> body) {
    pop_loop_name();
    if (index) pop_loop_name();
    Stmt *s = alloc_stmt(SK_FOR_LIST);
    s->s.list.var_slot = compile_name_slot(element);
    s->s.list.index_slot = index ? compile_name_slot(index) : -1;
    s->s.list.list_expr = list.node;
    s->s.list.body = body.first;
    return statement(s, std::max(list.depth, body.depth));
}

Node_Run<Stmt> for_range_statement(const char *var, Expr_Value from, Expr_Value to,
                                   Node_Run<Stmt> body) {
    pop_loop_name();
    Stmt *s = alloc_stmt(SK_FOR_RANGE);
    s->s.range.var_slot = compile_name_slot(var);
    s->s.range.from_expr = from.node;
    s->s.range.to_expr = to.node;
    s->s.range.body = body.first;
    return statement(s, std::max({from.depth, to.depth, body.depth}));
}

Node_Run<Stmt> while_statement(const char *name, Expr_Value cond, Node_Run<Stmt> body) {
    pop_loop_name();
    Stmt *s = alloc_stmt(SK_WHILE);
    s->s.loop.name_slot = name ? compile_name_slot(name) : -1;
    s->s.loop.cond_expr = cond.node;
    s->s.loop.body = body.first;
    return statement(s, std::max(cond.depth, body.depth));
}

Node_Run<Stmt> fork_statement(const char *task_var, Expr_Value delay, Node_Run<Stmt> body) {
    resume_loop_scope();
    Stmt *s = alloc_stmt(SK_FORK);
    s->s.fork.task_slot = task_var ? compile_name_slot(task_var) : -1;
    s->s.fork.delay_expr = delay.node;
    s->s.fork.body = body.first;
    return statement(s, std::max(delay.depth, body.depth));
}

Node_Run<Stmt> expr_statement(Expr_Value value) {
    Stmt *s = alloc_stmt(SK_EXPR);
    s->s.expr = value.node;
    return statement(s, value.depth);
}

Node_Run<Stmt> return_statement(Expr_Value value) {
    Stmt *s = alloc_stmt(SK_RETURN);
    s->s.value_expr = value.node;
    return statement(s, value.depth);
}

Node_Run<Stmt> exit_statement(Stmt_Kind kind, const char *name) {
    const Exit_Messages &messages = kind == SK_BREAK ? BREAK_MESSAGES : CONTINUE_MESSAGES;
    Stmt *s = alloc_stmt(kind);
    if (!name) {
        if (!innermost_loop_exists()) compile_error(messages.no_loop);
        s->s.loop_slot = -1;
    } else {
        if (!loop_name_exists(name)) compile_error(messages.bad_name, name);
        s->s.loop_slot = compile_name_slot(name);
    }
    return statement(s, 0);
}

void check_next_except(const Node_Run<Except_Arm> &clauses) {
    if (!clauses.last->codes) compile_error(MSG_UNREACHABLE_EXCEPT);
    if (clauses.count >= MAX_EXCEPT_CLAUSES) compile_error(MSG_TOO_MANY_EXCEPTS);
}

// The clause's variable is entered after its body.
Node_Run<Except_Arm> except_clause(const char *var, Node_Run<Arg_List> codes, Node_Run<Stmt> body) {
    int slot = var ? compile_name_slot(var) : -1;
    return run_of(alloc_except(slot, codes.first, body.first), std::max(codes.depth, body.depth));
}

Node_Run<Stmt> try_except_statement(Node_Run<Stmt> body, Node_Run<Except_Arm> clauses) {
    Stmt *s = alloc_stmt(SK_TRY_EXCEPT);
    s->s.catch_stmt.body = body.first;
    s->s.catch_stmt.clauses = clauses.first;
    return statement(s, std::max(body.depth, clauses.depth));
}

Node_Run<Stmt> try_finally_statement(Node_Run<Stmt> body, Node_Run<Stmt> handler) {
    Stmt *s = alloc_stmt(SK_TRY_FINALLY);
    s->s.finally_stmt.body = body.first;
    s->s.finally_stmt.finally_body = handler.first;
    return statement(s, std::max(body.depth, handler.depth));
}

void append_statements(Node_Run<Stmt> &statements, Node_Run<Stmt> more) {
    if (more.first) run_append(statements, more.first, more.depth);
}

} // namespace
}

%union {
    Num integer;
    double real;
    char *string;     /* a string literal's text, a string of the node pool */
    const char *name; /* an identifier as written, held by the lexer until the parse ends */
    error errcode;
    Expr_Value expr;
    Node_Run<Stmt> stmts;
    Node_Run<Cond_Arm> arms;
    Node_Run<Except_Arm> clauses;
    Node_Run<Arg_List> args;
    Node_Run<Scatter> targets;
    Node_Run<Map_List> pairs;
}

%token <integer> tINTEGER tOBJNUM
%token <real> tFLOAT
%token <string> tSTRING
%token <name> tID
%token <errcode> tERROR
%token tIF tELSE tELSEIF tENDIF tFOR tIN tENDFOR tRETURN tFORK tENDFORK tWHILE tENDWHILE
%token tTRY tENDTRY tEXCEPT tFINALLY tANY tBREAK tCONTINUE
%token tTO tARROW tMAP
%token tEQ tNE tLE tGE tAND tOR tBITOR tBITAND tBITXOR tBITSHL tBITSHR

%type <stmts> statements statement else_part
%type <arms> elseif_arms
%type <clauses> except_clauses except_clause
%type <name> opt_id
%type <args> arguments arglist codes
%type <expr> expr default
%type <targets> scatter scatter_item
%type <pairs> map_pairs

%right '='
%nonassoc '?' '|'
%left tOR tAND
%left tEQ tNE '<' tLE '>' tGE tIN
%left tBITOR tBITAND tBITXOR
%left tBITSHL tBITSHR
%left '+' '-'
%left '*' '/' '%'
%right '^'
%precedence '!' '~' tUNARYMINUS
%precedence '.' ':' '['

%expect 0

%%

program:
      statements
        { program_tree = $1.first; }
    ;

statements:
      %empty
        { $$ = no_run<Stmt>(); }
    | statements statement
        { $$ = $1; append_statements($$, $2); }
    ;

statement:
      tIF '(' expr ')' statements elseif_arms else_part tENDIF
        { $$ = if_statement($3, $5, $6, $7); }
    | tFOR tID tIN '(' expr ')'
        { push_loop_name($2); }
      statements tENDFOR
        { $$ = for_list_statement($2, nullptr, $5, $8); }
    | tFOR tID ',' tID tIN '(' expr ')'
        { push_loop_name($2); push_loop_name($4); }
      statements tENDFOR
        { $$ = for_list_statement($2, $4, $7, $10); }
    | tFOR tID tIN '[' expr tTO expr ']'
        { push_loop_name($2); }
      statements tENDFOR
        { $$ = for_range_statement($2, $5, $7, $10); }
    | tWHILE '(' expr ')'
        { push_loop_name(nullptr); }
      statements tENDWHILE
        { $$ = while_statement(nullptr, $3, $6); }
    | tWHILE tID '(' expr ')'
        { push_loop_name($2); }
      statements tENDWHILE
        { $$ = while_statement($2, $4, $7); }
    | tFORK '(' expr ')'
        { suspend_loop_scope(); }
      statements tENDFORK
        { $$ = fork_statement(nullptr, $3, $6); }
    | tFORK tID '(' expr ')'
        { suspend_loop_scope(); }
      statements tENDFORK
        { $$ = fork_statement($2, $4, $7); }
    | expr ';'
        { $$ = expr_statement($1); }
    | tBREAK ';'
        { $$ = exit_statement(SK_BREAK, nullptr); }
    | tBREAK tID ';'
        { $$ = exit_statement(SK_BREAK, $2); }
    | tCONTINUE ';'
        { $$ = exit_statement(SK_CONTINUE, nullptr); }
    | tCONTINUE tID ';'
        { $$ = exit_statement(SK_CONTINUE, $2); }
    | tRETURN expr ';'
        { $$ = return_statement($2); }
    | tRETURN ';'
        { $$ = return_statement({nullptr, 0}); }
    | ';'
        { $$ = no_run<Stmt>(); }
    | tTRY statements except_clauses tENDTRY
        { $$ = try_except_statement($2, $3); }
    | tTRY statements tFINALLY statements tENDTRY
        { $$ = try_finally_statement($2, $4); }
    ;

elseif_arms:
      %empty
        { $$ = no_run<Cond_Arm>(); }
    | elseif_arms tELSEIF '(' expr ')' statements
        { $$ = $1; append_elseif($$, $4, $6); }
    ;

else_part:
      %empty
        { $$ = no_run<Stmt>(); }
    | tELSE statements
        { $$ = $2; }
    ;

except_clauses:
      tEXCEPT except_clause
        { $$ = $2; }
    | except_clauses tEXCEPT
        { check_next_except($1); }
      except_clause
        { $$ = $1; run_append($$, $4.first, $4.depth); }
    ;

except_clause:
      opt_id '(' codes ')' statements
        { $$ = except_clause($1, $3, $5); }
    ;

opt_id:
      %empty
        { $$ = nullptr; }
    | tID
        { $$ = $1; }
    ;

expr:
      tINTEGER
        { $$ = literal(int_var($1)); }
    | tFLOAT
        { $$ = literal(float_var($1)); }
    | tSTRING
        { $$ = literal(str_var($1)); }
    | tOBJNUM
        { $$ = literal(obj_var($1)); }
    | tERROR
        { $$ = literal(err_var($1)); }
    | tID
        { $$ = variable($1); }
    | '$' tID
        { $$ = property(system_object(), name_literal("", $2)); }
    | expr '.' tID
        { $$ = property($1, name_literal("", $3)); }
    | expr '.' ':' tID
        { $$ = property($1, name_literal(":", $4)); }
    | expr '.' '(' expr ')'
        { $$ = property($1, $4); }
    | expr ':' tID '(' arguments ')'
        { $$ = verb_call($1, name_literal("", $3), $5); }
    | '$' tID '(' arguments ')'
        { $$ = verb_call(system_object(), name_literal("", $2), $4); }
    | expr ':' '(' expr ')' '(' arguments ')'
        { $$ = verb_call($1, $4, $7); }
    | expr dollars_up expr ']'
        { $$ = index_of($1, $3); }
    | expr dollars_up expr tTO expr ']'
        { $$ = range_of($1, $3, $5); }
    | '^'
        { $$ = end_marker(EK_FIRST, MSG_FIRST_CONTEXT); }
    | '$'
        { $$ = end_marker(EK_LAST, MSG_LAST_CONTEXT); }
    | expr '=' expr
        { $$ = assignment($1, $3); }
    | '{' scatter '}' '=' expr
        { $$ = scatter_assignment($2, $5); }
    | tID '(' arguments ')'
        { $$ = builtin_call($1, $3); }
    | expr '+' expr
        { $$ = binary(EK_ADD, $1, $3); }
    | expr '-' expr
        { $$ = binary(EK_SUB, $1, $3); }
    | expr '*' expr
        { $$ = binary(EK_MUL, $1, $3); }
    | expr '/' expr
        { $$ = binary(EK_DIV, $1, $3); }
    | expr '%' expr
        { $$ = binary(EK_MOD, $1, $3); }
    | expr '^' expr
        { $$ = binary(EK_POW, $1, $3); }
    | expr tAND expr
        { $$ = binary(EK_AND, $1, $3); }
    | expr tOR expr
        { $$ = binary(EK_OR, $1, $3); }
    | expr tBITOR expr
        { $$ = binary(EK_BITOR, $1, $3); }
    | expr tBITAND expr
        { $$ = binary(EK_BITAND, $1, $3); }
    | expr tBITXOR expr
        { $$ = binary(EK_BITXOR, $1, $3); }
    | expr tEQ expr
        { $$ = binary(EK_EQ, $1, $3); }
    | expr tNE expr
        { $$ = binary(EK_NE, $1, $3); }
    | expr '<' expr
        { $$ = binary(EK_LT, $1, $3); }
    | expr tLE expr
        { $$ = binary(EK_LE, $1, $3); }
    | expr '>' expr
        { $$ = binary(EK_GT, $1, $3); }
    | expr tGE expr
        { $$ = binary(EK_GE, $1, $3); }
    | expr tIN expr
        { $$ = binary(EK_IN, $1, $3); }
    | expr tBITSHL expr
        { $$ = binary(EK_BITSHL, $1, $3); }
    | expr tBITSHR expr
        { $$ = binary(EK_BITSHR, $1, $3); }
    | '-' expr %prec tUNARYMINUS
        { $$ = negation($2); }
    | '!' expr
        { $$ = unary(EK_NOT, $2); }
    | '~' expr
        { $$ = unary(EK_COMPLEMENT, $2); }
    | '(' expr ')'
        { $$ = $2; }
    | '{' arguments '}'
        { $$ = list_of($2); }
    | '[' map_pairs ']'
        { $$ = map_of($2); }
    | '[' ']'
        { $$ = map_of(no_run<Map_List>()); }
    | expr '?' expr '|' expr
        { $$ = conditional($1, $3, $5); }
    | '`' expr '!' codes default '\''
        { $$ = catch_of($2, $4, $5); }
    ;

/* The index or range brackets: `^' and `$' mean something only inside them. */
dollars_up:
      '['
        { dollar_depth++; }
    ;

default:
      %empty
        { $$ = {nullptr, 0}; }
    | tARROW expr
        { $$ = $2; }
    ;

map_pairs:
      expr tMAP expr
        { $$ = run_of(alloc_map_list($1.node, $3.node), std::max($1.depth, $3.depth)); }
    | map_pairs ',' expr tMAP expr
        { $$ = $1; run_append($$, alloc_map_list($3.node, $5.node), std::max($3.depth, $5.depth)); }
    ;

codes:
      tANY
        { $$ = no_run<Arg_List>(); }
    | arglist
        { $$ = $1; }
    ;

arguments:
      %empty
        { $$ = no_run<Arg_List>(); }
    | arglist
        { $$ = $1; }
    ;

arglist:
      expr
        { $$ = argument(ARG_NORMAL, $1); }
    | '@' expr
        { $$ = argument(ARG_SPLICE, $2); }
    | arglist ',' expr
        { $$ = $1; append_argument($$, ARG_NORMAL, $3); }
    | arglist ',' '@' expr
        { $$ = $1; append_argument($$, ARG_SPLICE, $4); }
    ;

scatter:
      arglist ',' scatter_item
        {
            bool ok;
            $$ = targets_from_arguments($1, &ok);
            append_target($$, $3);
        }
    | scatter ',' scatter_item
        { $$ = $1; append_target($$, $3); }
    | scatter ',' tID
        { $$ = $1; append_target($$, scatter_target(SCAT_REQUIRED, $3, {nullptr, 1})); }
    | scatter ',' '@' tID
        { $$ = $1; append_target($$, scatter_target(SCAT_REST, $4, {nullptr, 1})); }
    | scatter_item
        { $$ = $1; }
    ;

scatter_item:
      '?' tID
        { $$ = scatter_target(SCAT_OPTIONAL, $2, {nullptr, 1}); }
    | '?' tID '=' expr
        { $$ = scatter_target(SCAT_OPTIONAL, $2, $4); }
    ;

%%

void grammar_begin() {
    loop_scopes.clear();
    dollar_depth = 0;
    nesting_reported = false;
    program_tree = nullptr;
}

Stmt *grammar_end(bool failed) {
    if (!loop_scopes.empty() && !failed) errlog("PARSER: Non-empty loop-scope stack!\n");
    loop_scopes.clear();
    Stmt *tree = program_tree;
    program_tree = nullptr;
    return tree;
}
