// Waifs: reads that follow the class until a value is stored, the packed layout of stored
// values, class tables that change while waifs live, a class that goes away, the permission
// rules, refers_to on deep and shared values, the database record written and read back,
// damaged records, and the waif built-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/property_world.h"
#include "database/waif.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/log_capture.h"
#include "support/memory_files.h"
#include "support/small_stack.h"
#include "support/values.h"

namespace {

Var s(const char *text) { return str_dup_var(text); }

// Frees destroyed waifs round by round, as the main loop would (a freed waif may release the
// last reference to another); a bounded number of rounds.
void sweep_all() {
    for (int round = 0; round < 100 && destroyed_waif_count() > 0; round++) sweep_destroyed_waifs();
}

// The value under key in map, borrowed.
Var lookup(Var map, const char *key) {
    Var value = zero;
    Var k = s(key);
    maplookup(map, k, &value, 0);
    free_var(k);
    return value;
}

constexpr Objid WIZARD_FREE = 50; // a programmer who is no wizard and owns nothing here

class Waifs : public World {
  protected:
    std::vector<Var> waifs; // each waif made here, with the fixture's reference
    Objid wizard = NOTHING;

    void SetUp() override {
        wizard = make();
        db_set_object_flag(wizard, OBJFLAG_WIZARD);
    }

    void TearDown() override {
        for (Var w : waifs) free_var(w);
        sweep_all();
        EXPECT_EQ(live_waif_count(), 0) << "every waif made here was freed";
        World::TearDown();
    }

    Var waif(Objid c, Objid owner = 60) {
        waifs.push_back(new_waif(c, owner));
        return waifs.back();
    }

