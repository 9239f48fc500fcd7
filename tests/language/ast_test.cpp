// The node pool and the release of trees. Leaks show up under LeakSanitizer when the test
// binary exits.
#include <gtest/gtest.h>

#include <string>

#include "language/ast.h"
#include "runtime/storage.h"
#include "support/small_stack.h"

namespace {

// Works with or without an open code pool. alloc_var gives a literal node with its type already
// set, so only the number is left to fill in.
Expr *int_literal(Num n) {
    Expr *e = alloc_var(TYPE_INT);
    e->e.value.v.num = n;
    return e;
}

// The node takes over the string: freeing the expression also gives up its reference, so callers
// never free s's copy themselves.
Expr *string_literal(const char *s) {
    Expr *e = alloc_var(TYPE_STR);
    e->e.value.v.str = alloc_string(s);
    return e;
}

// The statement owns e from here on, and free_stmt on it releases the expression too.
Stmt *expr_stmt(Expr *e) {
    Stmt *s = alloc_stmt(SK_EXPR);
    s->s.expr = e;
    return s;
}

// if (x) try return {1, "s", @y}; except e (ANY) z = [1 -> "m"]; endtry else fork (0) endfork endif
Stmt *mixed_tree() {
    // The EK_VAR nodes are given no slot, since these trees are only built and released, never
    // compiled.
    Expr *cond = alloc_expr(EK_VAR);
    Arg_List *elems = alloc_arg_list(ARG_NORMAL, int_literal(1));
    elems->next = alloc_arg_list(ARG_NORMAL, string_literal("s"));
    elems->next->next = alloc_arg_list(ARG_SPLICE, alloc_expr(EK_VAR));
    Expr *list = alloc_expr(EK_LIST);
    list->e.elements = elems;
    Stmt *ret = alloc_stmt(SK_RETURN);
    ret->s.value_expr = list;
    Expr *map = alloc_expr(EK_MAP);
    map->e.pairs = alloc_map_list(int_literal(1), string_literal("m"));
    Expr *assign = alloc_expr(EK_ASSIGN);
    assign->e.assign.target = alloc_expr(EK_VAR);
    assign->e.assign.value = map;
    Stmt *handler = expr_stmt(assign);
    Stmt *try_stmt = alloc_stmt(SK_TRY_EXCEPT);
    try_stmt->s.catch_stmt.body = ret;
    // 30 is the slot of the variable e, and the null codes stand for ANY.
    try_stmt->s.catch_stmt.clauses = alloc_except(30, nullptr, handler);
    Stmt *fork = alloc_stmt(SK_FORK);
    // -1 stands for a fork that names no task variable.
    fork->s.fork.task_slot = -1;
    fork->s.fork.delay_expr = int_literal(0);
    Stmt *if_stmt = alloc_stmt(SK_IF);
    if_stmt->s.cond.if_arms = alloc_cond_arm(cond, try_stmt);
    if_stmt->s.cond.else_body = fork;
    return if_stmt;
}

// Nothing is freed by hand: the abort alone must release the tree, the scatter that hangs from no
// statement, and the loose strings. A block it misses shows up only as a leak.
TEST(Pool, AbortFreesEverythingEnteredStringsIncluded) {
    begin_code_allocation();
    Stmt *tree = mixed_tree();
    Expr *scatter = alloc_expr(EK_SCATTER);
    scatter->e.targets = alloc_scatter(SCAT_OPTIONAL, 25, string_literal("d"));
    char *loose = alloc_string("not in any node");
    char *empty1 = alloc_string("");
    char *empty2 = alloc_string("");
    EXPECT_EQ(empty1, empty2); // the shared empty string, entered twice
    (void)tree;
    (void)loose;
    // A nonzero argument aborts, releasing what the pool still holds; 0 leaves it to the caller.
    end_code_allocation(1);
}

TEST(Pool, AbortAfterPartsWereReleasedFreesOnlyTheRest) {
    begin_code_allocation();
    Stmt *tree = mixed_tree();
    // Releasing the fork and its delay literal must also take them out of the pool, or the abort
    // below would free them a second time.
    free_stmt(tree->s.cond.else_body);
    tree->s.cond.else_body = nullptr;
    char *s = alloc_string("gone");
    dealloc_string(s);
    end_code_allocation(1);
}

// kept starts with one reference and the literal adds a second. Ending the pool with 0 must leave
// both, and freeing the tree must drop only the literal's.
TEST(Pool, TreeOutlivesASuccessfulPool) {
    const char *kept = str_dup("kept");
    begin_code_allocation();
    Stmt *tree = mixed_tree();
    Expr *lit = alloc_var(TYPE_STR);
    lit->e.value.v.str = str_ref(kept); // a literal sharing a string held elsewhere
    // Appended after the if statement, so the final count of 1 also shows that free_stmt follows
    // next.
    tree->next = expr_stmt(lit);
    end_code_allocation(0);
    EXPECT_EQ(refcount_of(kept), 2u);
    free_stmt(tree);
    EXPECT_EQ(refcount_of(kept), 1u);
    free_str(kept);
}

TEST(Pool, UnknownPointersAreOnlyLogged) {
    Expr *outside = int_literal(3); // made with no pool open
    begin_code_allocation();
    testing::internal::CaptureStderr();
    // The pool does not know this node, so the call must log and leave it allocated; the free_expr
    // at the end relies on that.
    dealloc_node(outside);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("DEALLOCATE: Unknown pointer deallocated\n"), std::string::npos);
    end_code_allocation(1);
    free_expr(outside);
}

