// List editing: positions, copy-on-write, colours, sets, membership and the memoised size.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <unordered_map>

#include "database/garbage.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

Var s(const char *text) { return str_dup_var(text); }

// value_bytes worked out from scratch, without any memo.
int64_t expected_bytes(Var v) {
    switch (v.type) {
    case TYPE_FLOAT: return 24;
    case TYPE_STR: return int64_t(strlen(v.v.str)) + 17;
    case TYPE_LIST: {
        int64_t sum = 16 + 16;
        for (Num i = 1; i <= list_length(v); i++) sum += expected_bytes(v.v.list[i]);
        return sum;
    }
    case TYPE_MAP: {
        int64_t sum = 16 + 16;
        rbtrav t;
        for (rbtrav_start(&t, v.v.tree); t.it; rbtrav_next(&t))
            sum += expected_bytes(t.it->key) + expected_bytes(t.it->value) + 24;
        return sum;
    }
    default: return 16;
    }
}

TEST(ListInsert, Positions) {
    struct { const char *id; int pos; const char *expected; } cases[] = {
        {"zero", 0, "{9, 1, 2, 3}"},   {"negative", -5, "{9, 1, 2, 3}"},
        {"first", 1, "{9, 1, 2, 3}"},  {"second", 2, "{1, 9, 2, 3}"},
        {"last+1", 4, "{1, 2, 3, 9}"}, {"past-end", 99, "{1, 2, 3, 9}"},
    };
    for (const auto &c : cases) {
        Var l = listinsert(list_of({int_var(1), int_var(2), int_var(3)}), int_var(9), c.pos);
        EXPECT_EQ(literal(l), c.expected) << c.id;
        free_var(l);
    }
}

TEST(ListEdit, BuildingOperations) {
    auto abc = [] { return list_of({s("a"), s("b"), s("c")}); };
    struct { const char *id; std::function<Var()> run; const char *expected; } cases[] = {
        {"append", [&] { return listappend(abc(), int_var(4)); }, "{\"a\", \"b\", \"c\", 4}"},
        {"append-empty", [] { return listappend(new_list(0), int_var(4)); }, "{4}"},
        {"delete-middle", [&] { return listdelete(abc(), 2); }, "{\"a\", \"c\"}"},
        {"delete-only", [] { return listdelete(list_of({int_var(1)}), 1); }, "{}"},
        {"concat", [&] { return listconcat(abc(), list_of({int_var(1)})); }, "{\"a\", \"b\", \"c\", 1}"},
        {"concat-empties", [] { return listconcat(new_list(0), new_list(0)); }, "{}"},
        {"rangeset-middle", [&] { return listrangeset(abc(), 2, 2, list_of({int_var(7), int_var(8)})); },
         "{\"a\", 7, 8, \"c\"}"},
        {"rangeset-from-below-1", [&] { return listrangeset(abc(), -3, 1, list_of({int_var(7)})); },
         "{7, \"b\", \"c\"}"},
        {"rangeset-tail-empty", [&] { return listrangeset(abc(), 2, 9, new_list(0)); }, "{\"a\"}"},
        {"rangeset-insert", [&] { return listrangeset(abc(), 2, 1, list_of({int_var(7)})); },
         "{\"a\", 7, \"b\", \"c\"}"},
        {"rangeset-all", [&] { return listrangeset(abc(), 1, 3, new_list(0)); }, "{}"},
        {"sublist", [&] { return sublist(abc(), 2, 3); }, "{\"b\", \"c\"}"},
        {"sublist-empty", [&] { return sublist(abc(), 2, 1); }, "{}"},
        {"set", [&] { return listset(abc(), int_var(5), 3); }, "{\"a\", \"b\", 5}"},
    };
    for (const auto &c : cases) {
        Var r = c.run();
        EXPECT_EQ(literal(r), c.expected) << c.id;
        if (list_length(r) == 0) {
            EXPECT_EQ(r.v.list, emptylist.v.list) << c.id;
        }
        free_var(r);
    }
}