    // The value's literal or the error's name.
    std::string get(Var w, const char *name, Objid progr = NOTHING) {
        Var v;
        error e = waif_get_prop(w.v.waif, name, &v, progr == NOTHING ? wizard : progr);
        return e == E_NONE ? lit(v) : error_name(e);
    }
    // "ok" or the error's name; takes value over.
    std::string put(Var w, const char *name, Var value, Objid progr = NOTHING) {
        error e = waif_put_prop(w.v.waif, name, value, progr == NOTHING ? wizard : progr);
        if (e == E_NONE) return "ok";
        free_var(value);
        return error_name(e);
    }
    // The stored slots in order, "clear" for an empty one.
    static std::string slots(Var w) {
        const Waif *x = w.v.waif;
        int32_t n = x->propdefs ? x->propdefs->length : 0, count = std::max(0, n - WAIF_MAPPED_PROPS);
        for (int32_t i = 0; i < std::min(n, WAIF_MAPPED_PROPS); i++) count += (x->map[i / 32] >> (i % 32)) & 1;
        std::string s = "{";
        for (int32_t i = 0; i < count; i++) s += (i ? ", " : "") + slot_text(x->propvals[i]);
        return s + "}";
    }
    // A class with ":p0" to ":p<n-1>", readable and writable by anyone, each valued -1.
    Objid class_of_many(int n) {
        Objid c = make();
        for (int i = 0; i < n; i++)
            add(O(c), (":p" + std::to_string(i)).c_str(), -1, 80, PROPFLAG_READ | PROPFLAG_WRITE);
        return c;
    }
};

// ---- reading and storing ----

TEST_F(Waifs, ReadsFollowTheClassUntilAValueIsStored) {
    Objid base = make();
    add(O(base), ":shape", 9, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    Objid c = make(O(base));
    add(O(c), ":color", 1, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    add(O(c), "size", 3);
    Var w1 = waif(c), w2 = waif(c);
    EXPECT_EQ(get(w1, "color"), "1");
    EXPECT_EQ(get(w1, "COLOR"), "1") << "any case";
    EXPECT_EQ(get(w1, "shape"), "9") << "inherited by the class";
    EXPECT_EQ(get(w1, "size"), "E_PROPNF") << "only \":\" properties belong to waifs";
    EXPECT_EQ(get(w1, ":color"), "E_PROPNF");
    EXPECT_EQ(put(w1, "color", int_var(5)), "ok");
    set(O(c), ":color", int_var(7));
    EXPECT_EQ(get(w1, "color"), "5");
    EXPECT_EQ(get(w2, "color"), "7") << "the class's current value";
    set(O(c), ":shape", clear);
    EXPECT_EQ(get(w2, "shape"), "9") << "a clear class value resolves through the parents";
    EXPECT_EQ(put(w1, "color", int_var(6)), "ok");
    EXPECT_EQ(get(w1, "color"), "6") << "the old value replaced";
    EXPECT_EQ(slots(w1), "{6}");
    EXPECT_EQ(slots(w2), "{}");
}

// Properties below 96 are packed by the bits set below them; from 96 on every property has a
// slot, after the packed ones.
TEST_F(Waifs, StoredValuesArePackedBelow96AndSlottedFrom96) {
    Objid c = class_of_many(100);
    Var w = waif(c);
    EXPECT_EQ(slots(w), "{clear, clear, clear, clear}") << "a fresh waif holds the four fixed slots";
    struct row {
        int index;
        const char *after;
    } rows[] = {
        {97, "{clear, 97, clear, clear}"},
        {5, "{5, clear, 97, clear, clear}"},
        {70, "{5, 70, clear, 97, clear, clear}"},
        {2, "{2, 5, 70, clear, 97, clear, clear}"},
        {40, "{2, 5, 40, 70, clear, 97, clear, clear}"},
        {95, "{2, 5, 40, 70, 95, clear, 97, clear, clear}"},
        {96, "{2, 5, 40, 70, 95, 96, 97, clear, clear}"},
        {31, "{2, 5, 31, 40, 70, 95, 96, 97, clear, clear}"},
        {32, "{2, 5, 31, 32, 40, 70, 95, 96, 97, clear, clear}"},
        {99, "{2, 5, 31, 32, 40, 70, 95, 96, 97, clear, 99}"},
    };
    for (const row &r : rows) {
        std::string name = "p" + std::to_string(r.index);
        EXPECT_EQ(put(w, name.c_str(), int_var(r.index)), "ok") << name;
        EXPECT_EQ(slots(w), r.after) << "after " << name;
    }
    std::string all;
    for (int i = 0; i < 100; i++) all += get(w, ("p" + std::to_string(i)).c_str()) + " ";
    std::string expected;
    for (int i = 0; i < 100; i++) {
        bool stored = i == 2 || i == 5 || i == 31 || i == 32 || i == 40 || i == 70 || i >= 95;
        expected += (stored && i != 98 ? std::to_string(i) : "-1") + " ";
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(put(w, "p40", int_var(400)), "ok");
    EXPECT_EQ(slots(w), "{2, 5, 31, 32, 400, 70, 95, 96, 97, clear, 99}") << "a stored value is replaced in place";
}

// Each step changes the class's layout while two waifs hold values; every value is read after.
TEST_F(Waifs, ValuesFollowAddsDeletesAndRenamesOfTheClassProperties) {
    Objid top = make();
    Objid c = make(O(top));
    for (const char *name : {":a", ":b", ":c"}) add(O(c), name, 0, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    Var w1 = waif(c), w2 = waif(c);
    EXPECT_EQ(put(w1, "a", int_var(1)), "ok");
    EXPECT_EQ(put(w1, "b", int_var(2)), "ok");
    EXPECT_EQ(put(w1, "c", int_var(3)), "ok");
    EXPECT_EQ(put(w2, "b", int_var(20)), "ok");
    auto values = [&](Var w) {
        std::string s;
        for (const char *name : {"a", "b", "c", "d", "e", "top"}) s += std::string(name) + "=" + get(w, name) + " ";
        return s;
    };
    struct step {
        const char *id;
        std::function<void()> change;
        const char *w1, *w2;
    } steps[] = {
        {"a property added to the class", [&] { add(O(c), ":d", 4, 80, PROPFLAG_READ | PROPFLAG_WRITE); },
         "a=1 b=2 c=3 d=4 e=E_PROPNF top=E_PROPNF ", "a=0 b=20 c=0 d=4 e=E_PROPNF top=E_PROPNF "},
        {"one added to an ancestor", [&] { add(O(top), ":top", 8, 80, PROPFLAG_READ); },
         "a=1 b=2 c=3 d=4 e=E_PROPNF top=8 ", "a=0 b=20 c=0 d=4 e=E_PROPNF top=8 "},
        {"a stored property deleted", [&] { db_delete_propdef(O(c), ":b"); },
         "a=1 b=E_PROPNF c=3 d=4 e=E_PROPNF top=8 ", "a=0 b=E_PROPNF c=0 d=4 e=E_PROPNF top=8 "},
        {"renamed within the prefix", [&] { db_rename_propdef(O(c), ":c", ":e"); },
         "a=1 b=E_PROPNF c=E_PROPNF d=4 e=3 top=8 ", "a=0 b=E_PROPNF c=E_PROPNF d=4 e=0 top=8 "},
        {"a later change keeps the renamed value", [&] { add(O(c), ":f", 5); },
         "a=1 b=E_PROPNF c=E_PROPNF d=4 e=3 top=8 ", "a=0 b=E_PROPNF c=E_PROPNF d=4 e=0 top=8 "},
        {"renamed out of the prefix", [&] { db_rename_propdef(O(c), ":a", "plain"); },
         "a=E_PROPNF b=E_PROPNF c=E_PROPNF d=4 e=3 top=8 ", "a=E_PROPNF b=E_PROPNF c=E_PROPNF d=4 e=0 top=8 "},
        {"and back, as a new property", [&] { db_rename_propdef(O(c), "plain", ":a"); },
         "a=0 b=E_PROPNF c=E_PROPNF d=4 e=3 top=8 ", "a=0 b=E_PROPNF c=E_PROPNF d=4 e=0 top=8 "},
    };
    for (const step &s : steps) {
        s.change();
        EXPECT_EQ(values(w1), s.w1) << s.id;
        EXPECT_EQ(values(w2), s.w2) << s.id;
    }
    EXPECT_EQ(slots(w1), "{3}") << "the deleted and dropped values are released";
}

// The merge goes forward: of two stored properties that trade places, the one that now comes
// first keeps its value and the other falls back to the class's.
TEST_F(Waifs, ReorderedParentsKeepTheValuesTheForwardMergeFinds) {
    Objid p = make(), q = make();
    add(O(p), ":p", 0, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    add(O(q), ":q", 0, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    Objid c = make(list_of({O(p), O(q)}));
    Var w = waif(c);
    EXPECT_EQ(put(w, "p", int_var(1)), "ok");
    EXPECT_EQ(put(w, "q", int_var(2)), "ok");
    Var reversed = list_of({O(q), O(p)});
    ASSERT_TRUE(db_change_parents(O(c), reversed, none));
    free_var(reversed);
    EXPECT_EQ(get(w, "q"), "2");
    EXPECT_EQ(get(w, "p"), "0");
    EXPECT_EQ(slots(w), "{2}");
}

TEST_F(Waifs, AClassThatIsGoneLeavesAnEmptyWaifOfNothing) {
    Objid c = make();
    add(O(c), ":a", 0, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    Var w = waif(c, 60);
    EXPECT_EQ(put(w, "a", list_of({s("held")})), "ok");
    EXPECT_EQ(live_waifs_of_class(c), 1);
    db_destroy_object(c);
    EXPECT_EQ(get(w, "class"), "#-1");
    EXPECT_EQ(get(w, "owner"), "#60");
    EXPECT_EQ(get(w, "a"), "E_INVIND");
    EXPECT_EQ(put(w, "a", int_var(1)), "E_INVIND");
    EXPECT_EQ(w.v.waif->propvals, nullptr);
    EXPECT_EQ(w.v.waif->propdefs, nullptr);
    EXPECT_EQ(live_waifs_of_class(c), 0);
    EXPECT_EQ(live_waifs_of_class(NOTHING), 1);
    EXPECT_EQ(value_bytes(w), 56 + 16);
}

TEST_F(Waifs, PermissionRules) {
    Objid c = make();
    add(O(c), ":open", 1, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    add(O(c), ":closed", 2, 80, 0);
    add(O(c), ":chowned", 3, 80, PROPFLAG_CHOWN);
    Var w = waif(c, 60);
    struct row {
        const char *op, *name;
        Objid progr;
        std::string expected;
    } rows[] = {
        {"get", "owner", WIZARD_FREE, "#60"},     {"get", "Class", WIZARD_FREE, "#" + std::to_string(c)},
        {"get", "wizard", WIZARD_FREE, "0"},      {"get", "PROGRAMMER", WIZARD_FREE, "0"},
        {"put", "owner", wizard, "E_PERM"},       {"put", "class", wizard, "E_PERM"},
        {"put", "Wizard", wizard, "E_PERM"},      {"put", "programmer", wizard, "E_PERM"},
        {"get", "open", WIZARD_FREE, "1"},        {"put", "open", WIZARD_FREE, "ok"},
        {"get", "closed", WIZARD_FREE, "E_PERM"}, {"get", "closed", 60, "E_PERM"},
        {"get", "closed", 80, "2"},               {"get", "closed", wizard, "2"},
        {"put", "closed", WIZARD_FREE, "E_PERM"}, {"put", "closed", 60, "E_PERM"},
        {"put", "closed", 80, "ok"},              {"put", "closed", wizard, "ok"},
        {"get", "chowned", 60, "3"},              {"get", "chowned", 80, "E_PERM"},
        {"get", "chowned", wizard, "3"},          {"put", "chowned", 60, "ok"},
        {"put", "chowned", 80, "E_PERM"},         {"get", "missing", wizard, "E_PROPNF"},
        {"put", "missing", wizard, "E_PROPNF"},
    };
    for (const row &r : rows) {
        std::string got = std::string(r.op) == "get" ? get(w, r.name, r.progr) : put(w, r.name, int_var(3), r.progr);
        EXPECT_EQ(got, r.expected) << r.op << " " << r.name << " by #" << r.progr;
    }
}

TEST_F(Waifs, AWaifMayNotHoldItselfExceptThroughAMap) {
    Objid c = make();
    add(O(c), ":x", 0, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    Var w = waif(c), other = waif(c);
    EXPECT_EQ(put(w, "x", var_ref(w)), "E_RECMOVE");
    EXPECT_EQ(put(w, "x", list_of({int_var(1), list_of({var_ref(w)})})), "E_RECMOVE");
    EXPECT_EQ(put(other, "x", list_of({var_ref(w)})), "ok");
    EXPECT_EQ(put(w, "x", var_ref(other)), "E_RECMOVE") << "through another waif's value";
    EXPECT_EQ(get(w, "x"), "0") << "nothing stored by a refusal";
    EXPECT_EQ(put(w, "x", map_of({{s("me"), var_ref(w)}})), "ok") << "maps are not searched";
    EXPECT_EQ(value_bytes(w) > 56, true) << "the size of a waif that holds itself is finite";
    EXPECT_EQ(put(w, "x", int_var(0)), "ok"); // lets w go at the end
}

TEST_F(Waifs, RefersToWalksDeepAndSharedValuesWithoutRecursion) {
    Objid c = make();
    Var w = waif(c), other = waif(c);
    Var deep = list_of({var_ref(w)});
    for (int i = 0; i < 4 * overflowing_depth; i++) deep = list_of({int_var(i), deep});
    Var shared = list_of({var_ref(other)});
    for (int i = 0; i < 64; i++) shared = list_of({var_ref(shared), shared}); // 2^64 paths, 65 lists
    int deep_found = 0, shared_found = 1;
    run_on_small_stack([&] {
        deep_found = refers_to(deep, w);
        shared_found = refers_to(shared, w);
    });
    EXPECT_EQ(deep_found, 1);
    EXPECT_EQ(shared_found, 0);
    EXPECT_EQ(refers_to(w, w), 1);
    EXPECT_EQ(refers_to(other, w), 0);
    Var in_map = map_of({{int_var(1), var_ref(w)}});
    EXPECT_EQ(refers_to(in_map, w), 0);
    free_var(in_map);
    free_var(deep);
    free_var(shared);
}

TEST_F(Waifs, TheSizeOfADeepChainOfWaifsIsSummedWithoutRecursion) {
    Objid c = make();
    add(O(c), ":x", 0, 80, PROPFLAG_READ | PROPFLAG_WRITE);
    constexpr int depth = 4 * overflowing_depth;
    // Built from the head, so that each store's self-reference check meets a fresh waif.
    Var chain = waif(c), tail = chain;
    for (int i = 0; i < depth; i++) {
        Var next = waif(c);
        ASSERT_EQ(put(tail, "x", list_of({var_ref(next)})), "ok");
        tail = next;
    }
    int bytes = 0;
    run_on_small_stack([&] { bytes = value_bytes(chain); });
    // A bare waif is 56 + 16; each level adds a waif (56 + 16) and a list of one (16 + 16).
    EXPECT_EQ(bytes, 72 + 104 * depth);
    EXPECT_EQ(waif_bytes(chain.v.waif), bytes - 16);
    for (Var w : waifs) free_var(w);
    waifs.clear();
    // Each sweep frees one level: a freed waif's values only queue the next one.
    for (int round = 0; round <= depth + 1 && destroyed_waif_count() > 0; round++) sweep_destroyed_waifs();
}

// ---- the database record ----

// One dump of v.
std::string dumped(Var v) {
    Memory_Output out;
    waif_before_saving();
    dbio_write_var(v);
    waif_after_saving();
    return out.contents();
}

// One load of text.
Var loaded(const std::string &text) {
    Memory_Input in(text);
    waif_before_loading();
    Var v = dbio_read_var();
    EXPECT_FALSE(dbio_input_failed()) << text;
    waif_after_loading();
    return v;
}

TEST_F(Waifs, NestedWaifsWrittenReadAndWrittenAgainGiveTheSameText) {
    Objid c = class_of_many(100);
    Var w1 = waif(c, 61), w2 = waif(c, 62), w3 = waif(c, 63);
    EXPECT_EQ(put(w1, "p0", list_of({var_ref(w2), int_var(3)})), "ok");
    EXPECT_EQ(put(w1, "p97", s("far")), "ok");
    EXPECT_EQ(put(w2, "p5", map_of({{s("self"), var_ref(w2)}, {s("w3"), var_ref(w3)}})), "ok");
    EXPECT_EQ(put(w3, "p99", float_var(2.5)), "ok");
    Var value = list_of({var_ref(w1), map_of({{s("k"), var_ref(w1)}}), var_ref(w2)});
    std::string first = dumped(value);
    EXPECT_EQ(first.rfind("4\n3\n13\nc 0\n", 0), 0u) << first;
    EXPECT_NE(first.find("13\nr 0\n.\n"), std::string::npos) << "w1 met again";
    EXPECT_NE(first.find("13\nr 1\n.\n"), std::string::npos) << "w2 met inside its own map";

    Var back = loaded(first);
    EXPECT_EQ(dumped(back), first);
    Var w1_back = back.v.list[1];
    EXPECT_EQ(lookup(back.v.list[2], "k").v.waif, w1_back.v.waif) << "one waif, two references";
    EXPECT_EQ(refcount_of(w1_back.v.waif), 2u);
    EXPECT_EQ(get(w1_back, "p97"), "\"far\"");
    EXPECT_EQ(get(w1_back, "owner"), "#61");
    EXPECT_EQ(get(w1_back, "p1"), "-1");
    Var w2_back = back.v.list[3];
    EXPECT_EQ(get(w2_back, "p5").find("\"self\" -> [[class = #"), 1u);
    EXPECT_EQ(live_waifs_of_class(c), 6);

    EXPECT_EQ(put(w2, "p5", int_var(0)), "ok"); // lets the self-holding waifs go
    EXPECT_EQ(put(w2_back, "p5", int_var(0)), "ok");
    free_var(value);
    free_var(back);
}

// Each waif held straight in the previous one's property, deeper than a writer or reader that
// recursed once per waif could go.
TEST_F(Waifs, ADeepChainOfWaifsIsWrittenAndReadWithoutRecursion) {
    Objid c = class_of_many(2);
    constexpr int depth = 4 * overflowing_depth;
    // Built from the head, so that each store's self-reference check meets a fresh waif.
    Var chain = new_waif(c, 60), tail = chain;
    for (int i = 0; i < depth; i++) {
        Var next = new_waif(c, 60);
        ASSERT_EQ(put(tail, "p1", next), "ok");
        tail = next;
    }
    std::string text, again;
    Var back = zero;
    run_on_small_stack([&] {
        text = dumped(chain);
        back = loaded(text);
        again = dumped(back);
    });
    EXPECT_EQ(again, text);
    std::string cls = std::to_string(c);
    EXPECT_EQ(text.rfind("13\nc 0\n" + cls + "\n60\n2\n1\n13\nc 1\n", 0), 0u) << text.substr(0, 80);
    std::string innermost = "13\nc " + std::to_string(depth) + "\n" + cls + "\n60\n2\n-1\n.\n", ends;
    for (int i = 0; i < depth; i++) ends += "-1\n.\n";
    ASSERT_GT(text.size(), innermost.size() + ends.size());
    EXPECT_EQ(text.substr(text.size() - innermost.size() - ends.size()), innermost + ends)
        << "the innermost record, then every record around it closes";
    EXPECT_EQ(live_waifs_of_class(c), 2 * (depth + 1));
    free_var(chain);
    free_var(back);
    // Each sweep frees one level of both chains: a freed waif's values only queue the next one.
    for (int round = 0; round <= depth + 1 && destroyed_waif_count() > 0; round++) sweep_destroyed_waifs();
}

// Cut anywhere inside (short of the last line's newline, which a number line does without), the
// text of waifs nested in waifs and lists fails the load, and every waif read is freed.
TEST_F(Waifs, EveryTruncationOfNestedWaifsFailsAndFreesThem) {
    Objid c = class_of_many(100);
    Var w1 = waif(c), w2 = waif(c);
    EXPECT_EQ(put(w2, "p97", list_of({s("far"), int_var(2)})), "ok");
    EXPECT_EQ(put(w1, "p3", list_of({var_ref(w2), var_ref(w2)})), "ok");
    Var value = list_of({var_ref(w1), var_ref(w2), int_var(7)});
    std::string text = dumped(value);
    free_var(value);
    for (size_t cut = 0; cut + 1 < text.size(); cut++) {
        Var v = zero;
        log_of([&] {
            Memory_Input in(text.substr(0, cut));
            waif_before_loading();
            v = dbio_read_var();
            EXPECT_TRUE(dbio_input_failed()) << "cut at " << cut;
            waif_after_loading();
        });
        free_var(v);
        sweep_all();
        EXPECT_EQ(live_waifs_of_class(c), 2) << "cut at " << cut;
    }
}

// A dump abandoned half-way (the disk was full) and tried again writes the very same records.
TEST_F(Waifs, ARetriedDumpWritesTheSameWaifs) {
    Objid c = class_of_many(3);
    Var w = waif(c);
    EXPECT_EQ(put(w, "p1", var_ref(waif(c))), "ok");
    Var value = list_of({var_ref(w), var_ref(w)});
    std::string first;
    {
        Memory_Output out;
        waif_before_saving();
        dbio_write_var(value);
        first = out.contents();
    } // no waif_after_saving: the attempt was abandoned
    EXPECT_EQ(dumped(value), first);
    EXPECT_EQ(dumped(value), first);
    EXPECT_EQ(get(w, "p1").rfind("[[class", 0), 0u);
    EXPECT_EQ(slots(w).rfind("{[[class", 0), 0u);
    free_var(value);
}

// The file's property count may differ from the class's table after the class changed: the
// values are laid out for the table, by index, and what lies past it is dropped.
TEST_F(Waifs, ALoadedCountUnlikeTheClassTableIsLaidOutAnew) {
    Objid c = class_of_many(100);
    std::string cls = std::to_string(c);
    struct row {
        const char *id;
        std::string record;
        const char *p1, *p97, *p99, *slots;
    } rows[] = {
        {"as many", "100\n1\n0\n7\n97\n0\n8\n-1\n", "7", "8", "-1", "{7, clear, 8, clear, clear}"},
        {"fewer, past 96", "98\n1\n0\n7\n97\n0\n8\n-1\n", "7", "8", "-1", "{7, clear, 8, clear, clear}"},
        {"fewer, below 96", "2\n1\n0\n7\n-1\n", "7", "-1", "-1", "{7, clear, clear, clear, clear}"},
        {"more", "300\n1\n0\n7\n99\n0\n9\n250\n0\n6\n-1\n", "7", "-1", "9", "{7, clear, clear, clear, 9}"},
        {"none", "0\n-1\n", "-1", "-1", "-1", "{clear, clear, clear, clear}"},
    };
    for (const row &r : rows) {
        Var w = loaded("13\nc 0\n" + cls + "\n60\n" + r.record + ".\n");
        EXPECT_EQ(get(w, "p1"), r.p1) << r.id;
        EXPECT_EQ(get(w, "p97"), r.p97) << r.id;
        EXPECT_EQ(get(w, "p99"), r.p99) << r.id;
        EXPECT_EQ(slots(w), r.slots) << r.id;
        waifs.push_back(w);
    }
}

// -w: files written where waifs had another type code. Values of that code read as waifs,
// whatever the code means otherwise; waifs are written with their own code again.
TEST_F(Waifs, ValuesOfTheConversionCodeReadAsWaifs) {
    Objid c = class_of_many(1);
    std::string head = "c 0\n" + std::to_string(c) + "\n60\n1\n0\n2\nseven\n-1\n.\n";
    struct conversion_code {
        int32_t saved = waif_conversion_type;
        ~conversion_code() { waif_conversion_type = saved; }
    } restore;
    for (int32_t code : {0, 5, 10, 11, 20}) {
        waif_conversion_type = code;
        std::string text = "4\n3\n" + std::to_string(code) + "\n" + head + "13\nr 0\n.\n" + std::to_string(code) + "\nr 0\n.\n";
        Var back = loaded(text);
        ASSERT_EQ(back.type, TYPE_LIST) << code;
        for (int i = 1; i <= 3; i++) EXPECT_EQ(back.v.list[i].type, TYPE_WAIF) << code << " " << i;
        Var w = back.v.list[1];
        EXPECT_EQ(get(w, "p0"), "\"seven\"") << code;
        EXPECT_EQ(refcount_of(w.v.waif), 3u) << code;
        EXPECT_EQ(dumped(back), "4\n3\n13\n" + head + "13\nr 0\n.\n13\nr 0\n.\n") << code;
        free_var(back);
        sweep_all();
    }
    waif_conversion_type = 13;
    Var map = loaded("10\n1\n0\n5\n1\n6\n");
    EXPECT_EQ(map.type, TYPE_MAP) << "without -w the code means its own type";
    free_var(map);
}

TEST_F(Waifs, DamagedRecordsFailTheLoadWithALine) {
    Objid c = class_of_many(3);
    std::string cls = std::to_string(c);
    auto record = [&](int index, const std::string &body) {
        return "13\nc " + std::to_string(index) + "\n" + cls + "\n60\n" + body;
    };
    struct row {
        const char *id;
        std::string text;
        const char *logged;
    } rows[] = {
        {"a reference first", "13\nr 0\n.\n", "waif ref to unsaved waif"},
        {"a reference past those read", "4\n2\n" + record(0, "0\n-1\n.\n") + "13\nr 1\n.\n", "waif ref to unsaved waif"},
        {"an index not next", record(1, "0\n-1\n.\n"), "WAIF index mismatch"},
        {"an index again", "4\n2\n" + record(0, "0\n-1\n.\n") + record(0, "0\n-1\n.\n"), "WAIF index mismatch"},
        {"a property past the count", record(0, "3\n3\n0\n1\n-1\n.\n"), "Bad waif property index 3"},
        {"properties out of order", record(0, "3\n2\n0\n1\n1\n0\n1\n-1\n.\n"), "Bad waif property index 1"},
        {"a property twice", record(0, "3\n1\n0\n1\n1\n0\n1\n-1\n.\n"), "Bad waif property index 1"},
        {"a negative count", record(0, "-2\n-1\n.\n"), "Bad waif property count -2"},
        {"an unknown kind", "13\nx 0\n.\n", "Bad waif record \"x 0\""},
        {"no index", "13\nc\n", "Bad waif record \"c\""},
        {"no end line", record(0, "3\n-1\nmore\n"), "Bad end of waif record 0"},
        {"cut short", record(0, "3\n1\n"), "Unexpected end of file"},
    };
    for (const row &r : rows) {
        Var v = zero;
        std::string log = log_of([&] {
            Memory_Input in(r.text);
            waif_before_loading();
            v = dbio_read_var();
            EXPECT_TRUE(dbio_input_failed()) << r.id;
            waif_after_loading();
        });
        EXPECT_NE(log.find(r.logged), std::string::npos) << r.id << ": " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << r.id << ": one line explains: " << log;
        free_var(v);
        sweep_all();
        EXPECT_EQ(live_waif_count(), 0) << r.id << ": the waifs read are freed with the value";
    }
}

} // namespace