TEST(Trees, UnknownKindsAreLoggedAndStillFreed) {
    Stmt *odd = alloc_stmt(static_cast<Stmt_Kind>(99));
    // An unknown kind must not stop the walk: this statement and its literal have to be released
    // as well.
    odd->next = expr_stmt(int_literal(1));
    testing::internal::CaptureStderr();
    free_stmt(odd);
    Expr *unused = alloc_expr(static_cast<Expr_Kind>(28));
    free_expr(unused);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("FREE_STMT: unknown Stmt_Kind: 99\n"), std::string::npos);
    EXPECT_NE(log.find("FREE_EXPR: Unknown Expr_Kind: 28\n"), std::string::npos);
}

TEST(Trees, NewNodesStartCleared) {
    Except_Arm *arm = alloc_except(7, nullptr, nullptr);
    EXPECT_EQ(arm->handler_pc, 0);
    EXPECT_EQ(arm->var_slot, 7);
    Scatter *sc = alloc_scatter(SCAT_REST, 4, nullptr);
    EXPECT_EQ(sc->default_pc, 0);
    EXPECT_EQ(sc->end_pc, 0);
    EXPECT_EQ(sc->next, nullptr);
    Expr *lit = alloc_var(TYPE_FLOAT);
    EXPECT_EQ(lit->kind, EK_LITERAL);
    EXPECT_EQ(lit->e.value.type, TYPE_FLOAT);
    // Both nodes were made without children, so releasing the node alone is enough.
    dealloc_node(arm);
    dealloc_node(sc);
    free_expr(lit);
}

// Chains and lists of overflowing_depth nodes, freed on the small stack: a release that
// recursed per level or per element would overflow it.
TEST(Trees, LongListsAndLeftDeepChainsInsideAnAbortedPool) {
    run_on_small_stack([] {
        begin_code_allocation();
        // Each pass puts the chain so far on the left: three levels would give (0 + 1) + 2.
        Expr *chain = int_literal(0);
        for (int i = 1; i < overflowing_depth; i++)
            chain = alloc_binary(EK_ADD, chain, int_literal(i));
        Stmt *first = expr_stmt(chain);
        Stmt *last = first;
        for (int i = 0; i < overflowing_depth; i++)
            last = last->next = expr_stmt(string_literal("x"));
        // Releasing node by node inside the pool, then aborting, must free each block once.
        free_stmt(first->next);
        // The abort still has to release first and its chain, so first must not keep a pointer to
        // the freed statements.
        first->next = nullptr;
        end_code_allocation(1);
    });
}

// No pool is open here, so free_stmt alone must release everything.
TEST(Trees, DeepTreesFreeWithoutRecursion) {
    run_on_small_stack([] {
        Expr *chain = int_literal(0);
        for (int i = 1; i < overflowing_depth; i++) {
            Expr *index = alloc_expr(EK_INDEX);
            // The nesting runs through base, as in 0[1][2], a different path from the binary chain
            // above.
            index->e.index.base = chain;
            index->e.index.index = int_literal(i);
            chain = index;
        }
        Stmt *first = expr_stmt(chain);
        Stmt *last = first;
        for (int i = 0; i < overflowing_depth; i++)
            last = last->next = expr_stmt(int_literal(i));
        // One call covers both shapes: the deep expression in first and the long list behind it.
        free_stmt(first);
    });
}

} // namespace
