// Maps: the red-black tree against std::map, key case rules and order, copy-on-write,
// colours, iterators, ranges and the memoised size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

// Makes a new counted string on each call; the caller owns it until a map or list takes it over.
Var s(const char *text) { return str_dup_var(text); }

// Red-black rules: black root, no red node with a red child, the same number of black nodes
// on every path, and a count matching the size. Returns the first violation, or "".
std::string rb_violation(const rbtree *tree) {
    if (tree->root && tree->root->red) return "red root";
    struct item { const rbnode *n; int blacks; };
    // The walk uses its own stack in place of recursion. `blacks` is the number of black nodes
    // above the entry, so the root starts at 0.
    std::vector<item> work{{tree->root, 0}};
    int path_blacks = -1;
    size_t count = 0;
    while (!work.empty()) {
        item it = work.back();
        work.pop_back();
        // A null link ends a path. The first one reached fixes the expected number of black nodes
        // and every later one must equal it. An empty tree is just one such path, with a count of
        // 0.
        if (!it.n) {
            if (path_blacks < 0) path_blacks = it.blacks;
            if (it.blacks != path_blacks) return "unequal black heights";
            continue;
        }
        count++;
        for (const rbnode *child : it.n->link) {
            if (it.n->red && child && child->red) return "red node with a red child";
            // Adds 1 if the node being left is black and 0 if it is red.
            work.push_back({child, it.blacks + !it.n->red});
        }
    }
    return count == tree->size ? "" : "count differs from size";
}

// value_bytes worked out from scratch, without any memo.
int64_t expected_bytes(Var v) {
    // Lists and maps cost 32 bytes plus their contents, and a map entry adds 24 to its key and
    // value. For ["b" -> "xyz"] that is 32 + 18 + 20 + 24 = 94, a string taking its length plus
    // 17.
    switch (v.type) {
    case TYPE_FLOAT: return 24;
    case TYPE_STR: return int64_t(strlen(v.v.str)) + 17;
    case TYPE_LIST: {
        int64_t sum = 32;
        for (Num i = 1; i <= list_length(v); i++) sum += expected_bytes(v.v.list[i]);
        return sum;
    }
    case TYPE_MAP: {
        int64_t sum = 32;
        rbtrav t;
        for (rbtrav_start(&t, v.v.tree); t.it; rbtrav_next(&t))
            sum += expected_bytes(t.it->key) + expected_bytes(t.it->value) + 24;
        return sum;
    }
    default: return 16;
    }
}

struct key_less {
    // The last argument 0 makes the comparison ignore case, so "a" and "A" are one key in the
    // model, as they are in the map.
    bool operator()(Var a, Var b) const { return compare(a, b, 0) < 0; }
};

// The model: the entries the map must hold, with references of its own.
struct model_map {
    std::map<Var, Var, key_less> entries;
    ~model_map() { clear(); }
    void clear() {
        for (auto &[k, v] : entries) {
            free_var(k);
            free_var(v);
        }
        entries.clear();
    }
    void erase(Var key) {
        auto it = entries.find(key);
        if (it == entries.end()) return;
        // The key is freed while its entry is still in the std::map. That works because erasing by
        // iterator makes no comparisons, so the freed text is not read again.
        free_var(it->first);
        free_var(it->second);
        entries.erase(it);
    }
    void insert(Var key, Var value) {
        // emplace() leaves an existing entry untouched, old spelling of the key included. The map
        // under test takes the spelling of the newest key, so the old entry has to go first.
        erase(key);
        entries.emplace(var_ref(key), var_ref(value));
    }
};

// The map's entries in order must be the model's, keys compared with case.
std::string differs(Var m, const std::map<Var, Var, key_less> &entries) {
    if (maplength(m) != entries.size()) return "length";
    Var iter = new_iter(m);
    var_pair p;
    std::string problem;
    for (auto &[k, v] : entries) {
        if (!iterget(iter, &p)) { problem = "iterator ended early"; break; }
        // The 1 makes case matter, so a map that kept "a" after "A" was bound differs from the
        // model even though both are the same key.
        if (!equality(p.a, k, 1) || !equality(p.b, v, 1)) { problem = "entry " + literal(k); break; }
        iternext(iter);
    }
    // After the model's last entry the iterator must be at its end too. Every way out of the loop
    // comes through here, so the iterator is freed whatever was found.
    if (problem.empty() && iterget(iter, &p)) problem = "iterator runs past the end";
    free_var(iter);
    return problem;
}

