// Properties: the built-in properties, clear values and their resolution through several
// parents, adding, deleting and renaming definitions with the slots of every descendant,
// chown ownership, the growth of the definition array, and the invariant checker's share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/property_world.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

using Properties = World;

// ---- built-in properties --------------------------------------------------------------------

TEST_F(Properties, BuiltInNamesComeFirstInAnyCase) {
    // The fixture numbers objects from #0 in order of creation, so the box is #0 and the room #1.
    // The expected literals "#7", "#1" and "{#0}" below rest on this order and on the owner 7
    // passed here.
    Objid box = make(nothing, 7);
    Objid room = make();
    dbpriv_set_object_name(dbpriv_find_object(box), str_dup("box"));
    // This flag is why the "F" row expects 1 while the other flag rows, never set, expect 0.
    db_set_object_flag(box, OBJFLAG_FERTILE);
    db_change_location(box, room, 0);
    struct row {
        const char *name;
        int number;
        const char *value;
    } rows[] = {
        {"NAME", BP_NAME, "\"box\""},   {"Owner", BP_OWNER, "#7"},     {"programmer", BP_PROGRAMMER, "0"},
        {"wizard", BP_WIZARD, "0"},     {"R", BP_R, "0"},             {"w", BP_W, "0"},
        {"F", BP_F, "1"},               {"a", BP_A, "0"},             {"Location", BP_LOCATION, "#1"},
        {"contents", BP_CONTENTS, "{}"},
    };
    // Each name is tried in four ways: it cannot be defined by a user, its lookup gives the
    // built-in's number with no definer, the handle points at the object itself, and reading by
    // name and reading through the handle agree.
    for (const row &r : rows) {
        EXPECT_FALSE(add(O(box), r.name, 1)) << r.name << " cannot be defined";
        db_prop_handle h = db_find_property(O(box), r.name, nullptr);
        EXPECT_EQ(db_is_property_built_in(h), r.number) << r.name;
        EXPECT_EQ(h.definer, nullptr) << r.name;
        EXPECT_EQ(h.ptr, dbpriv_find_object(box)) << r.name;
        EXPECT_EQ(value(O(box), r.name), r.value) << r.name;
        EXPECT_EQ(lit(db_property_value(h)), r.value) << r.name;
    }
    // Only the source entry is compared, by searching the printed map for it. The box was nowhere
    // before its single move, hence #-1.
    EXPECT_NE(value(O(box), "last_move").find("\"source\" -> #-1"), std::string::npos);
    EXPECT_EQ(value(O(room), "contents"), "{#0}");
    db_change_location(box, NOTHING, 0);
}

TEST_F(Properties, BuiltInsOfAnAnonymousObject) {
    Objid parent = make();
    // An anonymous object has no place in the location and contents hierarchy, yet both names must
    // still read as ordinary empty values instead of failing. The owner is not passed here, so #90
    // comes from the fixture's helpers.
    Var a = make_anon(O(parent));
    EXPECT_EQ(value(a, "location"), "#-1");
    EXPECT_EQ(value(a, "contents"), "{}");
    EXPECT_EQ(value(a, "owner"), "#90");
}

TEST_F(Properties, StoringIntoBuiltIns) {
    // Flags take any value and store its truth: the non-empty string "yes" turns the programmer
    // flag on. The read flag is first set to 1, so the later empty list has to clear it and the
    // last check cannot pass on the initial state.
    Objid o = make();
    set(O(o), "name", str_dup_var("lamp"));
    set(O(o), "owner", O(3));
    set(O(o), "programmer", str_dup_var("yes"));
    set(O(o), "r", int_var(1));
    set(O(o), "r", list_of({}));
    EXPECT_EQ(value(O(o), "name"), "\"lamp\"");
    EXPECT_EQ(db_object_owner(o), 3);
    EXPECT_TRUE(is_programmer(o));
    EXPECT_FALSE(db_object_has_flag2(O(o), OBJFLAG_READ)) << "an empty list is false";
}

