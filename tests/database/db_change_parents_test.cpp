// Changing parents: the refusals in their order, each leaving everything as it was; the
// children lists and the stored parents; values kept through shared ancestors, new blocks
// with the perms and chown owners of the parents, diamonds below the object, anonymous
// children carried along or left invalid, and the ancestor cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/property_world.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/utils.h"
#include "support/values.h"
#include "support/log_capture.h"

namespace {

using ChangeParents = World;

// The list still belongs to the object, so lit is handed a separate reference.
std::string children(Objid n) { return lit(var_ref(db_object_children2(O(n)))); }
std::string parents(Var obj) { return lit(var_ref(db_object_parents2(obj))); }

// ---- refusals -------------------------------------------------------------------------------

// o (#2, defining "x", with a child #3 defining "low" and an anonymous child) is offered new
// parents and children to carry that fail one or more checks; the first failing check in the
// order duplicates, carried children, property names is the answer, and nothing changes.
class Refusals : public World {
  protected:
    // The numbers noted in SetUp follow from the order of the make calls; moving one of them
    // renumbers those after it.
    Objid g = 0, p = 0, o = 0, c = 0, clash = 0, low_clash = 0, twin = 0;
    // kid is a current child of o, stale a child of o whose layout has fallen behind, and
    // stranger_kid a child of p, which o may therefore not carry.
    Var kid{}, stale{}, stranger_kid{};
    void SetUp() override {
        g = make();           // #0: defines "shared"
        p = make(O(g));       // #1
        o = make(O(p));       // #2: defines "x"
        c = make(O(o));       // #3: defines "low"
        clash = make();       // #4: defines "x"
        low_clash = make();   // #5: defines "low"
        twin = make(O(g));    // #6: defines "t"
        ASSERT_TRUE(add(O(g), "shared", 1));
        ASSERT_TRUE(add(O(o), "x", 2));
        ASSERT_TRUE(add(O(c), "low", 3));
        // Upper case on purpose: "X" must clash with o's "x", which shows that property names are
        // compared without regard to case. "LOW" does the same for c's "low".
        ASSERT_TRUE(add(O(clash), "X", 4));
        ASSERT_TRUE(add(O(low_clash), "LOW", 5));
        ASSERT_TRUE(add(O(twin), "t", 6));
        // Made before o gains "newer", so that the addition leaves it behind. kid is made after
        // the addition and keeps a current layout.
        stale = make_anon(O(o));
        ASSERT_TRUE(add(O(c), "later", 7)); // c's layout does not change o's
        ASSERT_TRUE(add(O(o), "newer", 8)); // o's layout changes: stale is no longer valid
        kid = make_anon(O(o));
        stranger_kid = make_anon(O(p));
        EXPECT_FALSE(is_valid(stale)); // marks it, so that checking it later changes nothing
    }
};

TEST_F(Refusals, InOrderAndWithoutAChange) {
    // A property defined on the anonymous child itself, so that a new parent can clash with a
    // carried child while o and its permanent descendants have no such name.
    ASSERT_TRUE(add(kid, "kids_own", 9));
    Objid kid_clash = make();
    ASSERT_TRUE(add(O(kid_clash), "KIDS_OWN", 10));
    Objid carrier = make(O(twin)); // brings "t" from twin and "T2" of its own
    ASSERT_TRUE(add(O(carrier), "T2", 11));
    Objid second = make();
    ASSERT_TRUE(add(O(second), "t2", 12));
    Objid shared_again = make();
    ASSERT_TRUE(add(O(shared_again), "Shared", 13));
    // Each row owns its parents and kids, which the loop frees once both calls have seen them. A
    // row that breaks two rules expects the answer of the earlier check: {clash, clash} with a
    // stale child is refused for the duplicate parents, not for the child.
    struct row {
        const char *id;
        Var parents;
        Var kids;
        chparent_refusal expected;
    } rows[] = {
        {"duplicate parents before everything", list_of({O(clash), O(clash)}), list_of({var_ref(stale)}),
         CHPARENT_BAD_PARENTS},
        {"a parent that is not an object", list_of({O(g), int_var(1)}), none, CHPARENT_BAD_PARENTS},
        {"parents that are neither a list nor an object", str_dup_var("#1"), none, CHPARENT_BAD_PARENTS},
        {"a duplicate kid before a conflict", O(clash), list_of({var_ref(kid), var_ref(kid)}), CHPARENT_BAD_ANON_KIDS},
        {"a kid of another object", O(clash), list_of({var_ref(stranger_kid)}), CHPARENT_BAD_ANON_KIDS},
        {"a kid whose layout is stale", O(clash), list_of({var_ref(kid), var_ref(stale)}), CHPARENT_BAD_ANON_KIDS},
        {"a kid that is no anonymous object", O(g), list_of({O(c)}), CHPARENT_BAD_ANON_KIDS},
        {"a hidden anonymous object", O(g), list_of({anon_var(nullptr)}), CHPARENT_BAD_ANON_KIDS},
        {"a name defined on the object", O(clash), none, CHPARENT_PROPERTY_CONFLICT},
        {"a name defined below it", O(low_clash), list_of({var_ref(kid)}), CHPARENT_PROPERTY_CONFLICT},
        {"a name of a carried kid", O(kid_clash), list_of({var_ref(kid)}), CHPARENT_PROPERTY_CONFLICT},
        {"one name on two new ancestors", list_of({O(carrier), O(second)}), none, CHPARENT_PROPERTY_CONFLICT},
        {"an ancestor's name on another new parent", list_of({O(p), O(shared_again)}), nothing,
         CHPARENT_PROPERTY_CONFLICT},
    };
    // Taken after the last object and property of the setup, so that a later difference can come
    // only from the calls under test.
    std::string before = snapshot();
    for (const row &r : rows) {
        // The first call gives the reason and the second must refuse as well. The snapshot is
        // compared after both, so neither the question nor the attempt may leave a trace.
        EXPECT_EQ(dbpriv_chparent_refusal(O(o), r.parents, r.kids), r.expected) << r.id;
        EXPECT_EQ(db_change_parents(O(o), r.parents, r.kids), 0) << r.id;
        EXPECT_EQ(snapshot(), before) << r.id;
        free_var(r.parents);
        free_var(r.kids);
    }
    // The counterpart of the refused rows. carrier reaches "shared" through twin and g, and p
    // reaches it through g too, but it is one definition on one ancestor and so no conflict.
    Var fine = list_of({O(carrier), O(p)});
    EXPECT_EQ(dbpriv_chparent_refusal(O(o), fine, list_of({})), CHPARENT_OK) << "t and T2 come once each";
    free_var(fine);
}

// Both the old parent p and the new parent sibling descend from g, so "shared" is the same
// definition before and after. A check that compared bare names, without asking where they are
// defined, would refuse this change.
TEST_F(Refusals, NamesInheritedFromAKeptAncestorAreNoConflict) {
    Objid sibling = make(O(g)); // also inherits "shared" from g
    EXPECT_EQ(dbpriv_chparent_refusal(O(o), O(sibling), list_of({})), CHPARENT_OK);
    EXPECT_TRUE(db_change_parents(O(o), O(sibling), none));
    // c is two levels below sibling and must still find the value that g holds.
    EXPECT_EQ(value(O(c), "shared"), "1");
}

TEST_F(ChangeParents, DuplicateParentsAreRefused) {
    Objid a = make(), b = make(), o = make(O(a));
    // The repeated parent follows a different one, so the check has to look at the whole list and
    // not just at its first two entries.
    Var twice = list_of({O(a), O(b), O(b)});
    EXPECT_FALSE(db_change_parents(O(o), twice, none));
    free_var(twice);
    EXPECT_EQ(parents(O(o)), "#0");
    // b was named twice in the refused list and must not have gained a child from it.
    EXPECT_EQ(children(b), "{}");
}

// ---- links ----------------------------------------------------------------------------------

TEST_F(ChangeParents, ChildrenListsFollowAndTheListIsTheObjectsOwn) {
    Objid a = make(), b = make(), o = make(O(a));
    EXPECT_EQ(children(a), "{#2}");
    // Adds b in front of the parent o already has. a must keep listing o once, neither dropping it
    // nor gaining a second entry.
    Var both = list_of({O(b), O(a)});
    ASSERT_TRUE(db_change_parents(O(o), both, none));
    // A count of 1 means that the test's own handle is the only one left on the list, so freeing
    // it cannot disturb the stored parents.
    EXPECT_EQ(var_refcount(both), 1) << "the object keeps a copy";
    free_var(both);
    EXPECT_EQ(parents(O(o)), "{#1, #0}");
    EXPECT_EQ(children(a), "{#2}");
    EXPECT_EQ(children(b), "{#2}");
    // Drops a and keeps b, this time as a list. The stored form has to follow the form given: {#1}
    // here, but a bare #-1 after the next change.
    Var one = list_of({O(b)});
    ASSERT_TRUE(db_change_parents(O(o), one, none));
    free_var(one);
    EXPECT_EQ(parents(O(o)), "{#1}") << "a one-element list stays a list";
    EXPECT_EQ(children(a), "{}");
    ASSERT_TRUE(db_change_parents(O(o), nothing, none));
    EXPECT_EQ(children(b), "{}");
    EXPECT_EQ(parents(O(o)), "#-1");
}

TEST_F(ChangeParents, NoParentLeavesOnlyTheObjectsOwnProperties) {
    Objid p = make(), o = make(O(p));
    ASSERT_TRUE(add(O(p), "inherited", 1));
    ASSERT_TRUE(add(O(o), "own", 2));
    ASSERT_TRUE(db_change_parents(O(o), nothing, none));
    EXPECT_EQ(children(p), "{}");
    EXPECT_EQ(value(O(o), "inherited"), "none");
    EXPECT_EQ(value(O(o), "own"), "2");
    // One slot, for "own". The slot for "inherited" must be gone from the object, not merely
    // hidden from lookups.
    EXPECT_EQ(dbpriv_find_object(o)->propval_count, 1);
}

// ---- values through the change -----------------------------------------------------------

TEST_F(ChangeParents, SiblingsSharingAnAncestorKeepItsValues) {
    // p1 and p2 are both children of g, so moving o from one to the other keeps g among its
    // ancestors, and with it the slot for "x".
    Objid g = make(), p1 = make(O(g)), p2 = make(O(g)), o = make(O(p1)), c = make(O(o));
    ASSERT_TRUE(add(O(g), "x", 1));
    set(O(o), "x", int_var(7));
    // The slot of c is clear but has an owner of its own. Setting 33 tells a slot that was kept
    // from one that was made afresh from the parent.
    db_set_property_owner(prop(O(c), "x"), 33);
    ASSERT_TRUE(db_change_parents(O(o), O(p2), none));
    EXPECT_EQ(value(O(o), "x"), "7");
    EXPECT_EQ(value(O(c), "x"), "7");
    // c reads 7 through o, so the slot has to stay clear; a copy of the 7 would pass the value
    // check above but cut the inheritance.
    EXPECT_TRUE(is_clear(O(c), "x"));
    EXPECT_EQ(db_property_owner(prop(O(c), "x")), 33) << "owner and perms are kept with the value";
}

TEST_F(ChangeParents, ReparentingOntoAnExistingAncestor) {
    // The chain is g, p, o, c. Moving o directly below g takes p out, so the values set for g's
    // "x" survive while those for p's "y" go, including the 4 that o had stored itself.
    Objid g = make(), p = make(O(g)), o = make(O(p)), c = make(O(o));
    ASSERT_TRUE(add(O(g), "x", 1));
    ASSERT_TRUE(add(O(p), "y", 2));
    set(O(o), "x", int_var(3));
    set(O(o), "y", int_var(4));
    set(O(c), "x", int_var(5));
    ASSERT_TRUE(db_change_parents(O(o), O(g), none));
    EXPECT_EQ(value(O(o), "x"), "3");
    EXPECT_EQ(value(O(c), "x"), "5");
    EXPECT_EQ(value(O(o), "y"), "none");
    EXPECT_EQ(value(O(c), "y"), "none");
}

TEST_F(ChangeParents, NewPropertiesReadTheNewParentsValuesWithTheirPermsAndChownOwners) {
    // The owners 20, 21 and 22 all differ, so the owner found in a new slot tells which object it
    // came from.
    Objid p1 = make(), p2 = make(nothing, 20), o = make(O(p1), 21), c = make(O(o), 22);
    ASSERT_TRUE(add(O(p1), "y", 1));
    ASSERT_TRUE(add(O(p2), "z", 2, 60, PROPFLAG_CHOWN | PROPFLAG_WRITE));
    ASSERT_TRUE(add(O(p2), "plain", 3, 61, PROPFLAG_READ));
    // The definition was added with owner 61 and the slot is now owned by 62. The expected 62
    // shows that a new slot takes its owner from the parent's slot as it stands.
    db_set_property_owner(prop(O(p2), "plain"), 62);
    set(O(c), "y", int_var(9));
    ASSERT_TRUE(db_change_parents(O(o), O(p2), none));
    EXPECT_EQ(value(O(o), "y"), "none");
    EXPECT_EQ(value(O(c), "y"), "none");
    // With the chown flag a new slot belongs to the object that receives it, so "z" is owned by 21
    // on o and by 22 on c. Without the flag the parent's owner passes down unchanged, so "plain"
    // is owned by 62 on both.
    struct row {
        Objid obj;
        const char *name;
        const char *value;
        Objid owner;
        unsigned perms;
    } rows[] = {
        {o, "z", "2", 21, PROPFLAG_CHOWN | PROPFLAG_WRITE},
        {c, "z", "2", 22, PROPFLAG_CHOWN | PROPFLAG_WRITE},
        {o, "plain", "3", 62, PROPFLAG_READ},
        {c, "plain", "3", 62, PROPFLAG_READ},
    };
    for (const row &r : rows) {
        EXPECT_EQ(value(O(r.obj), r.name), r.value) << r.obj << "." << r.name;
        // The values must be read through the parent and not copied, so the new slots are expected
        // to be clear.
        EXPECT_TRUE(is_clear(O(r.obj), r.name)) << r.obj << "." << r.name;
        EXPECT_EQ(db_property_owner(prop(O(r.obj), r.name)), r.owner) << r.obj << "." << r.name;
        EXPECT_EQ(db_property_flags(prop(O(r.obj), r.name)), r.perms) << r.obj << "." << r.name;
    }
}

TEST_F(ChangeParents, ARefusedChildConflictIsRefused) {
    // o has no property "z" of its own; the clash lies between the new parent and o's child, so
    // the check has to look below the object being moved.
    Objid p1 = make(), p2 = make(), o = make(O(p1)), c = make(O(o));
    ASSERT_TRUE(add(O(c), "z", 1));
    ASSERT_TRUE(add(O(p2), "z", 2));
    EXPECT_FALSE(db_change_parents(O(o), O(p2), none));
    EXPECT_EQ(children(p2), "{}");
}

// c has parents a and b, both children of o: every value of c that stays inherited is kept.
TEST_F(ChangeParents, ADiamondBelowKeepsItsValues) {
    // c reaches o by two ways, through a and through b, yet has one slot for "top". Losing track
    // of that would shift the values behind it.
    Objid p1 = make(), p2 = make(), o = make(O(p1)), a = make(O(o)), b = make(O(o));
    Objid c = make(list_of({O(a), O(b)}));
    ASSERT_TRUE(add(O(p1), "old", 1));
    ASSERT_TRUE(add(O(p2), "new", 2));
    ASSERT_TRUE(add(O(o), "top", 3));
    ASSERT_TRUE(add(O(a), "left", 4));
    ASSERT_TRUE(add(O(b), "right", 5));
    set(O(c), "top", int_var(30));
    set(O(c), "left", int_var(40));
    set(O(c), "right", int_var(50));
    set(O(b), "top", int_var(31));
    ASSERT_TRUE(db_change_parents(O(o), O(p2), none));
    // The stored numbers all differ, so a value that landed in the wrong slot shows up as the
    // wrong number. "new" is read through to p2, and "old" goes with p1.
    const char *expected[][2] = {{"top", "30"}, {"left", "40"}, {"right", "50"}, {"new", "2"}, {"old", "none"}};
    for (auto &e : expected) EXPECT_EQ(value(O(c), e[0]), e[1]) << e[0];
    EXPECT_EQ(value(O(b), "top"), "31");
}

// A descendant with one parent below o and one outside: its old layout is taken before the
// parents change, its new one after.
TEST_F(ChangeParents, ADescendantWithAParentOnEachSide) {
    Objid p1 = make(), p2 = make(), outside = make(), o = make(O(p1)), a = make(O(o));
    // The two descendants name the same parents in opposite order, so the properties of the
    // outside parent come before o's in one layout and after them in the other.
    Objid d1 = make(list_of({O(a), O(outside)})), d2 = make(list_of({O(outside), O(a)}));
    ASSERT_TRUE(add(O(p1), "gone", 1));
    ASSERT_TRUE(add(O(p2), "came", 2));
    ASSERT_TRUE(add(O(outside), "kept", 3));
    ASSERT_TRUE(add(O(o), "mid", 4));
    // Adding the object's number gives the two descendants different values: d1 is #5 and gets 35
    // and 45, d2 is #6 and gets 36 and 46.
    for (Objid d : {d1, d2}) {
        set(O(d), "kept", int_var(static_cast<Num>(30 + d)));
        set(O(d), "mid", int_var(static_cast<Num>(40 + d)));
    }
    ASSERT_TRUE(db_change_parents(O(o), O(p2), none));
    for (Objid d : {d1, d2}) {
        EXPECT_EQ(value(O(d), "kept"), std::to_string(30 + d)) << d;
        EXPECT_EQ(value(O(d), "mid"), std::to_string(40 + d)) << d;
        EXPECT_EQ(value(O(d), "came"), "2") << d;
        EXPECT_EQ(value(O(d), "gone"), "none") << d;
    }
}

// c's parents are {b, a} while o's children are {a, b}: a walk in pre-order reaches c through
// a before it reaches b, but c's new block is read from b, which must be re-laid first.
TEST_F(ChangeParents, EveryParentIsReLaidBeforeItsChildren) {
    Objid p1 = make(), p2 = make(nothing, 70), o = make(O(p1)), a = make(O(o)), b = make(O(o));
    // Owner 71 is what a chown property must end up with on c, while "z", which lacks the flag,
    // must arrive with the 72 it had on p2. Both have to come down through b.
    Objid c = make(list_of({O(b), O(a)}), 71);
    ASSERT_TRUE(add(O(p2), "z", 2, 72, PROPFLAG_READ));
    ASSERT_TRUE(add(O(p2), "v", 3, 73, PROPFLAG_CHOWN));
    ASSERT_TRUE(db_change_parents(O(o), O(p2), none));
    EXPECT_EQ(value(O(c), "z"), "2");
    EXPECT_EQ(db_property_owner(prop(O(c), "z")), 72);
    EXPECT_EQ(db_property_flags(prop(O(c), "z")), unsigned(PROPFLAG_READ));
    EXPECT_EQ(db_property_owner(prop(O(c), "v")), 71);
}

// ---- anonymous objects ------------------------------------------------------------------------

TEST_F(ChangeParents, CarriedAnonymousChildrenStayValidOthersDoNot) {
    Objid p1 = make(), p2 = make(), o = make(O(p1)), outside = make();
    ASSERT_TRUE(add(O(p1), "gone", 1));
    ASSERT_TRUE(add(O(p2), "came", 2));
    ASSERT_TRUE(add(O(o), "mine", 3));
    // Four cases: a carried child of o, a carried child with a second parent outside, a child of o
    // that is not offered, and one that has nothing to do with o. Only the third may become
    // invalid.
    Var carried = make_anon(O(o));
    Var both = make_anon(list_of({O(outside), O(o)}));
    Var left = make_anon(O(o));
    Var elsewhere = make_anon(O(outside));
    set(carried, "mine", int_var(30));
    // The list gets references of its own, so freeing it after the call leaves carried and both
    // usable for the checks.
    Var kids = list_of({var_ref(carried), var_ref(both)});
    ASSERT_TRUE(db_change_parents(O(o), O(p2), kids));
    free_var(kids);
    EXPECT_TRUE(is_valid(carried));
    EXPECT_TRUE(is_valid(both));
    EXPECT_FALSE(is_valid(left));
    EXPECT_TRUE(is_valid(elsewhere));
    EXPECT_EQ(value(carried, "mine"), "30");
    EXPECT_EQ(value(carried, "came"), "2");
    EXPECT_EQ(value(carried, "gone"), "none");
    EXPECT_EQ(value(both, "came"), "2");
    // An empty answer means that the slots agree with the new ancestors, which reading single
    // values would not prove.
    EXPECT_EQ(dbpriv_check_property_slots(carried), "");
    EXPECT_EQ(dbpriv_check_property_slots(both), "");
}

TEST_F(ChangeParents, AnAnonymousObjectsOwnParents) {
    Objid p1 = make(), p2 = make();
    ASSERT_TRUE(add(O(p1), "gone", 1));
    ASSERT_TRUE(add(O(p2), "came", 2));
    Var a = make_anon(O(p1));
    ASSERT_TRUE(add(a, "own", 3));
    Var other = make_anon(O(p1));
    // other is a child of p1 just as a is. Sharing a parent does not make it a descendant of a, so
    // it cannot be carried along.
    Var kids = list_of({var_ref(other)});
    EXPECT_EQ(dbpriv_chparent_refusal(a, O(p2), kids), CHPARENT_BAD_ANON_KIDS) << "nothing descends from it";
    free_var(kids);
    // The list form is used here to cover an anonymous object whose parents are a list of one.
    Var one = list_of({O(p2)});
    ASSERT_TRUE(db_change_parents(a, one, none));
    free_var(one);
    EXPECT_TRUE(is_valid(a));
    EXPECT_EQ(children(p2), "{}") << "an anonymous object is in no children list";
    EXPECT_EQ(value(a, "came"), "2");
    EXPECT_EQ(value(a, "gone"), "none");
    EXPECT_EQ(value(a, "own"), "3");
    EXPECT_EQ(dbpriv_check_property_slots(a), "");
}

// ---- the ancestor cache ---------------------------------------------------------------------


TEST_F(ChangeParents, TheCacheFollowsAndAListStillHeldIsLogged) {
    Objid p1 = make(), p2 = make(), o = make(O(p1)), c = make(O(o));
    // Fills the cache for c and keeps a second hold on the cached list, which is why the logged
    // count is 2: the cache's and this one.
    Var held = db_ancestors(O(c), false);
    Log_To_File log;
    ASSERT_TRUE(db_change_parents(O(o), O(p2), none));
    EXPECT_NE(log.text().find("Refcount too high for ancestor cache invalidation of #3. Refcount = 2"), std::string::npos)
        << log.text();
    EXPECT_EQ(lit(held), "{#2, #0}") << "the holder's list is unchanged";
    // Asked again, the cache must build a new list with #1 in the place of #0 rather than hand out
    // the one still held.
    EXPECT_EQ(lit(db_ancestors(O(c), false)), "{#2, #1}");
    EXPECT_EQ(db_check_invariants(), "");
}

} // namespace