TEST(MapTree, RandomOperationsAgreeWithStdMap) {
    // The fixed seed gives the same numbers on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(20261221);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *words[] = {"a", "A", "b", "B", "ab", "Ab", "aB", "abc", "ABC", "zz"};
    auto random_key = [&]() -> Var {
        switch (pick(7)) {
        case 0: return int_var(pick(60) - 30);
        // 4294967297 is 2^32 + 1 and shares its low 32 bits with 1, so a key comparison in 32 bits
        // would merge the two.
        case 1: return int_var(pick(2) ? 4294967297LL : 1);
        case 2: return obj_var(pick(8));
        case 3: return err_var(static_cast<error>(pick(6)));
        case 4: return float_var(pick(8) / 2.0);
        case 5: return bool_var(pick(2));
        default: return s(words[pick(10)]);
        }
    };
    // Half the steps reuse the last key, as a copy (sometimes in another case): the node the
    // last operation reached is then tried first.
    Var last_key = int_var(0);
    auto next_key = [&]() -> Var {
        if (pick(2) == 0) return random_key();
        if (last_key.type != TYPE_STR) return last_key;
        std::string text = last_key.v.str;
        // Only the first letter changes, so "ab" becomes "Ab": the same key with another spelling,
        // in a new string that has to be matched by its text.
        if (pick(2) == 0) text[0] = static_cast<char>(ascii_toupper(static_cast<unsigned char>(text[0])));
        return s(text.c_str());
    };
    model_map model;
    Var m = new_map();
    map_sizeof(m.v.tree);
    for (int step = 0; step < 6000; step++) {
        // In one step of five a second reference is held across the operation. The operation then
        // meets a shared map, and the check at the end of the step shows that the held one kept
        // its contents.
        Var held = pick(5) == 0 ? var_ref(m) : none;
        std::string held_before = held.type == TYPE_MAP ? literal(held) : "";
        int op = pick(10);
        Var key = next_key();
        free_var(last_key);
        // `last_key` needs a reference of its own, because each branch below either gives `key` to
        // the map or frees it.
        last_key = var_ref(key);
        if (op < 5) {
            Var value = pick(4) ? int_var(step) : s("value");
            // The model goes first because it takes its own references, whereas mapinsert() takes
            // over those of `key` and `value`. Afterwards neither may be freed here.
            model.insert(key, value);
            m = mapinsert(m, key, value);
        } else if (op < 7) {
            // mapdelete() returns just whether it found the key, with no new map to hand back, so
            // it changes the tree it is given. A shared map must be copied by the caller first, or
            // the holder of the other reference would lose the entry too.
            if (var_refcount(m) > 1) {
                Var copy = map_dup(m);
                free_var(m);
                m = copy;
            }
            // Noted before the deletion, since afterwards neither side holds the key any more.
            bool present = model.entries.count(key) > 0;
            ASSERT_EQ(mapdelete(m, key), present) << "step " << step;
            model.erase(key);
            free_var(key);
        } else if (op < 9) {
            auto it = model.entries.find(key);
            Var value;
            rbnode *ci = maplookup(m, key, &value, 0);
            ASSERT_EQ(ci != nullptr, it != model.entries.end()) << "step " << step;
            if (ci) {
                ASSERT_TRUE(equality(value, it->second, 1)) << "step " << step;
            }
            // With case mattering, a lookup may succeed only if the stored spelling is the same:
            // after binding "Ab", a lookup of "ab" finds it in the first mode and not in this one.
            bool exact = it != model.entries.end() && equality(it->first, key, 1);
            ASSERT_EQ(maplookup(m, key, nullptr, 1) != nullptr, exact) << "step " << step;
            free_var(key);
        } else if (!model.entries.empty()) {
            free_var(key);
            auto a = model.entries.begin(), b = model.entries.begin();
            std::advance(a, pick(static_cast<int>(model.entries.size())));
            std::advance(b, pick(static_cast<int>(model.entries.size())));
            // The two entries were picked independently; a range needs its start no later than its
            // end. Picking the same entry twice is fine and gives a range of one.
            if (key_less()(b->first, a->first)) std::swap(a, b);
            Var from, to;
            ASSERT_TRUE(mapseek(m, a->first, &from, 0));
            ASSERT_TRUE(mapseek(m, b->first, &to, 0));
            Var range = maprange(var_ref(m), from.v.trav, to.v.trav);
            // maprange() includes its last entry but a std::map range excludes its end, hence
            // std::next(b). The copy borrows the model's values without references, so nothing in
            // it is freed.
            std::map<Var, Var, key_less> expected(a, std::next(b));
            ASSERT_EQ(differs(range, expected), "") << "range at step " << step;
            ASSERT_EQ(rb_violation(range.v.tree), "") << "range at step " << step;
            for (Var v : {from, to, range}) free_var(v);
        } else {
            free_var(key);
        }
        ASSERT_EQ(rb_violation(m.v.tree), "") << "step " << step << " op " << op;
        ASSERT_EQ(differs(m, model.entries), "") << "step " << step << " op " << op;
        // The size is asked for at every step, so it is usually known when the next operation
        // starts, and that operation has to keep it right.
        ASSERT_EQ(value_bytes(m), expected_bytes(m)) << "step " << step;
        if (held.type == TYPE_MAP) {
            ASSERT_EQ(literal(held), held_before) << "step " << step;
        }
        free_var(held);
    }
    free_var(last_key);
    free_var(m);
}

