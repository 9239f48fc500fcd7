// The map built-ins, called through the registry so that their argument checks run too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_calls.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

using namespace builtin_calls;

// Each row gives a name, the call and the expected answer. Keys match without regard to case but
// not across types, so 1, 1.0 and true are three different keys. An absent key raises E_RANGE,
// while a list or map as the key raises E_TYPE.
TEST_F(Builtins, Mapdelete) {
    run_calls({
        {"case-ignored", R"(mapdelete(["a" -> 1, "b" -> 2], "A"))", R"(["b" -> 2])"},
        {"last-entry", "mapdelete([1 -> 2], 1)", "[]"},
        {"int-not-float", "mapdelete([1 -> 2, 1.0 -> 3], 1.0)", "[1 -> 2]"},
        {"bool-not-int", "mapdelete([1 -> 2, true -> 3], true)", "[1 -> 2]"},
        {"absent", R"(mapdelete(["a" -> 1], "z"))", "raises E_RANGE"},
        {"from-empty", "mapdelete([], 1)", "raises E_RANGE"},
        {"list-key", R"(mapdelete(["a" -> 1], {1}))", "raises E_TYPE"},
        {"map-key", R"(mapdelete(["a" -> 1], ["a" -> 1]))", "raises E_TYPE"},
        {"not-a-map", "mapdelete({}, 1)", "raises E_TYPE"},
        {"one-arg", "mapdelete([])", "raises E_ARGS"},
    });
}

// Keys come out grouped by type in the order INT, OBJ, ERR, FLOAT, BOOL, STR, and strings are
// ordered without regard to case. With extra arguments mapvalues() answers in the order asked,
// repeats included. There it differs from mapdelete(): case matters, and a list as a key raises
// E_RANGE rather than E_TYPE.
TEST_F(Builtins, MapkeysAndMapvalues) {
    run_calls({
        {"keys-in-order", R"(mapkeys([3 -> 0, "x" -> 0, 1.5 -> 0, #2 -> 0]))",
         R"({3, #2, 1.5, "x"})"},
        {"keys-case-ignored-order", R"(mapkeys(["B" -> 1, "a" -> 2]))", R"({"a", "B"})"},
        {"keys-every-type", R"(mapkeys(["s" -> 0, true -> 0, E_PERM -> 0, -1 -> 0]))",
         R"({-1, E_PERM, true, "s"})"},
        {"keys-of-empty", "mapkeys([])", "{}"},
        {"keys-not-a-map", "mapkeys({})", "raises E_TYPE"},
        {"values-in-key-order", R"(mapvalues(["b" -> 2, "a" -> {1}]))", R"({{1}, 2})"},
        {"values-of-empty", "mapvalues([])", "{}"},
        {"values-of-keys", R"(mapvalues(["a" -> 1, "b" -> 2], "b", "a"))", "{2, 1}"},
        {"values-repeated-key", R"(mapvalues(["a" -> 1], "a", "a"))", "{1, 1}"},
        {"values-case-matters", R"(mapvalues(["a" -> 1], "A"))", "raises E_RANGE"},
        {"values-first-absent-stops", R"(mapvalues(["a" -> 1], "a", "z", "a"))",
         "raises E_RANGE"},
        {"values-list-key", R"(mapvalues(["a" -> 1], {1}))", "raises E_RANGE"},
        {"values-no-args", "mapvalues()", "raises E_ARGS"},
        {"values-not-a-map", R"(mapvalues({}, "a"))", "raises E_TYPE"},
    });
}