TEST(ListCopyOnWrite, UnsharedChangesInPlaceSharedIsCopied) {
    Var x = s("x");
    Var l = list_of({x});
    l = listappend(l, int_var(2));
    EXPECT_EQ(var_refcount(x), 1) << "an unshared append must not copy the elements";

    Var other = var_ref(l);
    Var appended = listappend(l, int_var(3));
    EXPECT_NE(appended.v.list, other.v.list);
    EXPECT_EQ(literal(other), "{\"x\", 2}");
    EXPECT_EQ(literal(appended), "{\"x\", 2, 3}");
    EXPECT_EQ(var_refcount(x), 2);
    EXPECT_EQ(var_refcount(other), 1);

    Var before = appended;
    appended = listset(appended, int_var(9), 2);
    EXPECT_EQ(appended.v.list, before.v.list) << "an unshared set works in place";
    Var again = var_ref(appended);
    Var set = listset(appended, s("y"), 1);
    EXPECT_NE(set.v.list, again.v.list);
    EXPECT_EQ(literal(again), "{\"x\", 9, 3}");
    EXPECT_EQ(literal(set), "{\"y\", 9, 3}");
    for (Var v : {other, again, set}) free_var(v);
}

// How many times each block appears among the elements of the lists.
std::unordered_map<const void *, Num> element_blocks(std::initializer_list<Var> lists) {
    std::unordered_map<const void *, Num> counts;
    for (Var list : lists)
        for (Num i = 1; i <= list_length(list); i++)
            if (list.v.list[i].is_complex()) counts[list.v.list[i].v.ptr]++;
    return counts;
}

// In-place edits against the copying ones: `edited` is changed in place whenever nothing else
// holds it (sometimes something does), `copied` is always held by a second holder during the
// edit, so every edit of it builds a new list. Both get the same values, and after every step
// they must hold the same elements with the same memoised size, that size must be exact, no
// element may have gained or lost a reference, and the holders must still see the old list.
TEST(ListEdit, InPlaceAgreesWithCopying) {
    std::mt19937 rng(4242);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto random_value = [&]() -> Var {
        switch (pick(4)) {
        case 0: return int_var(pick(1000));
        case 1: return s(std::string(static_cast<size_t>(1 + pick(12)), 'y').c_str());
        case 2: return float_var(pick(10) / 8.0);
        default: return list_of({int_var(pick(9)), s("inner")});
        }
    };
    Var edited = new_list(0), copied = new_list(0);
    for (int step = 0; step < 4000; step++) {
        Num n = list_length(edited);
        // Lengths wander up and down across many of the block's growth steps.
        bool grow = n == 0 || pick(200) >= n;
        int op = grow ? pick(2) : 2 + pick(2);
        int pos = op == 0 ? pick(static_cast<int>(n) + 5) - 2 : 1 + pick(static_cast<int>(n) + 1);
        if (pos > n && op >= 2) pos = static_cast<int>(n);
        if (pick(8) == 0) { // the memo unknown in both
            if (n > 0) *memo_word(edited.v.list) = *memo_word(copied.v.list) = 0;
        } else {
            value_bytes(edited);
            value_bytes(copied);
        }
        Var edited_holder = pick(6) == 0 ? var_ref(edited) : none;
        Var copied_holder = var_ref(copied);
        std::string before = literal(copied);
        Var value = random_value();
        switch (op) {
        case 0:
            edited = listinsert(edited, var_ref(value), pos);
            copied = listinsert(copied, value, pos);
            break;
        case 1:
            edited = listappend(edited, var_ref(value));
            copied = listappend(copied, value);
            break;
        case 2:
            free_var(value);
            edited = listdelete(edited, pos);
            copied = listdelete(copied, pos);
            break;
        default:
            edited = listset(edited, var_ref(value), pos);
            copied = listset(copied, value, pos);
            break;
        }
        ASSERT_EQ(literal(edited), literal(copied)) << "step " << step << " op " << op;
        if (list_length(edited) > 0) {
            ASSERT_EQ(*memo_word(edited.v.list), *memo_word(copied.v.list)) << "step " << step;
            ASSERT_EQ(gc_get_color(edited.v.list), GC_YELLOW) << "step " << step;
        } else {
            ASSERT_EQ(edited.v.list, emptylist.v.list) << "step " << step;
        }
        ASSERT_EQ(literal(copied_holder), before) << "step " << step;
        if (edited_holder.type == TYPE_LIST) {
            ASSERT_EQ(literal(edited_holder), before) << "step " << step;
        }
        free_var(edited_holder);
        free_var(copied_holder);
        ASSERT_EQ(value_bytes(edited), expected_bytes(edited)) << "step " << step;
        ASSERT_EQ(value_bytes(copied), expected_bytes(copied)) << "step " << step;
        for (auto [block, count] : element_blocks({edited, copied}))
            ASSERT_EQ(refcount_of(block), static_cast<uint32_t>(count)) << "step " << step;
    }
    free_var(edited);
    free_var(copied);
}