// Erasing frees a node and may move another entry into the node it found; whichever entry a
// lookup just reached and whichever is erased, every later lookup and binding must answer as
// a fresh walk does (a hint left at a freed node shows under the address checker).
TEST(MapTree, EveryEraseAfterALookupLeavesLookupsRight) {
    // Sixteen keys give 256 pairs of looked-up and erased key, each tried on a map built afresh so
    // that no pair inherits the state of another.
    const int n = 16;
    auto key = [](int i) { return s(("w" + std::to_string(i)).c_str()); };
    for (int looked = 0; looked < n; looked++) {
        for (int erased = 0; erased < n; erased++) {
            Var m = new_map();
            for (int i = 0; i < n; i++) m = mapinsert(m, key(i), int_var(i));
            Var k = key(looked), e = key(erased);
            ASSERT_NE(maplookup(m, k, nullptr, 0), nullptr);
            ASSERT_TRUE(mapdelete(m, e));
            // Every key is probed, because an entry moved to another node would be lost or paired
            // with a wrong value without harming the erased key.
            for (int i = 0; i < n; i++) {
                Var probe = key(i), value;
                rbnode *found = maplookup(m, probe, &value, 0);
                EXPECT_EQ(found != nullptr, i != erased) << looked << " " << erased << " " << i;
                if (found) {
                    EXPECT_EQ(value.v.num, i) << looked << " " << erased << " " << i;
                }
                free_var(probe);
            }
            // Rebinds the looked-up key, then puts the erased one back, so the map has n entries
            // again whichever pair is tried. var_ref() keeps `k` and `e` usable, as mapinsert()
            // takes over a reference.
            m = mapinsert(m, var_ref(k), int_var(100));
            m = mapinsert(m, var_ref(e), int_var(200));
            EXPECT_EQ(maplength(m), static_cast<size_t>(n)) << looked << " " << erased;
            EXPECT_EQ(rb_violation(m.v.tree), "") << looked << " " << erased;
            Var value;
            ASSERT_NE(maplookup(m, k, &value, 0), nullptr);
            // When both are the same key, the second binding replaced 100 with 200.
            EXPECT_EQ(value.v.num, looked == erased ? 200 : 100);
            for (Var v : {m, k, e}) free_var(v);
        }
    }
}

