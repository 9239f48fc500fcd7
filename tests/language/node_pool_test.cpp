// The node pool's blocks and string list where they differ from freeing node by node: strings
// entered after the first release inside a pool, nodes of an earlier pool, and blocks shared
// by a finished tree and nodes already released. Leaks show up under LeakSanitizer.
#include <gtest/gtest.h>

#include <string>

#include "language/ast.h"
#include "runtime/storage.h"

namespace {

Expr *string_literal(const char *s) {
    Expr *e = alloc_var(TYPE_STR);
    e->e.value.v.str = alloc_string(s);
    return e;
}

TEST(NodePool, StringsEnteredAfterAReleaseAreFreedOnceEachOnAbort) {
    const char *empty = empty_string();
    uint32_t holders = refcount_of(empty);
    begin_code_allocation();
    Expr *before = string_literal(""); // the shared empty string, entered twice
    Expr *again = string_literal("");
    free_expr(string_literal("released")); // the first release inside the pool
    Expr *after = string_literal("");
    Expr *kept = string_literal("kept");
    free_expr(before);
    (void)again;
    (void)after;
    (void)kept;
    end_code_allocation(1);
    EXPECT_EQ(refcount_of(empty), holders);
    free_str(empty);
}

TEST(NodePool, NodeOfAnEarlierPoolIsOnlyLoggedWhileAnotherIsOpen) {
    begin_code_allocation();
    Expr *old = string_literal("old");
    end_code_allocation(0);
    begin_code_allocation();
    testing::internal::CaptureStderr();
    dealloc_node(old);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("DEALLOCATE: Unknown pointer deallocated\n"), std::string::npos);
    end_code_allocation(1);
    free_expr(old); // its string too
}

TEST(NodePool, FinishedTreeKeepsTheBlockOfNodesReleasedBeforeTheEnd) {
    begin_code_allocation();
    Stmt *first = alloc_stmt(SK_EXPR);
    first->s.expr = string_literal("a");
    Stmt *second = alloc_stmt(SK_EXPR);
    second->s.expr = string_literal("b");
    free_stmt(first); // inside the pool: its block stays for second
    end_code_allocation(0);
    EXPECT_STREQ(second->s.expr->e.value.v.str, "b");
    free_stmt(second);
}

} // namespace