// This suite has its own name because googletest does not let TEST and TEST_F share one. Without
// the fixture, the object must be created and destroyed by hand.
TEST(PropertiesDeath, InternalMisuseStopsTheServer) {
    Objid o = db_create_object(0);
    db_change_parents(O(o), nothing, none);
    // Every check looks up a fresh handle. EXPECT_DEATH runs its statement in a child process, so
    // the abort there leaves this process and its object intact for the next check.
    auto built_in = [o](const char *name) { return db_find_property(O(o), name, nullptr); };
    EXPECT_DEATH(db_set_property_value(built_in("name"), int_var(1)), "Inappropriate value in DB_SET_PROPERTY_VALUE!");
    EXPECT_DEATH(db_set_property_value(built_in("owner"), str_dup_var("#1")), "Inappropriate value in DB_SET_PROPERTY_VALUE!");
    // Location, contents and last_move are refused even with a value of the right type, whereas
    // name and owner are refused above only because the type is wrong.
    EXPECT_DEATH(db_set_property_value(built_in("location"), O(0)), "Inappropriate value in DB_SET_PROPERTY_VALUE!");
    EXPECT_DEATH(db_set_property_value(built_in("contents"), new_list(0)), "Inappropriate value in DB_SET_PROPERTY_VALUE!");
    EXPECT_DEATH(db_set_property_value(built_in("last_move"), new_map()), "Inappropriate value in DB_SET_PROPERTY_VALUE!");
    // A handle built by hand is used because a lookup by name would not yield a number outside the
    // known built-ins.
    db_prop_handle unknown{12, nullptr, dbpriv_find_object(o)};
    EXPECT_DEATH(db_set_property_value(unknown, zero), "Unknown built-in property in DB_SET_PROPERTY_VALUE!");
    EXPECT_DEATH(db_property_owner(built_in("name")), "Built-in property in DB_PROPERTY_OWNER!");
    EXPECT_DEATH(db_set_property_owner(built_in("name"), 1), "Built-in property in DB_SET_PROPERTY_OWNER!");
    EXPECT_DEATH(db_property_flags(built_in("r")), "Built-in property in DB_PROPERTY_FLAGS!");
    EXPECT_DEATH(db_set_property_flags(built_in("r"), 1), "Built-in property in DB_SET_PROPERTY_FLAGS!");
    // The permission check dies with the message of the flags accessor: a built-in has no slot,
    // and so no flags or owner to test.
    EXPECT_DEATH(db_property_allows(built_in("r"), o, PROPFLAG_READ), "Built-in property in DB_PROPERTY_FLAGS!");
    db_destroy_object(o);
    // Gives back the number used here, so that the manual object does not shift the numbering that
    // later tests write into their expected values.
    db_reset_last_used_objid();
}

// ---- inheritance and clear values -----------------------------------------------------------

TEST_F(Properties, AnAddedPropertyIsInheritedUntilSet) {
    Objid parent = make();
    Objid child = make(O(parent));
    Objid grandchild = make(O(child));
    // The descendants already exist when the property is added, so the add itself has to give each
    // of them a slot. Those slots start clear, and only the definer's holds the 5.
    ASSERT_TRUE(add(O(parent), "x", 5));
    for (Objid o : {parent, child, grandchild}) EXPECT_EQ(value(O(o), "X"), "5") << o;
    EXPECT_TRUE(is_clear(O(child), "x"));
    EXPECT_FALSE(is_clear(O(parent), "x"));
    set(O(child), "x", int_var(7));
    // The grandchild's slot is still clear, so the search goes up one step, meets the child's 7
    // and stops before reaching the parent's 5.
    EXPECT_EQ(value(O(grandchild), "x"), "7");
    EXPECT_EQ(value(O(parent), "x"), "5");
    db_prop_handle h = prop(O(grandchild), "x");
    // The definer is the object that holds the definition, not the one that supplies the value:
    // here the value comes from the child, but the definer is still the parent.
    EXPECT_EQ(h.definer, dbpriv_find_object(parent));
    EXPECT_TRUE(db_is_property_defined_on(h, O(parent)));
    EXPECT_FALSE(db_is_property_defined_on(h, O(grandchild)));
    set(O(child), "x", clear);
    EXPECT_EQ(value(O(grandchild), "x"), "5") << "the child inherits again";
}

