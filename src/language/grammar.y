/* The Vesk grammar: LALR(1) tables built by Bison's C skeleton, compiled as C++. Its
   actions build the syntax tree and make the compile-time checks. Owns the loop-name
   stack, the except-clause counts, the dollar depth, the nesting limit and the finished
   tree of the parse under way; the lexer, the messages and the names table are
   parser.cpp's. */

/* 3.6 and later take the token YYerror from the lexer as an error already reported. */
%require "3.6"

%code requires {
#include <cstddef>
#include <cstdint>

#include "language/ast.h"
#include "language/parser.h"
#include "language/program.h"

// A list of tree nodes built left to right, with its last node so that appending takes
// constant time however long the list grows. Two pointers keep the parser's value small:
// every shift and reduction copies one.
template <class Node>
struct node_run {
    Node *first;
    Node *last;
};
}

%code provides {
// The lexer, the messages and the names of the parse under way (parser.cpp). The lexer reads
// the length bytes of text first, then asks the client.
void lexer_begin(DB_Version version, Parser_Client client, void *data,
                 const char *text = nullptr, size_t length = 0);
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
#include <cstddef>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

// Between two tokens the stack grows by the token and the few empty rules around it.
static_assert(MAX_PARSE_NESTING + 100 <= YYMAXDEPTH,
              "the nesting limit must be met before the stack is full");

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

struct exit_messages {
    const char *no_loop;
    const char *bad_name;
};
constexpr exit_messages BREAK_MESSAGES = {"No enclosing loop for `break' statement",
                                          "Invalid loop name in `break' statement: "};
constexpr exit_messages CONTINUE_MESSAGES = {"No enclosing loop for `continue' statement",
                                             "Invalid loop name in `continue' statement: "};

constexpr unsigned FUNC_NOT_FOUND = static_cast<unsigned>(-1);
constexpr uint32_t MAX_EXCEPT_CLAUSES = 255;
// SCATTER holds the target count and the position of the `@' target (one past the last
// target when there is none) in single bytes.
constexpr uint32_t MAX_SCATTER_TARGETS = 255;

// One enclosing loop (its name, or none) or, for a fork body, a barrier that break and
// continue do not look past.
struct loop_scope {
    const char *name;
    bool barrier;
};

std::vector<loop_scope> loop_scopes;
int dollar_depth;
Stmt *program_tree;

/* Nesting */

// The parser reads each token through this, given the depth of its state stack (the
// skeleton keeps that stack from yyss to yyssp). Past the limit the program is refused;
// YYerror then ends the parse without a "syntax error" after the message.
int token_at_depth(ptrdiff_t depth) {
    if (depth <= static_cast<ptrdiff_t>(MAX_PARSE_NESTING)) return yylex();
    compile_error(MSG_NESTED_TOO_DEEPLY);
    return YYerror;
}
#define yylex() token_at_depth(yyssp - yyss + 1)

template <class Node>
node_run<Node> no_run() {
    return {nullptr, nullptr};
}

template <class Node>
void run_append(node_run<Node> &run, Node *node) {
    if (run.last)
        run.last->next = node;
    else
        run.first = node;
    run.last = node;
}

template <class Node>
node_run<Node> run_of(Node *node) {
    node_run<Node> run = no_run<Node>();
    run_append(run, node);
    return run;
}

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

Expr *literal(Var value) {
    Expr *e = alloc_var(value.type);
    e->e.value = value;
    return e;
}

// A literal string for a property or verb name written as an identifier.
Expr *name_literal(const char *prefix, const char *name) {
    if (!*prefix) return literal(str_var(alloc_string(name)));
    return literal(str_var(alloc_string((std::string(prefix) + name).c_str())));
}

Expr *variable(const char *name) {
    Expr *e = alloc_expr(EK_VAR);
    e->e.var_slot = compile_name_slot(name);
    return e;
}

Expr *unary(Expr_Kind kind, Expr *operand) {
    Expr *e = alloc_expr(kind);
    e->e.operand = operand;
    return e;
}

// Minus applied to a number literal folds into the literal (integers wrap, so the most
// negative one stays itself).
Expr *negation(Expr *operand) {
    if (operand->kind == EK_LITERAL && operand->e.value.type == TYPE_INT) {
        Num &n = operand->e.value.v.num;
        n = static_cast<Num>(0 - static_cast<uint64_t>(n));
        return operand;
    }
    if (operand->kind == EK_LITERAL && operand->e.value.type == TYPE_FLOAT) {
        operand->e.value.v.fnum = -operand->e.value.v.fnum;
        return operand;
    }
    return unary(EK_NEGATE, operand);
}

Expr *property(Expr *object, Expr *name) {
    Expr *e = alloc_expr(EK_PROP);
    e->e.prop.object = object;
    e->e.prop.name = name;
    return e;
}

Expr *system_object() { return literal(obj_var(SYSTEM_OBJECT)); }

Expr *index_of(Expr *base, Expr *index) {
    dollar_depth--;
    Expr *e = alloc_expr(EK_INDEX);
    e->e.index.base = base;
    e->e.index.index = index;
    return e;
}

Expr *range_of(Expr *base, Expr *from, Expr *to) {
    dollar_depth--;
    Expr *e = alloc_expr(EK_RANGE);
    e->e.range.base = base;
    e->e.range.from = from;
    e->e.range.to = to;
    return e;
}

Expr *end_marker(Expr_Kind kind, const char *illegal_context) {
    if (dollar_depth == 0) compile_error(illegal_context);
    return alloc_expr(kind);
}

Expr *conditional(Expr *cond, Expr *then_value, Expr *else_value) {
    Expr *e = alloc_expr(EK_COND);
    e->e.cond.cond_expr = cond;
    e->e.cond.then_expr = then_value;
    e->e.cond.else_expr = else_value;
    return e;
}

Expr *list_of(node_run<Arg_List> elements) {
    Expr *e = alloc_expr(EK_LIST);
    e->e.elements = elements.first;
    return e;
}

Expr *map_of(node_run<Map_List> pairs) {
    Expr *e = alloc_expr(EK_MAP);
    e->e.pairs = pairs.first;
    return e;
}

Expr *catch_of(Expr *guarded, node_run<Arg_List> codes, Expr *fallback) {
    Expr *e = alloc_expr(EK_CATCH);
    e->e.catch_expr.guarded = guarded;
    e->e.catch_expr.codes = codes.first;
    e->e.catch_expr.fallback = fallback;
    return e;
}

// An unknown built-in is called through call_function, with its name as first argument.
Expr *builtin_call(const char *name, node_run<Arg_List> args) {
    unsigned number = compile_builtin_number(name);
    Arg_List *arguments = args.first;
    // Without call_function to fall back on, an unknown name can only be an error.
    if (number == FUNC_NOT_FOUND && compile_builtin_number("call_function") == FUNC_NOT_FOUND)
        compile_error(MSG_UNKNOWN_BUILTIN, name);
    else if (number == FUNC_NOT_FOUND) {
        compile_warning(MSG_UNKNOWN_BUILTIN, name);
        Arg_List *first = alloc_arg_list(ARG_NORMAL, name_literal("", name));
        first->next = arguments;
        arguments = first;
        number = compile_builtin_number("call_function");
    }
    Expr *e = alloc_expr(EK_CALL);
    e->e.call.func_number = static_cast<int32_t>(number);
    e->e.call.arg_list = arguments;
    return e;
}

node_run<Arg_List> argument(Arg_Kind kind, Expr *value) {
    return run_of(alloc_arg_list(kind, value));
}

void append_argument(node_run<Arg_List> &args, Arg_Kind kind, Expr *value) {
    run_append(args, alloc_arg_list(kind, value));
}

/* Assignment */

Expr *assign_of(Expr *target, Expr *value) {
    Expr *e = alloc_expr(EK_ASSIGN);
    e->e.assign.target = target;
    e->e.assign.value = value;
    return e;
}

node_run<Scatter> scatter_target(Scatter_Kind kind, const char *name, Expr *fallback) {
    return run_of(alloc_scatter(kind, compile_name_slot(name), fallback));
}

void append_target(node_run<Scatter> &targets, node_run<Scatter> target) {
    run_append(targets, target.first);
}

// The elements of a list written as assignment targets; each must be a variable, and a
// spliced one is the rest target. Null after an error.
node_run<Scatter> targets_from_arguments(node_run<Arg_List> args, bool *ok) {
    for (Arg_List *a = args.first; a; a = a->next)
        if (a->expr->kind != EK_VAR) {
            compile_error(MSG_SCATTER_TARGETS);
            *ok = false;
            return no_run<Scatter>();
        }
    node_run<Scatter> targets = no_run<Scatter>();
    for (Arg_List *a = args.first, *next; a; a = next) {
        next = a->next;
        Scatter_Kind kind = a->kind == ARG_SPLICE ? SCAT_REST : SCAT_REQUIRED;
        run_append(targets, alloc_scatter(kind, a->expr->e.var_slot, nullptr));
        dealloc_node(a->expr);
        dealloc_node(a);
    }
    *ok = true;
    return targets;
}

void vet_scatter(node_run<Scatter> targets) {
    bool seen_rest = false;
    uint32_t count = 0;
    for (Scatter *s = targets.first; s; s = s->next) {
        count++;
        if (s->kind != SCAT_REST) continue;
        if (seen_rest) compile_error(MSG_SECOND_REST);
        seen_rest = true;
    }
    // Without an `@' target the rest position would be one past the last target.
    if (count > MAX_SCATTER_TARGETS || (count == MAX_SCATTER_TARGETS && !seen_rest))
        compile_error(MSG_TOO_MANY_TARGETS);
}

Expr *scatter_assignment(node_run<Scatter> targets, Expr *value) {
    vet_scatter(targets);
    Expr *scatter = alloc_expr(EK_SCATTER);
    scatter->e.targets = targets.first;
    return assign_of(scatter, value);
}

// Whether a target that is not a list can be assigned to: the base of a range, then of
// any chain of indexes, must be a variable or a property.
bool assignable(const Expr *target) {
    if (target->kind == EK_RANGE) target = target->e.range.base;
    while (target->kind == EK_INDEX) target = target->e.index.base;
    return target->kind == EK_VAR || target->kind == EK_PROP;
}

Expr *assignment(Expr *target, Expr *value) {
    if (target->kind != EK_LIST) {
        if (!assignable(target)) compile_error(MSG_BAD_LVALUE);
        return assign_of(target, value);
    }
    if (!target->e.elements) {
        compile_error(MSG_EMPTY_SCATTER);
        return assign_of(target, value);
    }
    node_run<Arg_List> elements = {target->e.elements, nullptr};
    bool ok;
    node_run<Scatter> targets = targets_from_arguments(elements, &ok);
    if (!ok) return assign_of(target, value);
    dealloc_node(target);
    return scatter_assignment(targets, value);
}

/* Statements */

node_run<Stmt> if_statement(Expr *cond, node_run<Stmt> body, node_run<Cond_Arm> elseifs,
                            node_run<Stmt> else_part) {
    Cond_Arm *first = alloc_cond_arm(cond, body.first);
    first->next = elseifs.first;
    Stmt *s = alloc_stmt(SK_IF);
    s->s.cond.if_arms = first;
    s->s.cond.else_body = else_part.first;
    return run_of(s);
}

void append_elseif(node_run<Cond_Arm> &arms, Expr *cond, node_run<Stmt> body) {
    run_append(arms, alloc_cond_arm(cond, body.first));
}

// The loop variables are entered after the body, in their written order.
node_run<Stmt> for_list_statement(const char *element, const char *index, Expr *list,
                                  node_run<Stmt> body) {
    pop_loop_name();
    if (index) pop_loop_name();
    Stmt *s = alloc_stmt(SK_FOR_LIST);
    s->s.list.var_slot = compile_name_slot(element);
    s->s.list.index_slot = index ? compile_name_slot(index) : -1;
    s->s.list.list_expr = list;
    s->s.list.body = body.first;
    return run_of(s);
}

node_run<Stmt> for_range_statement(const char *var, Expr *from, Expr *to, node_run<Stmt> body) {
    pop_loop_name();
    Stmt *s = alloc_stmt(SK_FOR_RANGE);
    s->s.range.var_slot = compile_name_slot(var);
    s->s.range.from_expr = from;
    s->s.range.to_expr = to;
    s->s.range.body = body.first;
    return run_of(s);
}

node_run<Stmt> while_statement(const char *name, Expr *cond, node_run<Stmt> body) {
    pop_loop_name();
    Stmt *s = alloc_stmt(SK_WHILE);
    s->s.loop.name_slot = name ? compile_name_slot(name) : -1;
    s->s.loop.cond_expr = cond;
    s->s.loop.body = body.first;
    return run_of(s);
}

node_run<Stmt> fork_statement(const char *task_var, Expr *delay, node_run<Stmt> body) {
    resume_loop_scope();
    Stmt *s = alloc_stmt(SK_FORK);
    s->s.fork.task_slot = task_var ? compile_name_slot(task_var) : -1;
    s->s.fork.delay_expr = delay;
    s->s.fork.body = body.first;
    return run_of(s);
}

node_run<Stmt> expr_statement(Expr *value) {
    Stmt *s = alloc_stmt(SK_EXPR);
    s->s.expr = value;
    return run_of(s);
}

node_run<Stmt> return_statement(Expr *value) {
    Stmt *s = alloc_stmt(SK_RETURN);
    s->s.value_expr = value;
    return run_of(s);
}

node_run<Stmt> exit_statement(Stmt_Kind kind, const char *name) {
    const exit_messages &messages = kind == SK_BREAK ? BREAK_MESSAGES : CONTINUE_MESSAGES;
    Stmt *s = alloc_stmt(kind);
    if (!name) {
        if (!innermost_loop_exists()) compile_error(messages.no_loop);
        s->s.loop_slot = -1;
    } else {
        if (!loop_name_exists(name)) compile_error(messages.bad_name, name);
        s->s.loop_slot = compile_name_slot(name);
    }
    return run_of(s);
}

/* Except clauses */

// The clauses read so far of each try statement whose clauses are being read, innermost
// last (a clause's body may hold a try statement of its own).
std::vector<uint32_t> except_counts;

node_run<Except_Arm> first_except(node_run<Except_Arm> clause) {
    except_counts.push_back(1);
    return clause;
}

void check_next_except(const node_run<Except_Arm> &clauses) {
    if (!clauses.last->codes) compile_error(MSG_UNREACHABLE_EXCEPT);
    if (except_counts.back() >= MAX_EXCEPT_CLAUSES) compile_error(MSG_TOO_MANY_EXCEPTS);
}

void append_except(node_run<Except_Arm> &clauses, node_run<Except_Arm> clause) {
    run_append(clauses, clause.first);
    except_counts.back()++;
}

// The clause's variable is entered after its body.
node_run<Except_Arm> except_clause(const char *var, node_run<Arg_List> codes, node_run<Stmt> body) {
    int slot = var ? compile_name_slot(var) : -1;
    return run_of(alloc_except(slot, codes.first, body.first));
}

node_run<Stmt> try_except_statement(node_run<Stmt> body, node_run<Except_Arm> clauses) {
    except_counts.pop_back();
    Stmt *s = alloc_stmt(SK_TRY_EXCEPT);
    s->s.catch_stmt.body = body.first;
    s->s.catch_stmt.clauses = clauses.first;
    return run_of(s);
}

node_run<Stmt> try_finally_statement(node_run<Stmt> body, node_run<Stmt> handler) {
    Stmt *s = alloc_stmt(SK_TRY_FINALLY);
    s->s.finally_stmt.body = body.first;
    s->s.finally_stmt.finally_body = handler.first;
    return run_of(s);
}

void append_statements(node_run<Stmt> &statements, node_run<Stmt> more) {
    if (more.first) run_append(statements, more.first);
}

} // namespace
}