// A block that the collector's root buffer holds is edited in place while it has room, and
// copied (the old block left to the collector) when the edit would have to move it.
TEST(ListEdit, BufferedBlockMovesNever) {
    Var l = new_list(20);
    for (Num i = 1; i <= 20; i++) l.v.list[i] = int_var(i);
    gc_set_buffered(l.v.list, true);
    Var *block = l.v.list;
    l = listdelete(l, 1); // 19 elements still fit the block of 20
    EXPECT_EQ(l.v.list, block);
    l = listinsert(l, int_var(0), 1);
    EXPECT_EQ(l.v.list, block);
    l = listinsert(l, int_var(-1), 1); // 21 would need a larger block
    EXPECT_NE(l.v.list, block);
    EXPECT_FALSE(gc_is_buffered(l.v.list));
    EXPECT_EQ(list_length(l), 21);
    EXPECT_EQ(l.v.list[1].v.num, -1);
    EXPECT_EQ(l.v.list[21].v.num, 20);
    EXPECT_EQ(refcount_of(block), 0u); // the collector frees it
    Var old;
    old.type = TYPE_LIST;
    old.v.list = block;
    aux_free(old);
    free_var(l);
}

// The block of a short list is reused for the next one, whether the list was released as a
// value or its block freed by the allocator's own release (as a built-in's argument list is):
// whatever its last holder left in the header, the new list gets a fresh one.
TEST(ListBlocks, ReusedShortListBlocksGetFreshHeaders) {
    void *room = mymalloc(48, M_LIST); // a block of the same size taken, so that one is kept
    for (bool by_allocator : {false, true}) {
        Var old = list_of({int_var(1), int_var(2)});
        Var *block = old.v.list;
        *memo_word(block) = 123;
        gc_set_color(block, GC_PURPLE);
        gc_set_buffered(block, true);
        refcount_set(block, 0);
        if (by_allocator) myfree(block, M_LIST);
        else free_list_block(old);
        Var l = singleton_list(s("abc"));
        EXPECT_EQ(l.v.list, block) << "the block freed last is reused first";
        EXPECT_EQ(refcount_of(l.v.list), 1u);
        EXPECT_EQ(gc_get_color(l.v.list), GC_GREEN);
        EXPECT_FALSE(gc_is_buffered(l.v.list));
        EXPECT_EQ(list_length(l), 1);
        EXPECT_EQ(value_bytes(l), expected_bytes(l));
        free_var(l);
        Var pair = new_list(2); // the same block again, through the general constructor
        EXPECT_EQ(pair.v.list, block);
        EXPECT_EQ(*memo_word(pair.v.list), 0);
        pair.v.list[1] = int_var(1);
        pair.v.list[2] = s("de");
        EXPECT_EQ(value_bytes(pair), expected_bytes(pair));
        free_var(pair);
    }
    myfree(room, M_LIST);
}

TEST(ListColours, ChangedListsAreYellowAndDupKeepsColour) {
    Var l = list_of({int_var(1)});
    EXPECT_EQ(gc_get_color(l.v.list), GC_GREEN);
    l = listappend(l, int_var(2));
    EXPECT_EQ(gc_get_color(l.v.list), GC_YELLOW);

    gc_set_color(l.v.list, GC_BLACK);
    Var dup = list_dup(l);
    EXPECT_EQ(gc_get_color(dup.v.list), GC_BLACK);
    dup = listset(dup, int_var(5), 1);
    EXPECT_EQ(gc_get_color(dup.v.list), GC_YELLOW);

    Var empty = listdelete(list_of({int_var(1)}), 1);
    EXPECT_EQ(gc_get_color(emptylist.v.list), GC_GREEN);
    for (Var v : {l, dup, empty}) free_var(v);
}