// The first parent whose ancestry holds the definer gives the value, whatever its own parents.
TEST_F(Properties, ClearValuesResolveThroughSeveralParents) {
    // The definer is #0 and the base of every row below. The values 1, 5 and 9 differ, so each
    // result tells which ancestor supplied it.
    Objid d = make();
    ASSERT_TRUE(add(O(d), "x", 1));
    Objid via = make(O(d));       // #1: sets x to 5
    Objid stranger = make();      // #2: no x
    Objid other = make(O(d));     // #3: sets x to 9
    set(O(via), "x", int_var(5));
    set(O(other), "x", int_var(9));
    // In the third row, for example, the stranger is skipped because its ancestry lacks the
    // definer, the next parent then supplies 9, and the 5 behind it is never considered. The
    // fourth row reaches the definer directly and gets its own 1.
    struct row {
        const char *id;
        Var parents;
        const char *expected;
    } rows[] = {
        {"first parent without the definer", list_of({O(stranger), O(via)}), "5"},
        {"first parent holds it", list_of({O(via), O(other)}), "5"},
        {"a later parent's path", list_of({O(stranger), O(other), O(via)}), "9"},
        {"the definer itself after a stranger", list_of({O(stranger), O(d)}), "1"},
        {"single parent", O(other), "9"},
    };
    for (const row &r : rows) {
        Objid o = make(r.parents);
        EXPECT_EQ(value(O(o), "x"), r.expected) << r.id;
        // Each further level puts the stranger first again, so the choice of parent must be
        // repeated at every step of the walk, and not just at the object asked.
        Objid below = make(list_of({O(stranger), O(o)}));
        EXPECT_EQ(value(O(below), "x"), r.expected) << r.id << ", one level down";
        Var a = make_anon(list_of({O(stranger), O(below)}));
        EXPECT_EQ(value(a, "x"), r.expected) << r.id << ", an anonymous object two levels down";
    }
    set(O(via), "x", clear);
    // With that slot clear too, the walk passes through it and ends at the definer, whose own slot
    // always holds a value.
    EXPECT_EQ(value(O(make(list_of({O(stranger), O(via)}))), "x"), "1");
}

// Single parents, as OBJ and as one-element lists, each step of the walk one level up.
TEST_F(Properties, ClearValuesResolveUpAChain) {
    Objid top = make();
    ASSERT_TRUE(add(O(top), "x", 3));
    ASSERT_TRUE(add(O(top), "y", 4));
    std::vector<Objid> chain{top};
    // Odd steps pass the parent as an object, even steps as a one-element list. The chain ends
    // with 301 objects, the top at index 0 and the last at index 300, so the first lookup crosses
    // 300 clear slots.
    for (int i = 0; i < 300; i++) chain.push_back(make(i % 2 ? O(chain.back()) : list_of({O(chain.back())})));
    EXPECT_EQ(value(O(chain.back()), "x"), "3");
    set(O(chain[100]), "y", int_var(40));
    set(O(chain[200]), "x", int_var(30));
    // From index 300 the walk for x stops at 200 with 30, and the walk for y passes 200 and stops
    // at 100 with 40. Index 150 lies above the object holding 30, so its x still comes from the
    // top.
    EXPECT_EQ(value(O(chain.back()), "x"), "30");
    EXPECT_EQ(value(O(chain.back()), "y"), "40");
    EXPECT_EQ(value(O(chain[150]), "x"), "3");
}

TEST_F(Properties, AddRefusals) {
    Objid g = make();
    Objid p = make(O(g));
    Objid c = make(O(p));
    ASSERT_TRUE(add(O(g), "old", 1));
    ASSERT_TRUE(add(O(c), "low", 2));
    ASSERT_TRUE(add(O(p), "mine", 3));
    // A refused add must leave no trace, such as a slot already inserted in a descendant, so the
    // whole state is compared after all the refusals.
    std::string before = snapshot();
    struct row {
        const char *name;
        const char *why;
    } rows[] = {
        {"MINE", "its own"}, {"Old", "an ancestor's"}, {"low", "a descendant's"}, {"Contents", "a built-in"},
    };
    for (const row &r : rows) EXPECT_FALSE(add(O(p), r.name, 9)) << r.why;
    EXPECT_EQ(snapshot(), before);
    // The same object accepts an unused name, which shows that the refusals above came from the
    // names.
    EXPECT_TRUE(add(O(p), "new", 4));
}