// A map of many string keys finds them without a walk; after any run of bindings (in either
// case), erasures and copies, through every growth of the map, each key is found exactly when
// it is present, with its value, in the map and in a copy changed apart from it.
TEST(MapTree, ManyStringKeysAreFoundThroughGrowthErasuresAndCopies) {
    std::mt19937 rng(20261227);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int keys = 700;
    auto key = [&](int i, bool upper) { return s(((upper ? "K" : "k") + std::to_string(i)).c_str()); };
    std::vector<Num> model(keys, -1); // -1: absent
    auto check = [&](Var m, const std::vector<Num> &expected, int step) {
        ASSERT_EQ(rb_violation(m.v.tree), "") << step;
        for (int i = 0; i < keys; i++) {
            // The probe's case is chosen at random and is unrelated to the spelling stored, so
            // lookups must match "K12" with "k12".
            Var probe = key(i, pick(2)), value;
            rbnode *found = maplookup(m, probe, &value, 0);
            ASSERT_EQ(found != nullptr, expected[i] >= 0) << "key " << i << " step " << step;
            if (found) {
                ASSERT_EQ(value.v.num, expected[i]) << "key " << i << " step " << step;
            }
            free_var(probe);
        }
    };
    Var m = new_map();
    for (int step = 0; step < 12000; step++) {
        // The first 2100 steps go through the 700 keys in order three times and just bind: the
        // first round grows the map and the next two rebind what is there. After that the keys are
        // random and about one step in three erases.
        int i = step < 3 * keys ? step % keys : pick(keys);
        if (step >= 3 * keys && pick(3) == 0) {
            Var k = key(i, pick(2));
            ASSERT_EQ(mapdelete(m, k), model[i] >= 0) << step;
            model[i] = -1;
            free_var(k);
        } else {
            m = mapinsert(m, key(i, pick(2)), int_var(step));
            model[i] = step;
        }
        if (step % 1500 == 1499) {
            // Reached eight times in 12000 steps. The copy gets fifty changes of its own while
            // `model` stays as it was.
            Var copy = map_dup(m);
            std::vector<Num> copied = model;
            for (int j = 0; j < 50; j++) {
                int c = pick(keys);
                Var k = key(c, pick(2));
                if (pick(2) && copied[c] >= 0) {
                    ASSERT_TRUE(mapdelete(copy, k)) << c << " " << step;
                    // mapdelete() borrows its key, so the key is freed here; in the other branch
                    // mapinsert() takes it over.
                    free_var(k);
                    copied[c] = -1;
                } else {
                    // Values from 100000 up cannot be mistaken for those of the main run, which
                    // are step numbers below 12000.
                    copy = mapinsert(copy, k, int_var(100000 + j));
                    copied[c] = 100000 + j;
                }
            }
            check(copy, copied, step);
            // The original is checked after the copy has been changed, so a change that reached it
            // through shared nodes or a shared index would show.
            check(m, model, step);
            free_var(copy);
        }
    }
    check(m, model, -1);
    Var absent = s("not a key");
    EXPECT_EQ(maplookup(m, absent, nullptr, 0), nullptr);
    free_var(absent);
    free_var(m);
}

TEST(MapTree, AscendingAndDescendingRunsStayBalanced) {
    Var m = new_map();
    // Keys in sorted order would turn a tree without rebalancing into a list. The second loop does
    // the same at the other end, from -1 down to -1999.
    for (int i = 0; i < 2000; i++) m = mapinsert(m, int_var(i), int_var(i));
    for (int i = -1; i > -2000; i--) m = mapinsert(m, int_var(i), int_var(i));
    ASSERT_EQ(rb_violation(m.v.tree), "");
    for (int i = 0; i < 2000; i += 2) ASSERT_TRUE(mapdelete(m, int_var(i)));
    ASSERT_EQ(rb_violation(m.v.tree), "");
    // 2000 keys from 0 up and 1999 negative ones make 3999; erasing the 1000 even ones from 0 to
    // 1998 leaves 2999.
    EXPECT_EQ(maplength(m), 2999u);
    free_var(m);
}