// A true third argument makes case matter. In the 64-bit row 4294967297 is 2^32 + 1, whose low 32
// bits are 1, so a comparison cut down to 32 bits would wrongly find the key 1.
TEST_F(Builtins, Maphaskey) {
    run_calls({
        {"case-ignored-by-default", R"(maphaskey(["a" -> 1], "A"))", "1"},
        {"case-matters", R"(maphaskey(["a" -> 1], "A", 1))", "0"},
        {"case-matters-same-case", R"(maphaskey(["a" -> 1], "a", 1))", "1"},
        {"case-flag-0", R"(maphaskey(["a" -> 1], "A", 0))", "1"},
        {"absent", R"(maphaskey(["a" -> 1], "b"))", "0"},
        {"float-is-not-int", "maphaskey([1 -> 0], 1.0)", "0"},
        {"int-is-not-bool", "maphaskey([true -> 0], 1)", "0"},
        {"64-bit-keys", "maphaskey([4294967297 -> 0], 1)", "0"},
        {"empty", "maphaskey([], 1)", "0"},
        {"list-key", R"(maphaskey(["a" -> 1], {1}))", "raises E_TYPE"},
        {"map-key", "maphaskey([], [])", "raises E_TYPE"},
        {"case-flag-not-int", R"(maphaskey(["a" -> 1], "a", "x"))", "raises E_TYPE"},
    });
}

// Anonymous objects are refused as keys to delete or look up.
TEST_F(Builtins, AnonymousKeysAreRefused) {
    Var hidden;
    hidden.type = TYPE_ANON;
    // The null pointer is enough, since the refusal has to come from the type alone.
    hidden.v.anon = nullptr;
    for (const char *name : {"mapdelete", "maphaskey"}) {
        Var args = list_of_values({read_value(R"(["a" -> 1])"), hidden});
        EXPECT_EQ(answer(call_bi_func(number_func_by_name(name), args, 1, 2, nullptr)),
                  "raises E_TYPE")
            << name;
    }
}

// Takes over the caller's reference to `map`; a caller that wants to keep its own passes
// var_ref(map). The returned map belongs to the caller. Whether `map` had another holder decides
// if the result is a copy or the same tree.
Var mapdelete_call(Var map, const char *key) {
    package p = call_bi_func(number_func_by_name("mapdelete"),
                             list_of_values({map, str_dup_var(key)}), 1, 2, nullptr);
    EXPECT_EQ(p.kind, package::PACK_VALUE);
    return p.u.ret;
}

TEST_F(Builtins, MapdeleteCopiesASharedMap) {
    Var held = read_value(R"(["a" -> 1, "b" -> {2}])");
    // The extra reference makes the count 2 during the call, which forces the copy.
    Var r = mapdelete_call(var_ref(held), "b");
    EXPECT_NE(r.v.tree, held.v.tree);
    EXPECT_EQ(literal(r), R"(["a" -> 1])");
    EXPECT_EQ(literal(held), R"(["a" -> 1, "b" -> {2}])");
    // The call gave its reference back and the copy does not hold on to the old tree, so `held` is
    // the sole reference again.
    EXPECT_EQ(refcount_of(held.v.tree), 1u);
    free_var(r);
    free_var(held);
}

// A map that only the call holds loses the entry in place, its known size following.
TEST_F(Builtins, MapdeleteChangesAnUnsharedMapInPlace) {
    Var map = read_value(R"(["a" -> 1, "b" -> "xyz", "c" -> {1, 2}])");
    // Asking for the size now makes it known before the deletion, so the later checks test the
    // adjustment and not a first computation.
    int before = value_bytes(map);
    rbtree *tree = map.v.tree;
    // The sole reference is handed over, so the map may be changed in place. The key "B" removes
    // the entry "b".
    map = mapdelete_call(map, "B");
    EXPECT_EQ(map.v.tree, tree);
    EXPECT_EQ(literal(map), R"(["a" -> 1, "c" -> {1, 2}])");
    // "b" (18) -> "xyz" (20) took 18 + 20 + 24 bytes.
    EXPECT_EQ(value_bytes(map), before - 62);
    // A map built from the same literal must report the same size; otherwise the adjusted figure
    // has drifted from the contents.
    Var fresh = read_value(R"(["a" -> 1, "c" -> {1, 2}])");
    EXPECT_EQ(value_bytes(map), value_bytes(fresh));
    free_var(fresh);
    free_var(map);
}

TEST_F(Builtins, MapdeleteNeverChangesTheSharedEmptyMap) {
    EXPECT_EQ(call("mapdelete([], \"a\")"), "raises E_RANGE");
    // new_map() hands out the shared empty map, so an entry or a damaged count left there by the
    // failed deletion would appear in this one.
    Var empty = new_map();
    EXPECT_TRUE(mapempty(empty));
    free_var(empty);
}

} // namespace