%union {
    Num integer;
    double real;
    char *string;     /* a string literal's text, a string of the node pool */
    const char *name; /* an identifier as written, held by the lexer until the parse ends */
    error errcode;
    Expr *expr;
    node_run<Stmt> stmts;
    node_run<Cond_Arm> arms;
    node_run<Except_Arm> clauses;
    node_run<Arg_List> args;
    node_run<Scatter> targets;
    node_run<Map_List> pairs;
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
        { $$ = return_statement(nullptr); }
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
        { $$ = first_except($2); }
    | except_clauses tEXCEPT
        { check_next_except($1); }
      except_clause
        { $$ = $1; append_except($$, $4); }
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
        { $$ = alloc_verb($1, name_literal("", $3), $5.first); }
    | '$' tID '(' arguments ')'
        { $$ = alloc_verb(system_object(), name_literal("", $2), $4.first); }
    | expr ':' '(' expr ')' '(' arguments ')'
        { $$ = alloc_verb($1, $4, $7.first); }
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
        { $$ = alloc_binary(EK_ADD, $1, $3); }
    | expr '-' expr
        { $$ = alloc_binary(EK_SUB, $1, $3); }
    | expr '*' expr
        { $$ = alloc_binary(EK_MUL, $1, $3); }
    | expr '/' expr
        { $$ = alloc_binary(EK_DIV, $1, $3); }
    | expr '%' expr
        { $$ = alloc_binary(EK_MOD, $1, $3); }
    | expr '^' expr
        { $$ = alloc_binary(EK_POW, $1, $3); }
    | expr tAND expr
        { $$ = alloc_binary(EK_AND, $1, $3); }
    | expr tOR expr
        { $$ = alloc_binary(EK_OR, $1, $3); }
    | expr tBITOR expr
        { $$ = alloc_binary(EK_BITOR, $1, $3); }
    | expr tBITAND expr
        { $$ = alloc_binary(EK_BITAND, $1, $3); }
    | expr tBITXOR expr
        { $$ = alloc_binary(EK_BITXOR, $1, $3); }
    | expr tEQ expr
        { $$ = alloc_binary(EK_EQ, $1, $3); }
    | expr tNE expr
        { $$ = alloc_binary(EK_NE, $1, $3); }
    | expr '<' expr
        { $$ = alloc_binary(EK_LT, $1, $3); }
    | expr tLE expr
        { $$ = alloc_binary(EK_LE, $1, $3); }
    | expr '>' expr
        { $$ = alloc_binary(EK_GT, $1, $3); }
    | expr tGE expr
        { $$ = alloc_binary(EK_GE, $1, $3); }
    | expr tIN expr
        { $$ = alloc_binary(EK_IN, $1, $3); }
    | expr tBITSHL expr
        { $$ = alloc_binary(EK_BITSHL, $1, $3); }
    | expr tBITSHR expr
        { $$ = alloc_binary(EK_BITSHR, $1, $3); }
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
        { $$ = nullptr; }
    | tARROW expr
        { $$ = $2; }
    ;

map_pairs:
      expr tMAP expr
        { $$ = run_of(alloc_map_list($1, $3)); }
    | map_pairs ',' expr tMAP expr
        { $$ = $1; run_append($$, alloc_map_list($3, $5)); }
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
        { $$ = $1; append_target($$, scatter_target(SCAT_REQUIRED, $3, nullptr)); }
    | scatter ',' '@' tID
        { $$ = $1; append_target($$, scatter_target(SCAT_REST, $4, nullptr)); }
    | scatter_item
        { $$ = $1; }
    ;

scatter_item:
      '?' tID
        { $$ = scatter_target(SCAT_OPTIONAL, $2, nullptr); }
    | '?' tID '=' expr
        { $$ = scatter_target(SCAT_OPTIONAL, $2, $4); }
    ;

%%

void grammar_begin() {
    loop_scopes.clear();
    except_counts.clear();
    dollar_depth = 0;
    program_tree = nullptr;
}

Stmt *grammar_end(bool failed) {
    if (!loop_scopes.empty() && !failed) errlog("PARSER: Non-empty loop-scope stack!\n");
    loop_scopes.clear();
    except_counts.clear();
    Stmt *tree = program_tree;
    program_tree = nullptr;
    return tree;
}