TEST(MapKeys, CaseRules) {
    Var m = map_of({{s("a"), int_var(1)}});
    // "A" matches the entry "a", so the length stays 1 and both key and value are replaced.
    m = mapinsert(m, s("A"), int_var(2));
    ASSERT_EQ(maplength(m), 1u);
    var_pair first;
    ASSERT_TRUE(mapfirst(m, &first));
    EXPECT_STREQ(first.a.v.str, "A") << "the new key's case is kept";
    EXPECT_EQ(first.b.v.num, 2);

    Var lower = s("a"), upper = s("A");
    EXPECT_EQ(maplookup(m, lower, nullptr, 1), nullptr);
    Var value;
    ASSERT_NE(maplookup(m, lower, &value, 0), nullptr);
    EXPECT_EQ(value.v.num, 2);
    EXPECT_NE(maplookup(m, upper, nullptr, 1), nullptr);
    for (Var v : {m, lower, upper}) free_var(v);
}

TEST(MapKeys, OrderAcrossTypesAndDistinctKeys) {
    Var m = map_of({{int_var(5), zero}, {s("a"), zero}, {obj_var(3), zero},
                    {err_var(E_TYPE), zero}, {float_var(1.5), zero}, {bool_var(true), zero}});
    // Entries are ordered by type first, whatever the order they were given in: INT, OBJ, ERR,
    // FLOAT, BOOL, STR.
    EXPECT_EQ(literal(m), "[5 -> 0, #3 -> 0, E_TYPE -> 0, 1.5 -> 0, true -> 0, \"a\" -> 0]");

    Var wide = map_of({{int_var(1), zero}, {int_var(4294967297LL), zero}});
    EXPECT_EQ(maplength(wide), 2u);

    // true and the INT 1 must stay separate keys, so these make three entries, and the lookups
    // below must not cross over.
    Var truths = map_of({{bool_var(false), int_var(10)}, {bool_var(true), int_var(11)}, {int_var(1), int_var(12)}});
    EXPECT_EQ(maplength(truths), 3u);
    struct { Var key; Num value; } lookups[] = {{bool_var(false), 10}, {bool_var(true), 11}, {int_var(1), 12}};
    for (const auto &l : lookups) {
        Var got;
        ASSERT_NE(maplookup(truths, l.key, &got, 0), nullptr) << l.value;
        EXPECT_EQ(got.v.num, l.value);
    }
    for (Var v : {m, wide, truths}) free_var(v);
}

// Strings of bytes on both sides of the letters and of ASCII, at lengths up to three and
// around the seven a word of the descent holds, some sharing long prefixes: the map orders,
// merges and finds them exactly as compare does.
TEST(MapKeys, StringKeysOrderAndMatchAsCompareDoes) {
    // '@' and '[' lie just outside 'A' to 'Z', '`' and '{' just outside 'a' to 'z', so an
    // off-by-one in case folding shows. '_' lies between the two ranges and sorts differently
    // depending on whether letters are folded up or down. The bytes from 0x80 up reveal a
    // comparison of signed characters.
    const std::string alphabet = {'A', 'a', 'Z', 'z', '@', '[', '`', '{', '_', '0', '\x80', '\xc1', '\xff'};
    std::vector<std::string> texts = {""};
    // The vector grows while it is being read: each text shorter than three is extended by each of
    // the 13 characters. This yields 1 + 13 + 169 + 2197 = 2380 texts, and the loop stops at the
    // first one of length three.
    for (size_t from = 0; texts[from].size() < 3; from++)
        for (char c : alphabet) texts.push_back(texts[from] + c);
    // Lengths four to eight, differing from the stem just in their last character, so the deciding
    // byte falls before, on and after the seventh. The upper-case stem repeats the lower-case keys
    // in another spelling.
    for (std::string stem : {"abcdefgh", "ABCDEFGH"})
        for (size_t len = 4; len <= stem.size(); len++)
            for (char c : alphabet) texts.push_back(stem.substr(0, len - 1) + c);

    model_map model;
    Var m = new_map();
    for (size_t i = 0; i < texts.size(); i++) {
        // The value is the text's index, so where two texts are the same key, it tells which was
        // bound last.
        Var key = s(texts[i].c_str()), value = int_var(static_cast<Num>(i));
        model.insert(key, value);
        m = mapinsert(m, key, value);
    }
    ASSERT_EQ(differs(m, model.entries), "");
    ASSERT_EQ(rb_violation(m.v.tree), "");
    EXPECT_EQ(value_bytes(m), expected_bytes(m));
    for (const std::string &text : texts) {
        Var key = s(text.c_str()), found;
        ASSERT_NE(maplookup(m, key, &found, 0), nullptr) << text;
        EXPECT_TRUE(equality(found, model.entries.at(key), 1)) << text;
        free_var(key);
    }
    free_var(m);
}