TEST_F(Properties, ChownSlotsBelongToEachObjectsOwner) {
    Objid parent = make(nothing, 11);
    Objid child = make(O(parent), 12);
    Objid grandchild = make(O(child), 13);
    // Owner 50 is passed for both properties, but the chown flag overrides it on every object, the
    // definer included: "c" belongs to 11, 12 and 13, while "plain" belongs to 50 everywhere.
    ASSERT_TRUE(add(O(parent), "c", 1, 50, PROPFLAG_CHOWN | PROPFLAG_READ));
    ASSERT_TRUE(add(O(parent), "plain", 1, 50, PROPFLAG_WRITE));
    struct row {
        Objid o;
        Objid chown_owner;
    } rows[] = {{parent, 11}, {child, 12}, {grandchild, 13}};
    for (const row &r : rows) {
        EXPECT_EQ(db_property_owner(prop(O(r.o), "c")), r.chown_owner) << r.o;
        EXPECT_EQ(db_property_flags(prop(O(r.o), "c")), unsigned(PROPFLAG_CHOWN | PROPFLAG_READ)) << r.o;
        EXPECT_EQ(db_property_owner(prop(O(r.o), "plain")), 50) << r.o;
        EXPECT_EQ(db_property_flags(prop(O(r.o), "plain")), unsigned(PROPFLAG_WRITE)) << r.o;
    }
}

TEST_F(Properties, SlotOwnerFlagsAndPermissions) {
    Objid o = make();
    ASSERT_TRUE(add(O(o), "x", 1, 40, PROPFLAG_READ));
    db_prop_handle h = prop(O(o), "x");
    EXPECT_TRUE(db_property_allows(h, 41, PROPFLAG_READ));
    EXPECT_FALSE(db_property_allows(h, 41, PROPFLAG_WRITE));
    // The slot grants only reading, so this write is allowed by ownership alone.
    EXPECT_TRUE(db_property_allows(h, 40, PROPFLAG_WRITE)) << "its owner";
    db_set_property_owner(h, 41);
    db_set_property_flags(h, PROPFLAG_WRITE);
    // Owner and flags are now both swapped: 41 may read as owner without the read flag, and 40 has
    // lost ownership and finds no read flag to fall back on. The handle taken before the changes
    // sees them at once.
    EXPECT_TRUE(db_property_allows(h, 41, PROPFLAG_READ));
    EXPECT_FALSE(db_property_allows(h, 40, PROPFLAG_READ));
    EXPECT_EQ(db_property_flags(prop(O(o), "x")), unsigned(PROPFLAG_WRITE));
    Objid wizard = make();
    db_set_object_flag(wizard, OBJFLAG_WIZARD);
    // The wizard neither owns the slot nor finds the read flag on it, so only its own flag can
    // explain the permission.
    EXPECT_TRUE(db_property_allows(h, wizard, PROPFLAG_READ));
}

// ---- deleting and renaming --------------------------------------------------------------------

TEST_F(Properties, DeletingRemovesTheSlotsOfEveryDescendant) {
    Objid g = make();
    Objid p = make(O(g));
    Objid other = make();
    // The child has two parents, so its slots come from four objects: itself, both parents and the
    // grandparent. Removing one from the middle must close the gap without disturbing the others.
    Objid c = make(list_of({O(p), O(other)}));
    ASSERT_TRUE(add(O(g), "before", 1));
    // The property deleted later is the middle one of three. If the child's slots moved wrongly,
    // the distinct values 21, 23, 11 and 33 would appear under the wrong names.
    for (const char *n : {"a1", "a2", "a3"}) ASSERT_TRUE(add(O(p), n, 2));
    ASSERT_TRUE(add(O(other), "after", 3));
    ASSERT_TRUE(add(O(c), "own", 4));
    set(O(c), "a1", int_var(21));
    set(O(c), "a3", int_var(23));
    set(O(c), "before", int_var(11));
    set(O(c), "after", int_var(33));
    EXPECT_FALSE(db_delete_propdef(O(c), "a2")) << "only the definer deletes";
    ASSERT_TRUE(db_delete_propdef(O(p), "A2"));
    EXPECT_EQ(value(O(c), "a2"), "none");
    EXPECT_EQ(value(O(p), "a2"), "none");
    const char *expected[][2] = {{"own", "4"}, {"a1", "21"}, {"a3", "23"}, {"before", "11"}, {"after", "33"}};
    for (auto &e : expected) EXPECT_EQ(value(O(c), e[0]), e[1]) << e[0];
    EXPECT_EQ(db_count_propdefs(O(p)), 2);
    EXPECT_FALSE(db_delete_propdef(O(p), "a2"));
}

