// Equality, order, truth, sizes, reference counts and release of values.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "database/db_objects.h"
#include "database/garbage.h"
#include "database/stand_ins.h"
#include "database/waif.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/server.h"
#include "support/values.h"

namespace {

// The new string has a count of one. It is released by the test, or along with the list or map
// that takes it over.
Var s(const char *text) { return str_dup_var(text); }

struct equality_case {
    const char *id;
    Var a, b;
    int case_matters;
    int expected;
};

TEST(Equality, AcrossTypesAndCase) {
    // A bool equals the integers 1 and 0 but not 2, while an integer equals neither a float nor an
    // object of the same number. NaN differs even from itself, and the two zeros are equal
    // although their bits differ.
    const equality_case cases[] = {
        {"true-1", bool_var(true), int_var(1), 0, 1},
        {"1-true", int_var(1), bool_var(true), 0, 1},
        {"false-0", bool_var(false), int_var(0), 0, 1},
        {"true-2", bool_var(true), int_var(2), 0, 0},
        {"int-float", int_var(1), float_var(1.0), 0, 0},
        {"int-obj", int_var(1), obj_var(1), 0, 0},
        {"nan", float_var(NAN), float_var(NAN), 0, 0},
        {"zero-signs", float_var(0.0), float_var(-0.0), 0, 1},
        {"err", err_var(E_PERM), err_var(E_PERM), 0, 1},
        {"none", none, none, 0, 1},
        {"clear", clear, clear, 0, 1},
        {"big-ints", int_var(INT64_MIN), int_var(INT64_MIN), 0, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(equality(c.a, c.b, c.case_matters), c.expected) << c.id;
}

TEST(Equality, StringsAndNestedCollections) {
    Var abc = s("abc"), ABC = s("ABC"), abcd = s("abcd");
    EXPECT_EQ(equality(abc, ABC, 0), 1);
    EXPECT_EQ(equality(abc, ABC, 1), 0);
    EXPECT_EQ(equality(abc, abcd, 0), 0);
    // l1 and l2 differ only in the case of a nested string, so the case flag has to reach the
    // inner list. l3 differs in a nested number, which no flag can hide.
    Var l1 = list_of({int_var(1), list_of({s("A"), int_var(2)})});
    Var l2 = list_of({int_var(1), list_of({s("a"), int_var(2)})});
    Var l3 = list_of({int_var(1), list_of({s("a"), int_var(3)})});
    EXPECT_EQ(equality(l1, l2, 0), 1);
    EXPECT_EQ(equality(l1, l2, 1), 0);
    EXPECT_EQ(equality(l2, l3, 0), 0);
    // m1 and m2 differ in case in a value and in a key, so ignoring case has to cover both halves
    // of an entry.
    Var m1 = map_of({{int_var(1), s("X")}, {s("k"), list_of({int_var(5)})}});
    Var m2 = map_of({{int_var(1), s("x")}, {s("K"), list_of({int_var(5)})}});
    Var m3 = map_of({{int_var(1), s("x")}});
    EXPECT_EQ(equality(m1, m2, 0), 1);
    EXPECT_EQ(equality(m1, m2, 1), 0);
    EXPECT_EQ(equality(m1, m3, 0), 0);
    // The collections took over the strings and lists they were built from, so releasing the outer
    // values is enough.
    for (Var v : {abc, ABC, abcd, l1, l2, l3, m1, m2, m3}) free_var(v);
}

// {a, a} nested `levels` deep over leaf: 2^levels paths through levels + 1 blocks.
Var doubled_list(Var leaf, int levels) {
    // The new list takes over the caller's hold on leaf, and var_ref adds one for the second
    // element. Two levels over "x" give {{"x", "x"}, {"x", "x"}}: four paths, but one inner list.
    for (int i = 0; i < levels; i++) leaf = list_of({leaf, var_ref(leaf)});
    return leaf;
}

Var doubled_map(Var leaf, int levels) {
    // Two different keys are needed to keep both entries, since entries under one key would not
    // stay apart.
    for (int i = 0; i < levels; i++) leaf = map_of({{int_var(1), leaf}, {int_var(2), var_ref(leaf)}});
    return leaf;
}

TEST(Equality, SharedElementsAreComparedOncePerPair) {
    // 64 levels make 2^64 paths, so a comparison that walked each path would not finish.
    // Remembering pairs already compared leaves one per level.
    Var a = doubled_list(s("x"), 64), b = doubled_list(s("X"), 64);
    EXPECT_EQ(equality(a, b, 0), 1);
    EXPECT_EQ(equality(a, b, 1), 0);
    // The first half is shared with b and matches a when case is ignored; the second ends in "y".
    // An equal result remembered for the first half must not be used for the second. var_ref is
    // needed because the list takes over what it is given.
    Var c = list_of({var_ref(b.v.list[1]), doubled_list(s("y"), 63)}); // differs in one half
    EXPECT_EQ(equality(a, c, 0), 0);
    Var m = doubled_map(s("x"), 64), n = doubled_map(s("X"), 64);
    EXPECT_EQ(equality(m, n, 0), 1);
    EXPECT_EQ(equality(m, n, 1), 0);
    for (Var v : {a, b, c, m, n}) free_var(v);
}

// {{1}, {2}, ..., {n - 1}, {last}}: n one-element lists, each a block of its own.
Var distinct_sublists(Num n, Num last) {
    std::vector<Var> items;
    // With n = 3 and last = 0 this builds {{1}, {2}, {0}}.
    for (Num i = 1; i <= n; i++) items.push_back(list_of({int_var(i < n ? i : last)}));
    return list_of_values(items);
}

// Pairs expanded past the first thousand are remembered; one met for the first time is still
// compared.
TEST(Equality, PairsPastTheFirstThousandAreCompared) {
    // The lists agree for 1099 sublists and differ in the last, {1100} against {0}. Taking a pair
    // not met before as already compared would make them equal.
    Var a = distinct_sublists(1100, 1100), b = distinct_sublists(1100, 0);
    Var c = distinct_sublists(1100, 1100);
    EXPECT_EQ(equality(a, b, 0), 0);
    EXPECT_EQ(equality(b, a, 1), 0);
    EXPECT_EQ(equality(a, c, 0), 1);
    for (Var v : {a, b, c}) free_var(v);
}

TEST(Compare, OrderOfKeys) {
    // 4294967297 is 2^32 + 1, whose low 32 bits are 1, so a comparison cut to 32 bits would call
    // these equal.
    EXPECT_LT(compare(int_var(1), int_var(4294967297LL), 0), 0);
    // 2147483648 is one past the largest 32-bit signed integer and would turn negative if
    // narrowed.
    EXPECT_GT(compare(int_var(2147483648LL), int_var(0), 0), 0);
    // Subtracting one from the other would overflow, so the sign of a difference cannot serve as
    // the answer.
    EXPECT_LT(compare(int_var(INT64_MIN), int_var(INT64_MAX), 0), 0);
    // Errors are ordered by number and not by name; alphabetically E_PERM would come first.
    EXPECT_LT(compare(err_var(E_TYPE), err_var(E_PERM), 0), 0);
    EXPECT_LT(compare(bool_var(false), bool_var(true), 0), 0);
    EXPECT_EQ(compare(float_var(1.5), float_var(1.5), 0), 0);
    // NaN is neither less than nor equal to 1.0, and compare answers 1 for it, not a special
    // result.
    EXPECT_EQ(compare(float_var(NAN), float_var(1.0), 0), 1);
    Var a = s("a"), B = s("B"), A = s("A");
    EXPECT_LT(compare(a, B, 0), 0);
    // With case counted the character codes decide: 'a' is 97 and 'B' is 66.
    EXPECT_GT(compare(a, B, 1), 0);
    EXPECT_EQ(compare(a, A, 0), 0);
    // The order across types: 5, #3, E_TYPE, 1.5, true, "a".
    const Var ordered[] = {int_var(5), obj_var(3), err_var(E_TYPE), float_var(1.5), bool_var(true), a};
    // Checks neighbours only, so a type moved within the order fails at the index where its old
    // neighbours meet.
    for (size_t i = 0; i + 1 < std::size(ordered); i++)
        EXPECT_LT(compare(ordered[i], ordered[i + 1], 0), 0) << i;
    for (Var v : {a, B, A}) free_var(v);
}

TEST(Truth, EveryType) {
    Var empty = s(""), text = s("x"), el = new_list(0), em = new_map();
    Var one_zero = list_of({int_var(0)});
    // Objects and errors are false whatever their number. A list is judged by its length, so {0}
    // is true, and NaN is true because it is not zero.
    struct { const char *id; Var v; int expected; } cases[] = {
        {"obj", obj_var(0), 0},       {"err", err_var(E_NONE), 0}, {"empty-list", el, 0},
        {"empty-map", em, 0},         {"empty-str", empty, 0},     {"half", float_var(0.5), 1},
        {"list-of-zero", one_zero, 1}, {"str", text, 1},           {"int", int_var(-1), 1},
        {"zero", int_var(0), 0},      {"nan", float_var(NAN), 1},  {"false", bool_var(false), 0},
        {"true", bool_var(true), 1},  {"none", none, 0},           {"clear", clear, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(is_true(c.v), c.expected) << c.id;
    for (Var v : {empty, text, el, em, one_zero}) free_var(v);
}

TEST(ValueBytes, ScalarsStringsAndCollections) {
    Var abc = s("abc");
    // A float adds 8 to the 16 of its Var. A string adds its characters and the closing null, so
    // "abc" gives 16 + 4 = 20.
    EXPECT_EQ(value_bytes(float_var(1.0)), 24);
    EXPECT_EQ(value_bytes(abc), 20);
    EXPECT_EQ(value_bytes(int_var(5)), 16);
    EXPECT_EQ(value_bytes(obj_var(5)), 16);
    // {1, "abc"}: 16 for the list header plus 16 + 20, plus 16 for the Var holding it.
    Var l = list_of({int_var(1), var_ref(abc)});
    EXPECT_EQ(value_bytes(l), 16 + 16 + 20 + 16);
    // list_sizeof leaves out the 16 for the Var that holds the list: 68 - 16 = 52.
    EXPECT_EQ(list_sizeof(&l), 52);
    // A map entry adds its key, its value and 24.
    Var m = map_of({{int_var(1), var_ref(l)}});
    // The key 1 counts 16 and the list 68, so the entry is 108 and the whole map 140.
    EXPECT_EQ(value_bytes(m), 16 + (16 + 68 + 24) + 16);
    // A shared sub-list is sized once and counted at every place it appears.
    Var twice = list_of({var_ref(l), var_ref(l)});
    EXPECT_EQ(value_bytes(twice), 16 + 2 * 68 + 16);
    for (Var v : {abc, l, m, twice}) free_var(v);
}

TEST(References, CountsAndColours) {
    Var str = s("hello");
    EXPECT_EQ(var_refcount(str), 1);
    Var again = var_ref(str);
    EXPECT_EQ(var_refcount(str), 2);
    free_var(again);
    EXPECT_EQ(var_refcount(str), 1);
    EXPECT_EQ(gc_get_color(str.v.str), GC_GREEN);
    free_var(str);

    // A value without a counted block reports 1, so callers need not check the type first.
    EXPECT_EQ(var_refcount(int_var(3)), 1);
    Var l = list_of({int_var(1)});
    EXPECT_EQ(gc_get_color(l.v.list), GC_GREEN);
    // Unlike var_ref, var_dup makes a new list block with its own count, equal in content to the
    // first.
    Var dup = var_dup(l);
    EXPECT_NE(dup.v.list, l.v.list);
    EXPECT_EQ(var_refcount(dup), 1);
    EXPECT_EQ(equality(dup, l, 1), 1);
    free_var(dup);
    free_var(l);
}

TEST(References, ReleaseOfSharedCollectionOffersPossibleRoot) {
    Var l = list_of({int_var(1)});
    // A list of plain integers starts green, as the test above shows, so it is made black by hand
    // to stand for one that the cycle collector must watch.
    gc_set_color(l.v.list, GC_BLACK);
    Var other = var_ref(l);
    size_t before = gc_roots_count();
    free_var(other);
    // One of two holds was dropped, leaving the count at 1. Such a release may leave a cycle
    // behind, so the list is marked purple and buffered as a possible root.
    EXPECT_EQ(gc_get_color(l.v.list), GC_PURPLE);
    EXPECT_TRUE(gc_is_buffered(l.v.list));
    EXPECT_EQ(gc_roots_count(), before + 1);
    // A buffered block is left for the collector when its count reaches zero.
    free_var(l);
    // The block may still be read after its last release, because free_var left a buffered block
    // in place.
    EXPECT_EQ(gc_get_color(l.v.list), GC_BLACK);
    // free_var did not release the memory, so the test has to do it directly.
    aux_free(l);
}

TEST(References, SaturatedCountNeverFrees) {
    Var str = s("pinned");
    // One below the ceiling: the first reference reaches REFCOUNT_MASK and the second must leave
    // it there instead of wrapping. From then on releases do not lower it either.
    refcount_set(str.v.str, REFCOUNT_MASK - 1);
    complex_var_ref(str);
    EXPECT_EQ(refcount_of(str.v.str), REFCOUNT_MASK);
    complex_var_ref(str);
    EXPECT_EQ(refcount_of(str.v.str), REFCOUNT_MASK);
    for (int i = 0; i < 3; i++) free_var(str);
    EXPECT_EQ(refcount_of(str.v.str), REFCOUNT_MASK);
    EXPECT_STREQ(str.v.str, "pinned");
    refcount_set(str.v.str, 1); // let the leak checker see it freed
    free_var(str);
}

TEST(References, WaifEnteredOnceIntoDestroyed) {
    Waif *w = static_cast<Waif *>(mymalloc(sizeof(Waif), M_WAIF));
    Var v;
    v.type = TYPE_WAIF;
    v.v.waif = w;
    free_var(v);
    // Puts the count back so that the second free_var reaches zero again. The waif is already
    // listed as destroyed, and a second entry would make the count below 2.
    refcount_set(w, 1);
    free_var(v);
    EXPECT_EQ(destroyed_waif_count(), 1u);
    EXPECT_TRUE(waif_awaits_recycle(w));
    // The list is emptied before the memory is freed, so that no pointer to the freed waif stays
    // in it.
    forget_destroyed_waifs();
    myfree(w, M_WAIF);
}

TEST(References, AnonymousObjectsAtZero) {
    auto make_anon = [](int flags) {
        Object *o = static_cast<Object *>(mymalloc(sizeof(Object), M_ANON));
        memset(o, 0, sizeof *o);
        o->name = str_dup("anon");
        o->parents = nothing;
        o->flags = flags;
        Var v;
        v.type = TYPE_ANON;
        v.v.anon = o;
        return v;
    };
    // The flag marks an object that is already invalid, so free_var can empty and free it on the
    // spot.
    Var invalid = make_anon(1 << OBJFLAG_INVALID);
    EXPECT_EQ(gc_get_color(invalid.v.anon), GC_BLACK); // new anonymous objects start black
    free_var(invalid);                                   // emptied and freed

    Var hidden;
    hidden.type = TYPE_ANON;
    // A null pointer has no count to read, so var_refcount answers 1 and var_ref hands the value
    // back as it is.
    hidden.v.anon = nullptr;
    EXPECT_EQ(var_refcount(hidden), 1);
    free_var(hidden); // ignored
    EXPECT_EQ(var_ref(hidden).v.anon, nullptr);
}

TEST(References, NestedMillionDeepListReleasedAndCompared) {
    constexpr int depth = 1000000;
    Var inner = new_list(0);
    // Each new list takes over the previous one, so the chain is released through its outermost
    // list. A comparison, measurement or release that recursed once per level could exhaust the
    // stack at this depth.
    for (int i = 0; i < depth; i++) inner = list_of({inner});
    Var other = new_list(0);
    for (int i = 0; i < depth; i++) other = list_of({other});
    EXPECT_EQ(equality(inner, other, 0), 1);
    // The innermost empty list gives the last 32, so the total is 32000032.
    EXPECT_EQ(value_bytes(inner), 32 * depth + 32); // each level: its header and its Var
    free_var(other);
    free_var(inner);
}

TEST(References, NestedDeepMapReleased) {
    Var m = new_map();
    // The same depth check for maps, which are walked by different code; each level has one entry
    // holding the previous map.
    for (int i = 0; i < 200000; i++) m = map_of({{int_var(i), m}});
    EXPECT_GT(value_bytes(m), 0);
    free_var(m);
}

TEST(Names, Errors) {
    EXPECT_STREQ(error_name(E_TYPE), "E_TYPE");
    // E_INTRPT is 18, so 19 is just past it and gets the placeholder name.
    EXPECT_STREQ(error_name(static_cast<error>(19)), "E_?");
    EXPECT_STREQ(unparse_error(static_cast<error>(-1)), "Unknown Error");
    EXPECT_STREQ(unparse_error(E_FLOAT), "Floating-point arithmetic error");
    EXPECT_STREQ(unparse_error(E_INTRPT), "Interrupted");
    EXPECT_EQ(parse_error("E_INTRPT"), 18);
    EXPECT_EQ(parse_error("E_NONE"), 0);
    // Names are matched without regard to case. The placeholder texts that stand for unknown
    // errors are not names, so parsing them gives -1.
    EXPECT_EQ(parse_error("e_perm"), 3);
    EXPECT_EQ(parse_error("E_?"), -1);
    EXPECT_EQ(parse_error("Unknown Error"), -1);
}

TEST(Names, Types) {
    // TYPE_NUMERIC and TYPE_ANY have names of their own although they describe groups of types;
    // TYPE_CLEAR and TYPE_ITER share the fallback text.
    struct { var_type t; const char *name; } cases[] = {
        {TYPE_INT, "integer"}, {TYPE_OBJ, "object"}, {TYPE_STR, "string"}, {TYPE_ERR, "error"},
        {TYPE_LIST, "list"}, {TYPE_FLOAT, "float"}, {TYPE_MAP, "map"},
        {TYPE_ANON, "anonymous object"}, {TYPE_WAIF, "waif"}, {TYPE_BOOL, "bool"},
        {TYPE_NUMERIC, "number"}, {TYPE_ANY, "any type"}, {TYPE_CLEAR, "unknown type"},
        {TYPE_ITER, "unknown type"},
    };
    for (const auto &c : cases) EXPECT_STREQ(parse_type(c.t), c.name) << c.t;
}

TEST(Ascii, CaseFoldingIgnoresHighBytes) {
    EXPECT_EQ(ascii_strcasecmp("ABC", "abc"), 0);
    // These bytes are the upper and lower case of one accented letter in Latin-1. Only ASCII
    // letters are folded, so they stay different.
    EXPECT_NE(ascii_strcasecmp("\xC9", "\xE9"), 0); // no locale folding of Latin-1
    EXPECT_LT(ascii_strcasecmp("abc", "abd"), 0);
    // The fourth characters differ, but the comparison stops after three.
    EXPECT_EQ(ascii_strncasecmp("abcX", "ABCy", 3), 0);
}

TEST(Panics, UnknownTypesStopTheServer) {
    Var catch_marker;
    catch_marker.type = TYPE_CATCH;
    catch_marker.v.num = 0;
    // EXPECT_DEATH runs the call in a child process and matches what it prints to stderr, so the
    // panic does not end the test program.
    EXPECT_DEATH(equality(catch_marker, catch_marker, 0), "EQUALITY: Unknown value type");
    Var l = new_list(0);
    // Lists can be tested for equality but have no order, so compare treats one as an invalid
    // type.
    EXPECT_DEATH(compare(l, l, 0), "COMPARE: Invalid value type");
    free_var(l);
}

} // namespace