// A lookup borrows its key, which may be plain text rather than a counted string: in maps
// small and large, by the walk, the hint and the index alike, only its bytes are read.
TEST(MapKeys, LookupsTakePlainTextKeys) {
    for (int n : {4, 40}) {
        Var m = new_map();
        for (int i = 0; i < n; i++) m = mapinsert(m, s(("w" + std::to_string(i)).c_str()), int_var(i));
        for (const char *text : {"w3", "W3", "w3"}) { // the second and third meet the hint
            Var value;
            // str_var() wraps the literal as it is. It is not a counted string, so it must be
            // neither freed nor handed to a map to keep.
            ASSERT_NE(maplookup(m, str_var(text), &value, 0), nullptr) << n << " " << text;
            EXPECT_EQ(value.v.num, 3);
        }
        // "w" is the beginning of every key here but equal to none, so a match on a prefix would
        // show. "W3" below differs from "w3" in case alone and must fail when case matters.
        EXPECT_EQ(maplookup(m, str_var("w"), nullptr, 0), nullptr) << n;
        EXPECT_EQ(maplookup(m, str_var("W3"), nullptr, 1), nullptr) << n;
        free_var(m);
    }
}

TEST(MapKeys, RefusedKeysStopTheServer) {
    Var m = new_map();
    Var l = new_list(0);
    // EXPECT_DEATH runs the statement in a child process, so the references taken by var_ref() and
    // used up by mapinsert() do not touch the parent's `m` and `l`.
    EXPECT_DEATH(mapinsert(var_ref(m), l, zero), "MAPINSERT: invalid key");
    EXPECT_DEATH(mapinsert(var_ref(m), none, zero), "MAPINSERT: invalid key");
    EXPECT_DEATH(mapinsert(var_ref(m), clear, zero), "MAPINSERT: invalid key");
    for (Var v : {m, l}) free_var(v);
}

// NaN compares unequal even to itself, so the second insertion finds no match and adds another
// entry. The descent still has to pick a side each time and leave a valid tree.
TEST(MapKeys, KeyThatNeverEqualsItselfStillInserts) {
    Var m = map_of({{float_var(NAN), int_var(1)}, {float_var(NAN), int_var(2)}});
    EXPECT_EQ(maplength(m), 2u);
    EXPECT_EQ(rb_violation(m.v.tree), "");
    free_var(m);
}

TEST(MapCopyOnWrite, SharedAndEmptyMapsAreNeverChanged) {
    Var empty = new_map();
    // new_map() returns the shared empty map, so the insertion must build a new tree. The checks
    // that follow look at the empty map's length and its colour.
    Var m = mapinsert(new_map(), int_var(1), s("one"));
    EXPECT_NE(m.v.tree, empty.v.tree);
    EXPECT_TRUE(mapempty(empty));
    EXPECT_EQ(gc_get_color(empty.v.tree), GC_GREEN);
    Var fresh = new_map();
    EXPECT_TRUE(mapempty(fresh));

    // With a second reference in `other`, mapinsert() has to copy. It takes over the reference in
    // `m`, which is why `m` is not freed at the end.
    Var other = var_ref(m);
    Var changed = mapinsert(m, int_var(2), s("two"));
    EXPECT_NE(changed.v.tree, other.v.tree);
    EXPECT_EQ(literal(other), "[1 -> \"one\"]");
    EXPECT_EQ(literal(changed), "[1 -> \"one\", 2 -> \"two\"]");

    rbtree *before = changed.v.tree;
    changed = mapinsert(changed, int_var(3), zero);
    EXPECT_EQ(changed.v.tree, before) << "an unshared map changes in place";
    for (Var v : {empty, fresh, other, changed}) free_var(v);
}