TEST_F(Properties, Renaming) {
    Objid g = make();
    Objid p = make(O(g));
    Objid c = make(O(p));
    ASSERT_TRUE(add(O(g), "up", 1));
    ASSERT_TRUE(add(O(p), "x", 2));
    ASSERT_TRUE(add(O(p), "sibling", 3));
    ASSERT_TRUE(add(O(c), "down", 4));
    set(O(c), "x", int_var(7));
    std::string before = snapshot();
    // One name for each place a clash can come from: an ancestor, a descendant, the object's own
    // definitions and the built-ins. Two of them also differ in case from the existing name.
    for (const char *taken : {"UP", "Down", "sibling", "owner"})
        EXPECT_FALSE(db_rename_propdef(O(p), "x", taken)) << taken;
    EXPECT_FALSE(db_rename_propdef(O(c), "x", "y")) << "only the definer renames";
    EXPECT_FALSE(db_rename_propdef(O(p), "nothing", "y"));
    EXPECT_EQ(snapshot(), before);

    EXPECT_TRUE(db_rename_propdef(O(p), "x", "X")) << "a change of case alone, though a lookup of X finds x";
    // The definition is called "X" by now, and the lookup of "x" finds it because case is ignored.
    ASSERT_TRUE(db_rename_propdef(O(p), "x", "renamed"));
    EXPECT_EQ(value(O(c), "renamed"), "7") << "slots do not move";
    EXPECT_EQ(value(O(c), "x"), "none");
    std::string names;
    // The callback has no captures, so it converts to a plain function pointer and gets its string
    // through the data argument. Returning 0 keeps the walk going; the result shows that a renamed
    // definition keeps its position.
    db_for_all_propdefs(O(p), [](void *data, const char *name) {
        *static_cast<std::string *>(data) += std::string(name) + " ";
        return 0;
    }, &names);
    EXPECT_EQ(names, "renamed sibling ");
    // The child could not define this name while its parent held it, since a name may occur only
    // once along a line of ancestry.
    EXPECT_TRUE(add(O(c), "X", 5)) << "the old name is free again";
}

// ---- the definition array -----------------------------------------------------------------

TEST_F(Properties, TheDefinitionArrayDoublesFromEightAndHalvesAtThreeEighths) {
    // Property number i is named "p" followed by i and has the value i, so a definition and its
    // slot can be checked against each other after every resize.
    Objid o = make();
    Objid child = make(O(o));
    auto name = [](int i) { return "p" + std::to_string(i); };
    struct step {
        int count; // definitions after the step
        int max;
    } growth[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}};
    int count = 0;
    for (const step &s : growth) {
        for (; count < s.count; count++) ASSERT_TRUE(add(O(o), name(count).c_str(), count));
        EXPECT_EQ(dbpriv_find_object(o)->propdefs.max, s.max) << s.count << " definitions";
    }
    // Deleting the last: halved when 3 * max / 8 >= the count before the deletion.
    struct step shrink[] = {{24, 64}, {23, 32}, {12, 32}, {11, 16}, {6, 16}, {5, 8}, {0, 8}};
    // At capacity 64 the threshold is 24: deleting from 25 to 24 keeps 64, and from 24 to 23
    // halves it to 32. The next thresholds are 12 and 6. At capacity 8 it would be 3, but the
    // array never goes below 8, as the last step shows.
    for (const step &s : shrink) {
        while (count > s.count) ASSERT_TRUE(db_delete_propdef(O(o), name(--count).c_str()));
        EXPECT_EQ(dbpriv_find_object(o)->propdefs.max, s.max) << s.count << " definitions";
        EXPECT_EQ(db_count_propdefs(O(o)), s.count);
        // With no definitions left there is no last name to look up. Otherwise the child's last
        // remaining slot must still match its definition after the shrink.
        if (s.count > 0) {
            EXPECT_EQ(value(O(child), name(s.count - 1).c_str()), std::to_string(s.count - 1));
        }
    }
}

