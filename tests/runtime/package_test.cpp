// The argument view's release of a handler's argument list: every argument loses exactly
// one reference, whichever way the list is taken apart.
#include <gtest/gtest.h>

#include "database/garbage.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

Var s(const char *text) { return str_dup_var(text); }

// A list held only by the call: shared arguments keep their other holders, a shared map is
// offered to the collector as any release offers it, and what only the list held is freed
// (the leak check sees anything kept).
TEST(ArgumentRelease, UnsharedListDropsOneReferencePerArgument) {
    Var word = s("shared word"), map = map_of({{s("k"), int_var(1)}}), list = list_of({s("x")});
    gc_set_color(map.v.tree, GC_BLACK);
    int32_t roots = gc_roots_count();
    {
        bf_args args(list_of({var_ref(word), var_ref(map), var_ref(list), int_var(7),
                              list_of({s("only here"), map_of({{int_var(1), s("deep")}})}),
                              s("only here too"), new_list(0)}));
    }
    EXPECT_EQ(refcount_of(word.v.str), 1u);
    EXPECT_EQ(refcount_of(map.v.tree), 1u);
    EXPECT_EQ(refcount_of(list.v.list), 1u);
    EXPECT_EQ(gc_get_color(map.v.tree), GC_PURPLE);
    EXPECT_TRUE(gc_is_buffered(map.v.tree));
    EXPECT_EQ(gc_roots_count(), roots + 1);
    gc_collect(); // the buffered map is alive: the collection lets it go
    EXPECT_FALSE(gc_is_buffered(map.v.tree));
    for (Var v : {word, map, list}) free_var(v);
}

// A list that something else holds loses only the call's reference; a buffered one is left to
// the collector with its arguments released; a list handed on is not released at all.
TEST(ArgumentRelease, SharedBufferedAndHandedOnLists) {
    Var word = s("w");
    Var shared = list_of({var_ref(word)});
    { bf_args args(var_ref(shared)); }
    EXPECT_EQ(refcount_of(shared.v.list), 1u);
    EXPECT_EQ(refcount_of(word.v.str), 2u);

    gc_set_buffered(shared.v.list, true);
    { bf_args args(shared); }
    EXPECT_EQ(refcount_of(shared.v.list), 0u);
    EXPECT_EQ(refcount_of(word.v.str), 1u);
    gc_set_buffered(shared.v.list, false);
    aux_free(shared);

    Var handed = list_of({var_ref(word)});
    Var kept;
    {
        bf_args args(handed);
        kept = args.release();
    }
    EXPECT_EQ(refcount_of(kept.v.list), 1u);
    EXPECT_EQ(refcount_of(word.v.str), 2u);
    for (Var v : {kept, word}) free_var(v);
}

} // namespace