TEST(MapColours, InsertAndRangesYellowDupKeepsColour) {
    Var m = map_of({{int_var(1), zero}, {int_var(2), zero}});
    EXPECT_EQ(gc_get_color(m.v.tree), GC_YELLOW);
    // A colour other than the one insertion leaves, so the next check can tell a copied colour
    // from a newly set one.
    gc_set_color(m.v.tree, GC_BLACK);
    Var dup = map_dup(m);
    EXPECT_EQ(gc_get_color(dup.v.tree), GC_BLACK);
    gc_set_color(m.v.tree, GC_GREEN); // a black block losing a reference is offered to the collector
    Var from, to;
    mapseek(m, int_var(1), &from, 0);
    mapseek(m, int_var(2), &to, 0);
    Var range = maprange(var_ref(m), from.v.trav, to.v.trav);
    // The source map is green by now, so yellow is set by maprange() itself and not copied.
    EXPECT_EQ(gc_get_color(range.v.tree), GC_YELLOW);
    gc_set_color(dup.v.tree, GC_GREEN);
    for (Var v : {m, dup, from, to, range}) free_var(v);
}

TEST(MapIterators, WalkSeekAndEnds) {
    Var m = new_map();
    // Inserted from 100 down to 10, so an ascending walk comes from the tree's order and not from
    // the order of insertion.
    for (int i = 10; i >= 1; i--) m = mapinsert(m, int_var(i * 10), int_var(i));
    Var iter = new_iter(m);
    var_pair p;
    std::string walk;
    for (; iterget(iter, &p); iternext(iter)) walk += std::to_string(p.a.v.num) + " ";
    EXPECT_EQ(walk, "10 20 30 40 50 60 70 80 90 100 ");
    iternext(iter); // past the end stays at the end
    EXPECT_FALSE(iterget(iter, &p));
    free_var(iter);

    Var seek;
    ASSERT_TRUE(mapseek(m, int_var(70), &seek, 0));
    walk.clear();
    for (; iterget(seek, &p); iternext(seek)) walk += std::to_string(p.a.v.num) + " ";
    EXPECT_EQ(walk, "70 80 90 100 ");
    free_var(seek);
    // Seeking needs the key itself: 75 lies between 70 and 80 but does not land on either. The
    // iterator is set to a TYPE_NONE value, so there is nothing to free.
    EXPECT_FALSE(mapseek(m, int_var(75), &seek, 0));
    EXPECT_EQ(seek.type, TYPE_NONE);

    var_pair first, last;
    ASSERT_TRUE(mapfirst(m, &first));
    ASSERT_TRUE(maplast(m, &last));
    EXPECT_EQ(first.a.v.num, 10);
    // The value and not the key: key 100 was bound to 10.
    EXPECT_EQ(last.b.v.num, 10);

    Var empty = new_map();
    Var none_iter = new_iter(empty);
    EXPECT_FALSE(iterget(none_iter, &p));
    EXPECT_FALSE(mapfirst(empty, &first));
    EXPECT_FALSE(maplast(empty, &last));

    int calls = 0;
    // The callback returns -1 unless first_call is 1 on the first call and something else later. A
    // non-zero result stops the walk and is returned, so after keys 10, 20 and 30 the answer is 7
    // with three calls made.
    int r = mapforeach(m, [](Var key, Var, void *data, int first_call) {
        int *n = static_cast<int *>(data);
        if ((*n == 0) != (first_call == 1)) return -1;
        ++*n;
        return key.v.num == 30 ? 7 : 0;
    }, &calls);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(calls, 3);
    for (Var v : {m, empty, none_iter}) free_var(v);
}