TEST_F(Properties, DeletingTheSixthOfSixAtCapacitySixteenHalves) {
    Objid o = make();
    // The ninth add grows the array from 8 to 16. The three deletions start from counts 9, 8 and
    // 7, all above the threshold of 6, so six definitions remain at capacity 16.
    for (int i = 0; i < 9; i++) ASSERT_TRUE(add(O(o), ("p" + std::to_string(i)).c_str(), i));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(db_delete_propdef(O(o), ("p" + std::to_string(i)).c_str()));
    ASSERT_EQ(dbpriv_find_object(o)->propdefs.max, 16);
    // The count before this deletion is 6, exactly the threshold, so the array is halved in the
    // same call that moves p7 and p8 down. Both must survive the copy into the smaller array.
    ASSERT_TRUE(db_delete_propdef(O(o), "p6")) << "not the last one: the later ones move down";
    EXPECT_EQ(dbpriv_find_object(o)->propdefs.max, 8);
    std::string names;
    db_for_all_propdefs(O(o), [](void *data, const char *name) {
        *static_cast<std::string *>(data) += std::string(name) + " ";
        return 0;
    }, &names);
    EXPECT_EQ(names, "p3 p4 p5 p7 p8 ");
    EXPECT_EQ(value(O(o), "p7"), "7");
}

// ---- walks over definitions and slots --------------------------------------------------------

TEST_F(Properties, ForAllPropdefsAndPropvalsStopAtTheFirstAnswer) {
    Objid p = make();
    Objid o = make(O(p));
    ASSERT_TRUE(add(O(p), "inherited", 1));
    ASSERT_TRUE(add(O(o), "first", 2));
    ASSERT_TRUE(add(O(o), "second", 3));
    int calls = 0;
    // Answers 1 on its first call and 0 afterwards. The object has two definitions of its own, so
    // a walk that ignored the answer would leave the counter at 2 and return something else.
    auto count = [](void *data, const char *) { return ++*static_cast<int *>(data) == 1 ? 1 : 0; };
    EXPECT_EQ(db_for_all_propdefs(O(o), count, &calls), 1);
    EXPECT_EQ(calls, 1);
    std::string seen;
    // The walk hands over the raw slots: the inherited one arrives as clear and is not resolved to
    // the parent's 1.
    EXPECT_EQ(db_for_all_propvals(O(o), [](void *data, Var v) {
        *static_cast<std::string *>(data) += slot_text(v) + " ";
        return 0;
    }, &seen), 0);
    EXPECT_EQ(seen, "2 3 clear ") << "own slots first, then the parent's block";
}

TEST_F(Properties, LoaderDefinitionsShareTheName) {
    const char *name = str_dup("Colour");
    Propdef d = dbpriv_new_propdef(name);
    EXPECT_EQ(d.name, name);
    // One reference belongs to this test and one to the definition, which is why both are freed at
    // the end.
    EXPECT_EQ(refcount_of(name), 2u);
    EXPECT_EQ(d.hash, static_cast<int32_t>(str_hash("colour"))) << "the hash ignores case";
    free_str(d.name);
    free_str(name);
}

// ---- anonymous objects ----------------------------------------------------------------------