TEST(ListColours, BufferedBlockIsNeverMovedAndKeepsItsBit) {
    Var l = list_of({s("kept"), int_var(1)}); // a block without room for a third
    gc_set_buffered(l.v.list, true);
    l = listset(l, s("changed"), 1);
    EXPECT_TRUE(gc_is_buffered(l.v.list));
    EXPECT_EQ(gc_get_color(l.v.list), GC_YELLOW);

    Var old = l;
    Var grown = listappend(l, int_var(2)); // a buffered block is copied, not regrown
    EXPECT_NE(grown.v.list, old.v.list);
    EXPECT_EQ(literal(grown), "{\"changed\", 1, 2}");
    EXPECT_EQ(refcount_of(old.v.list), 0u); // the collector frees it
    aux_free(old);
    free_var(grown);
}

TEST(ListSets, CaseIgnoredFirstMatch) {
    Var l = list_of({s("a")});
    Var before = l;
    l = setadd(l, s("A"));
    EXPECT_EQ(l.v.list, before.v.list);
    EXPECT_EQ(literal(l), "{\"a\"}");
    l = setadd(l, s("b"));
    EXPECT_EQ(literal(l), "{\"a\", \"b\"}");

    Var two = setremove(list_of({s("A"), s("a")}), s("a"));
    EXPECT_EQ(literal(two), "{\"a\"}");
    Var same = setremove(two, s("z"));
    EXPECT_EQ(literal(same), "{\"a\"}");
    for (Var v : {l, same}) free_var(v);
}

TEST(ListMembership, ListsMapsAndOtherTypes) {
    Var l = list_of({s("a"), int_var(3), s("A")});
    Var A = s("A");
    EXPECT_EQ(ismember(A, l, 0), 1);
    EXPECT_EQ(ismember(A, l, 1), 3);
    EXPECT_EQ(ismember(int_var(4), l, 0), 0);
    Var m = new_map();
    m = mapinsert(m, int_var(1), int_var(1));
    m = mapinsert(m, int_var(2), int_var(3));
    m = mapinsert(m, int_var(3), int_var(3));
    EXPECT_EQ(ismember(int_var(3), m, 0), 2);
    EXPECT_EQ(ismember(int_var(2), m, 0), 0) << "keys do not count";
    EXPECT_EQ(ismember(int_var(3), int_var(3), 0), 0);

    Var la = list_of({s("a")}), lA = list_of({s("A")});
    EXPECT_EQ(listequal(la, lA, 0), 1);
    EXPECT_EQ(listequal(la, lA, 1), 0);
    for (Var v : {l, A, m, la, lA}) free_var(v);
}

TEST(ListForeach, StopsAtFirstNonZero) {
    Var l = list_of({int_var(1), int_var(2), int_var(3), int_var(4)});
    struct seen_t { std::string log; } seen;
    int r = listforeach(l, [](Var v, void *data, int first) {
        auto *log = &static_cast<seen_t *>(data)->log;
        if (first) *log += 'F';
        *log += std::to_string(v.v.num);
        return v.v.num == 3 ? 42 : 0;
    }, &seen);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(seen.log, "F123");
    EXPECT_EQ(listforeach(l, [](Var, void *, int) { return 0; }, nullptr), 0);
    free_var(l);
}

TEST(ListSize, MemoArithmetic) {
    struct { const char *id; int32_t memo; int64_t added, removed; int32_t expected; } cases[] = {
        {"add", 100, 20, 0, 120},
        {"remove", 100, 0, 20, 80},
        {"replace", 100, 30, 20, 110},
        {"unknown-stays", 0, 20, 0, 0},
        {"removed-unknown", 100, 20, -1, 0},
        {"saturates", INT32_MAX - 5, 20, 0, INT32_MAX},
        {"saturated-grows", INT32_MAX, 20, 0, INT32_MAX},
        {"saturated-cannot-shrink", INT32_MAX, 0, 20, 0},
    };
    Var l = list_of({int_var(1)});
    for (const auto &c : cases) {
        *memo_word(l.v.list) = c.memo;
        size_memo_update(l.v.list, c.added, c.removed);
        EXPECT_EQ(*memo_word(l.v.list), c.expected) << c.id;
    }
    *memo_word(l.v.list) = 0;
    free_var(l);
}