TEST(MapRanges, WholeRangeAndRangeSet) {
    Var m = map_of({{int_var(1), s("a")}, {int_var(2), s("b")}, {int_var(3), s("c")}, {int_var(4), s("d")}});
    Var from, to;
    mapseek(m, int_var(1), &from, 0);
    mapseek(m, int_var(4), &to, 0);
    Var whole = maprange(var_ref(m), from.v.trav, to.v.trav);
    EXPECT_TRUE(mapequal(whole, m, 1));
    // maprange() moves the `from` iterator itself as it copies. An iterator used for a range
    // therefore has to be sought again before it can serve another.
    EXPECT_EQ(from.v.trav->it, to.v.trav->it) << "the cursor ends at to";
    for (Var v : {from, to, whole}) free_var(v);

    // Replacing 2..3 with a map that also holds key 4: the entry after the range wins.
    mapseek(m, int_var(2), &from, 0);
    mapseek(m, int_var(3), &to, 0);
    Var replacement = map_of({{int_var(4), s("new")}, {int_var(9), s("z")}});
    Var result = s("old result");
    // The call takes over the map reference and the replacement, so neither is freed below, and
    // puts the new map in place of the string `result` held. `m` keeps its own reference, so it
    // must come out unchanged.
    maprangeset(var_ref(m), from.v.trav, to.v.trav, replacement, &result);
    // Entry 1 precedes the range, 4 -> "new" and 9 -> "z" come from the replacement, and then 4 ->
    // "d" from after the range overwrites "new".
    EXPECT_EQ(literal(result), "[1 -> \"a\", 4 -> \"d\", 9 -> \"z\"]");
    EXPECT_EQ(rb_violation(result.v.tree), "");
    EXPECT_EQ(literal(m), "[1 -> \"a\", 2 -> \"b\", 3 -> \"c\", 4 -> \"d\"]");
    for (Var v : {from, to, result, m}) free_var(v);
}

TEST(MapSize, KeptCurrentInPlaceAndAfterTakingAValueOut) {
    Var m = map_of({{s("k"), new_list(0)}, {int_var(1), s("one")}});
    // This first call makes the size known, which the memo check after the next insertion relies
    // on.
    EXPECT_EQ(value_bytes(m), expected_bytes(m));
    m = mapinsert(m, int_var(2), s("two"));
    EXPECT_TRUE(size_memo_known(m.v.tree)) << "an insertion adjusts the memo instead of clearing it";
    EXPECT_EQ(value_bytes(m), expected_bytes(m));
    // "K" replaces the key "k" with a string of equal length, but its value shrinks from an empty
    // list (32) to an INT (16), so the old value's bytes must be subtracted.
    m = mapinsert(m, s("K"), int_var(5));
    EXPECT_EQ(value_bytes(m), expected_bytes(m));

    // The interpreter's indexed assignment: move the value out, grow it, store it back.
    m = mapinsert(m, s("k"), new_list(0));
    EXPECT_EQ(value_bytes(m), expected_bytes(m));
    Var key = s("k");
    rbnode *n = maplookup(m, key, nullptr, 0);
    Var inner = n->value;
    // `inner` now carries the reference the node had. Clearing the node first keeps the list from
    // being owned twice, so storing it back does not release a value that is still in use.
    clear_node_value(n);
    inner = listappend(inner, s("a longer string than before"));
    // The value being replaced is the cleared one and not the list that was counted before, so the
    // size must not be adjusted as if the old list were still in the node.
    m = mapinsert(m, key, inner);
    EXPECT_EQ(value_bytes(m), expected_bytes(m));

    Var gone = s("K");
    EXPECT_TRUE(mapdelete(m, gone));
    // The entry is already gone; the second attempt must report that and leave the size alone.
    EXPECT_FALSE(mapdelete(m, gone));
    EXPECT_EQ(value_bytes(m), expected_bytes(m));
    for (Var v : {m, gone}) free_var(v);
}

} // namespace