TEST_F(Properties, AnAddOnAParentInvalidatesEarlierAnonymousChildren) {
    Objid parent = make();
    Objid unrelated = make();
    Var a = make_anon(O(parent));
    Var b = make_anon(O(unrelated));
    // Defining a property on the anonymous object itself changes its own layout and leaves it
    // valid. The later add on its parent is what invalidates it, while the one with an unrelated
    // parent is untouched.
    ASSERT_TRUE(add(a, "own", 1)) << "an anonymous object takes definitions of its own";
    EXPECT_EQ(value(a, "own"), "1");
    EXPECT_TRUE(is_valid(a));
    ASSERT_TRUE(add(O(parent), "x", 1));
    EXPECT_FALSE(is_valid(a));
    EXPECT_TRUE(is_valid(b));
    EXPECT_EQ(dbpriv_check_property_slots(b), "");
}

// ---- the invariant checker ------------------------------------------------------------------

TEST_F(Properties, CheckerNamesBrokenSlots) {
    Objid p = make();
    Objid c = make(O(p));
    ASSERT_TRUE(add(O(p), "x", 1));
    Object *child = dbpriv_find_object(c);
    // Each fault is planted directly in the object and undone before the next, so that every
    // message comes from a single fault and the world is consistent again when the test ends.
    child->propval_count = 0;
    EXPECT_NE(db_check_invariants().find("#1 has 0 property slots for 1 properties"), std::string::npos);
    child->propval_count = 1;
    Object *parent = dbpriv_find_object(p);
    // A definer's own slot may not be clear, because the walk for a value ends there and would
    // find nothing.
    parent->propvals[0].value = clear;
    EXPECT_NE(db_check_invariants().find("#0: its own property \"x\" is clear"), std::string::npos);
    parent->propvals[0].value = int_var(1);
    parent->propdefs.l[0].hash++;
    EXPECT_NE(db_check_invariants().find("#0: the hash of \"x\" is wrong"), std::string::npos);
    parent->propdefs.l[0].hash--;
}

// ---- fault: searches on a lattice -------------------------------------------------------------

// Two objects per level, each with both objects of the level above as parents: 2^40 paths
// from the bottom to the root. A search that follows every path never ends.
class PropertyLattice : public World {
  protected:
    static constexpr int LEVELS = 40;
    Objid root = 0, bottom = 0;
    void SetUp() override {
        root = make();
        Objid a = root, b = root;
        for (int level = 0; level < LEVELS; level++) {
            // On the first level both variables are the root, which must not be listed twice as a
            // parent, so it is passed as a single object.
            Var parents = a == b ? O(a) : list_of({O(a), O(b)});
            // Both objects get the same parents value, so the first call is given a reference of
            // its own and the second uses up the original.
            Objid na = make(var_ref(parents)), nb = make(parents);
            a = na;
            b = nb;
        }
        // The paths double with each level: one from either object of the first level, two from
        // the second, 2^39 from the fortieth, and so 2^40 from here through both parents. The
        // whole lattice has only 82 objects.
        bottom = make(list_of({O(a), O(b)}));
    }
};

TEST_F(PropertyLattice, DefinitionSearchesAnswerAtOnce) {
    // Each call starts a different search: this add looks through the ancestors, the add on the
    // root looks through the descendants, and reading "top" from the bottom resolves clear slots
    // all the way up.
    ASSERT_TRUE(add(O(bottom), "deep", 1));
    EXPECT_FALSE(add(O(root), "deep", 2)) << "a descendant defines it";
    ASSERT_TRUE(add(O(root), "top", 3));
    EXPECT_EQ(value(O(bottom), "top"), "3");
    EXPECT_FALSE(db_rename_propdef(O(root), "top", "deep"));
    Objid o = make();
    ASSERT_TRUE(add(O(o), "top", 4));
    // The object defines "top" itself and would also inherit it from the root, so the change of
    // parents is refused. Once its own definition is deleted the same change succeeds, and the
    // root's 3 is inherited.
    EXPECT_EQ(dbpriv_chparent_refusal(O(o), O(bottom), none), CHPARENT_PROPERTY_CONFLICT)
        << "the new ancestry is collected once per object";
    EXPECT_TRUE(db_delete_propdef(O(o), "top"));
    EXPECT_TRUE(db_change_parents(O(o), O(bottom), none));
    EXPECT_EQ(value(O(o), "top"), "3");
}

} // namespace