TEST(ListSize, AppendKeepsTheMemoInsteadOfClearingIt) {
    Var l = list_of({int_var(1)});
    EXPECT_EQ(list_sizeof(&l), 32);
    l = listappend(l, s("abc"));
    EXPECT_TRUE(size_memo_known(l.v.list));
    EXPECT_EQ(*memo_word(l.v.list), 32 + 20);
    free_var(l);
}

// An insertion into a short list of unknown size works the size out when every element's is
// known (so the check after building a call's arguments needs no walk), and otherwise leaves
// it unknown; either way value_bytes is exact.
TEST(ListSize, ShortListLearnsItsSizeOnInsertion) {
    Var unknown_inner = list_of({int_var(1)});
    Var nine = new_list(9);
    for (Num i = 1; i <= 9; i++) nine.v.list[i] = int_var(i);
    struct { const char *id; Var list; Var value; bool known; } cases[] = {
        {"scalars-and-string", list_of({int_var(1), float_var(0.5)}), s("abc"), true},
        {"known-nested", list_of({int_var(1)}), listappend(list_of({int_var(2)}), s("in")), true},
        {"unknown-nested", list_of({int_var(1)}), unknown_inner, false},
        {"moved-out-slot", list_of({none}), int_var(2), false},
        {"long", nine, int_var(10), false},
    };
    for (auto &c : cases) {
        ASSERT_FALSE(size_memo_known(c.list.v.list)) << c.id;
        Var l = listappend(c.list, c.value);
        EXPECT_EQ(size_memo_known(l.v.list), c.known) << c.id;
        EXPECT_EQ(value_bytes(l), expected_bytes(l)) << c.id;
        free_var(l);
    }
}

// Random edits, shared and unshared, checking the memoised size against a fresh count after
// every step; the take-out step moves a nested list out (leaving NONE), grows it in place and
// stores it back, as the interpreter's indexed assignment does.
TEST(ListSize, StaysExactThroughRandomEdits) {
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto random_value = [&]() -> Var {
        switch (pick(4)) {
        case 0: return int_var(pick(100));
        case 1: return s(std::string(static_cast<size_t>(pick(20)), 'x').c_str());
        case 2: return float_var(pick(10) / 4.0);
        default: return list_of({int_var(1), s("nested")});
        }
    };
    Var l = new_list(0);
    list_sizeof(&l);
    for (int step = 0; step < 3000; step++) {
        Num n = list_length(l);
        Var held = pick(4) == 0 ? var_ref(l) : none; // sometimes shared
        int op = n == 0 ? 0 : pick(7);
        int i = n == 0 ? 1 : 1 + pick(static_cast<int>(n));
        switch (op) {
        case 0: l = listappend(l, random_value()); break;
        case 1: l = listinsert(l, random_value(), i); break;
        case 2: l = listset(l, random_value(), i); break;
        case 3: l = n > 40 ? listdelete(l, i) : listappend(l, random_value()); break;
        case 4: l = setadd(l, random_value()); break;
        case 5: l = listconcat(l, list_of({int_var(7), s("tail")})); break;
        default:
            if (l.v.list[i].type == TYPE_LIST && var_refcount(l) == 1 && var_refcount(l.v.list[i]) == 1) {
                Var inner = l.v.list[i];
                l.v.list[i] = none;
                inner = listappend(inner, s("grown in place"));
                l = listset(l, inner, i);
            }
            break;
        }
        ASSERT_EQ(value_bytes(l), expected_bytes(l)) << "step " << step << " op " << op;
        free_var(held);
        if (n > 60) {
            free_var(l);
            l = new_list(0);
        }
    }
    free_var(l);
}

} // namespace
