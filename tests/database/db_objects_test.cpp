// The object store: numbers and slots, flags and users, moves, the walks and the ancestor
// cache, isa, renumbering, owners and sizes, anonymous objects and their nonces, the dump and
// load hooks, and a randomized run with the invariant checker after every step.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/log_capture.h"
#include "support/values.h"

namespace {

// Consumes its argument: the reference in v is released once the text is made. A borrowed value,
// such as a field of a record, must therefore be passed through var_ref, while a fresh result,
// such as the list from db_ancestors, can be passed directly.
std::string lit(Var v) {
    std::string s = literal(v);
    free_var(v);
    return s;
}

Var O(Objid n) { return obj_var(n); }

// Wraps the bare pointer without taking a reference. That is why free_var(anon_var(o)) at the end
// of a test releases the one reference the object got when it was made.
Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

// The result is null for a number that has no object, which the link loops of set_parents rely on
// to skip #-1 and recycled numbers.
Object *rec(Objid n) { return dbpriv_find_object(n); }

// What the re-parenting code does to the links, for tests until it exists: o leaves the
// children of its old parents, takes `parents` (consumed) and joins its new parents' children.
void set_parents(Objid n, Var parents) {
    Object *o = rec(n);
    // The old value is kept until its links have been undone, because the loop reads the parent
    // numbers out of it; only then is it freed and replaced.
    Var old = o->parents;
    // Parents are either a single object or a list of them, so a value that is not a list counts
    // as a list of one. For #-1 the loop runs once and the lookup finds no object to unlink.
    for (Num i = 1; i <= (old.type == TYPE_LIST ? list_length(old) : 1); i++) {
        Objid p = old.type == TYPE_LIST ? old.v.list[i].v.obj : old.v.obj;
        if (Object *po = rec(p)) po->children = setremove(po->children, O(n));
    }
    free_var(old);
    o->parents = parents;
    for (Num i = 1; i <= (parents.type == TYPE_LIST ? list_length(parents) : 1); i++) {
        Objid p = parents.type == TYPE_LIST ? parents.v.list[i].v.obj : parents.v.obj;
        if (Object *po = rec(p)) po->children = setadd(po->children, O(n));
    }
    // The cached lists were computed from the old links. Without this, db_ancestors could go on
    // returning them, and the invariant checker would report them as stale.
    db_clear_ancestor_cache();
}

// An anonymous child of parent, made as create() makes one.
Object *anonymous_child(Objid parent) {
    // Read before the creation, because db_make_anonymous needs the highest number as it was then
    // in order to give the new number back. With only #0 present, last is 0, the child is briefly
    // #1, and the highest number is 0 again afterwards.
    Objid last = db_last_used_objid();
    Objid n = db_create_object(0);
    set_parents(n, list_of({O(parent)}));
    // The parent has to be linked and older by nonce than the child: is_valid turns an anonymous
    // object down when a parent's nonce is greater than its own, so the child takes its nonce
    // last.
    dbpriv_assign_nonce(rec(n)); // what the re-layout of its properties does
    return db_make_anonymous(n, last);
}

// Every test starts from an empty table and must leave the store consistent; the table is
// emptied again afterwards.
class Store : public ::testing::Test {
  protected:
    void TearDown() override {
        // Checked before anything is cleaned up, so that it judges the state the test body left
        // behind. A test that breaks a link on purpose must restore it before its end.
        EXPECT_EQ(db_check_invariants(), "");
        // This switch is global and some tests turn it on, so it has to be put back for the tests
        // that follow.
        clear_last_move = false;
        // The three loops must keep this order. db_destroy_object panics on an object that is not
        // a barren orphan, so the whole table is first taken out of its containers, then stripped
        // of its parents, and destroyed last.
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) db_change_location(i, NOTHING, 0);
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) set_parents(i, nothing);
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) db_destroy_object(i);
        // Destroying leaves the numbers in use. This lowers the highest one over the freed slots
        // to -1, so that the next object made is #0 again, as the tests assume with their fixed
        // numbers.
        db_reset_last_used_objid();
        EXPECT_EQ(db_last_used_objid(), -1);
        EXPECT_EQ(lit(var_ref(db_all_users())), "{}");
    }
    static Objid make(Objid owner = NOTHING) {
        Objid n = db_create_object(0);
        db_set_object_owner(n, owner);
        return n;
    }
    static void make_n(int n) {
        for (int i = 0; i < n; i++) make();
    }
    // #0 with children #1 and #2, and #3 whose parents are {#1, #2}.
    static void diamond() {
        // The links below name fixed numbers, so the table must be empty when this is called; the
        // four objects are then #0 to #3.
        make_n(4);
        set_parents(1, O(0));
        set_parents(2, list_of({O(0)}));
        set_parents(3, list_of({O(1), O(2)}));
    }
};

// ---- numbers and slots ----------------------------------------------------------------------

TEST_F(Store, CreationValues) {
    // No object #7 exists here: the owner is stored as the number given, and the check in TearDown
    // has to accept it.
    Objid n = make(7);
    Object *o = rec(n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(o->id, 0);
    EXPECT_EQ(db_object_owner(0), 7);
    EXPECT_STREQ(db_object_name(0), "");
    EXPECT_EQ(o->flags, 0);
    EXPECT_EQ(lit(var_ref(db_object_parents(0))), "#-1");
    EXPECT_EQ(lit(var_ref(db_object_children2(O(0)))), "{}");
    EXPECT_EQ(db_object_location(0), NOTHING);
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(o))), "{}");
    EXPECT_EQ(lit(var_ref(dbpriv_object_last_move(o))), "[]");
    EXPECT_EQ(o->propval_count, 0);
    EXPECT_EQ(o->verbdefs, nullptr);
    EXPECT_EQ(o->waif_propdefs, nullptr);

    // With the switch on, a new object starts with the integer 0 as its last move instead of an
    // empty map.
    clear_last_move = true;
    EXPECT_EQ(lit(var_ref(dbpriv_object_last_move(rec(make())))), "0");
}

// The argument of db_create_object is a wish. It is met when it names a recycled slot above 0;
// with 0 or a number past the end, the object goes after the highest number in use. Asking for a
// slot that is taken panics, as StoreDeath shows.
TEST_F(Store, CreateAppendsAndOnlyRecreateReusesASlot) {
    make_n(3);
    db_destroy_object(1);
    EXPECT_FALSE(valid(1));
    EXPECT_EQ(db_last_used_objid(), 2) << "destroying keeps the numbers in use";
    EXPECT_EQ(db_create_object(0), 3) << "create(0) appends past a recycled slot";
    EXPECT_EQ(db_create_object(1), 1) << "recreate takes the recycled slot";
    // The highest number is 3 at this point, so asking for 17 gives 4 and leaves no gap.
    EXPECT_EQ(db_create_object(17), 4) << "a number past the end appends";
    db_destroy_object(4);
    EXPECT_EQ(db_create_object(0), 5) << "a recycled last slot is not reused";
    EXPECT_EQ(db_create_object(4), 4);
    // Since 0 is the argument that means append, slot 0 cannot be asked for by number. The highest
    // number is 5 here, so the result is 6.
    db_destroy_object(0);
    EXPECT_EQ(db_create_object(0), 6) << "slot 0 is never recreated";
}

TEST_F(Store, ValidAndFind) {
    make_n(2);
    db_destroy_object(0);
    // The numbers are one below the table, the recycled slot 0, the first one past the end, since
    // #1 is the highest, and two that do not fit into 32 bits.
    for (Objid n : {Objid{-1}, Objid{0}, Objid{2}, Objid{1} << 40, INT64_MIN}) {
        EXPECT_FALSE(valid(n)) << n;
        EXPECT_EQ(dbpriv_find_object(n), nullptr) << n;
    }
    EXPECT_TRUE(valid(1));
}

// Each slot pattern ('X' taken, '_' free) with the argument and the highest number left.
TEST_F(Store, SetLastUsedObjidLowersOnlyOverFreeSlots) {
    // The highest number goes down one free slot at a time and stops at a taken slot or just below
    // objid, so the slot objid itself is given back too. For "XX___" and 3 it starts at 4, passes
    // the free slots 4 and 3, and ends at 2. For the same slots and 0 it stops at 1, which is
    // taken. An objid above the highest number changes nothing.
    struct row {
        const char *id;
        const char *slots;
        Objid objid;
        Objid last_used;
    } rows[] = {
        {"last-slot-taken", "XXXXX", 2, 4},
        {"down-to-objid", "XX___", 3, 2},
        {"down-to-taken-slot", "XX___", 0, 1},
        {"objid-slot-taken", "XXXX_", 3, 3},
        {"objid-not-below", "XX___", 5, 4},
        {"objid-at-last", "XX___", 4, 3},
        {"to-nothing", "_", -1, -1},
        {"empty-table", "", -1, -1},
    };
    for (const row &r : rows) {
        std::string slots = r.slots;
        make_n(static_cast<int>(slots.size()));
        for (size_t i = 0; i < slots.size(); i++)
            if (slots[i] == '_') db_destroy_object(static_cast<Objid>(i));
        db_set_last_used_objid(r.objid);
        EXPECT_EQ(db_last_used_objid(), r.last_used) << r.id;
        // Called by hand so that the next row starts from an empty table and its slots count from
        // 0 again. The framework calls it once more after the last row, when there is nothing left
        // to remove.
        TearDown();
    }
}

// Without a bound the highest number drops over the free slots 4 and 3 and stops at the taken #2.
// The hole at 1 lies below that and stays, and the next append gives 3.
TEST_F(Store, ResetLastUsedObjid) {
    make_n(5);
    db_destroy_object(4);
    db_destroy_object(3);
    db_destroy_object(1);
    db_reset_last_used_objid();
    EXPECT_EQ(db_last_used_objid(), 2);
    EXPECT_EQ(db_create_object(0), 3);
}

// The loader fills the table in file order: either call takes the next number, one with a record
// and the other as a hole. db_init_object then turns the bare record into a complete object, which
// TearDown needs to take it apart.
TEST_F(Store, LoaderSlots) {
    Object *o = dbpriv_new_object(0);
    EXPECT_EQ(o->id, 0);
    EXPECT_EQ(o->name, nullptr) << "left for the loader to fill";
    db_init_object(o);
    EXPECT_TRUE(dbpriv_new_recycled_object());
    EXPECT_EQ(db_last_used_objid(), 1);
    EXPECT_FALSE(valid(1));
    db_init_object(dbpriv_new_object(0));
    EXPECT_EQ(db_last_used_objid(), 2);
}

// Not a Store test, because the statements of a death test run in a child process. The objects
// they create are lost with that process and leave this one's table as it was.
TEST(StoreDeath, BrokenPreconditionsPanic) {
    EXPECT_DEATH(db_destroy_object(5), "DB_DESTROY_OBJECT: Invalid object!");
    // #1 is placed inside #0, so #0 still has contents when it is destroyed and the call must
    // refuse.
    EXPECT_DEATH(
        {
            db_create_object(0);
            db_create_object(0);
            db_change_location(1, 0, 0);
            db_destroy_object(0);
        },
        "DB_DESTROY_OBJECT: Not a barren orphan!");
    EXPECT_DEATH(
        {
            db_create_object(0);
            db_create_object(0);
            db_create_object(1);
        },
        "Slot #1 is taken");
}

// ---- flags and users ------------------------------------------------------------------------

TEST_F(Store, UserFlagKeepsTheUsersList) {
    // The list is kept in the order in which the flags were set, and setting the flag of #2 a
    // second time must not add it twice.
    make_n(3);
    db_set_object_flag(2, OBJFLAG_USER);
    db_set_object_flag(0, OBJFLAG_USER);
    db_set_object_flag(2, OBJFLAG_USER);
    EXPECT_EQ(lit(var_ref(db_all_users())), "{#2, #0}");
    db_clear_object_flag(2, OBJFLAG_USER);
    EXPECT_EQ(lit(var_ref(db_all_users())), "{#0}");
    db_set_object_flag(1, OBJFLAG_WIZARD);
    EXPECT_EQ(lit(var_ref(db_all_users())), "{#0}") << "only the user flag";
    db_destroy_object(0);
    EXPECT_EQ(lit(var_ref(db_all_users())), "{}") << "a destroyed user leaves the list";
    // The list can be set before the flags, which leaves #2 listed but without its flag. Setting
    // the flag then has to find the entry that is there instead of adding another.
    dbpriv_set_all_users(list_of({O(2)}));
    db_set_object_flag(2, OBJFLAG_USER);
    EXPECT_EQ(lit(var_ref(db_all_users())), "{#2}");
}

TEST_F(Store, PlayerPredicatesAndAllows) {
    make_n(4);
    db_set_object_flag(1, OBJFLAG_WIZARD);
    db_set_object_flag(2, OBJFLAG_PROGRAMMER);
    db_set_object_flag(3, OBJFLAG_USER);
    db_set_object_owner(3, 2);
    db_set_object_flag(3, OBJFLAG_FERTILE);
    db_destroy_object(0);
    struct row {
        Objid n;
        int wizard, programmer, user;
    } rows[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 1, 0}, {3, 0, 0, 1}, {-1, 0, 0, 0}, {99, 0, 0, 0}};
    // The recycled #0, #-1 and the missing #99 have to answer 0 to all three questions, so callers
    // may ask about a number without testing valid first.
    for (const row &r : rows) {
        EXPECT_EQ(is_wizard(r.n), r.wizard) << r.n;
        EXPECT_EQ(is_programmer(r.n), r.programmer) << r.n;
        EXPECT_EQ(is_user(r.n), r.user) << r.n;
    }
    // #3 is owned by #2 and has the fertile flag but not the read flag. Reading is thus allowed to
    // #1 as a wizard and to #2 as the owner, and refused to #3 itself, which is neither.
    EXPECT_TRUE(db_object_allows(O(3), 1, OBJFLAG_READ)) << "wizard";
    EXPECT_TRUE(db_object_allows(O(3), 2, OBJFLAG_READ)) << "owner";
    EXPECT_TRUE(db_object_allows(O(3), 3, OBJFLAG_FERTILE)) << "flag";
    EXPECT_FALSE(db_object_allows(O(3), 3, OBJFLAG_READ));
    EXPECT_TRUE(db_object_has_flag2(O(3), OBJFLAG_FERTILE));
}

// ---- moves ----------------------------------------------------------------------------------

TEST_F(Store, MovesKeepContentsAndRecordTheMove) {
    make_n(4);
    time_t before = time(nullptr);
    // The last argument is the position in the new container, where 0 means the end and 1 the
    // front. The contents go from {#2] to {#3, #2}, because #3 asks for position 1, and then to
    // {#3, #2, #0}.
    db_change_location(2, 1, 0);
    db_change_location(3, 1, 1);
    db_change_location(0, 1, 0);
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(rec(1)))), "{#3, #2, #0}");
    EXPECT_EQ(db_object_location(3), 1);
    db_change_location(3, NOTHING, 0);
    Var source, when;
    Var last_move = dbpriv_object_last_move(rec(3));
    // The lookup leaves the key with the caller, so each key is freed here before the next one is
    // made.
    Var key = str_dup_var("source");
    ASSERT_NE(maplookup(last_move, key, &source, 0), nullptr);
    free_var(key);
    key = str_dup_var("time");
    ASSERT_NE(maplookup(last_move, key, &when, 0), nullptr);
    free_var(key);
    EXPECT_EQ(lit(source), "#1") << "moving to #-1 records the old container";
    // The time is checked against a range taken around the moves, since the clock may tick while
    // the test runs.
    EXPECT_GE(when.v.num, before);
    EXPECT_LE(when.v.num, time(nullptr));
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(rec(1)))), "{#2, #0}");
    EXPECT_EQ(db_object_location(3), NOTHING);

    db_change_location(2, 0, 0);
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(rec(1)))), "{#0}");
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(rec(0)))), "{#2}");
}

TEST_F(Store, MovesUnderClearLastMove) {
    clear_last_move = true;
    make_n(2);
    db_change_location(1, 0, 0);
    EXPECT_EQ(lit(var_ref(dbpriv_object_last_move(rec(1)))), "0");
    EXPECT_EQ(db_object_location(1), 0);
}

// The contents list is shared by reference count. While held keeps a reference, the moves must
// work on a copy: held still shows {#1}, although the container has gone through {#1, #2} to {#2}.
TEST_F(Store, ContentsHeldElsewhereAreNotChangedInPlace) {
    make_n(3);
    db_change_location(1, 0, 0);
    Var held = var_ref(dbpriv_object_contents(rec(0)));
    db_change_location(2, 0, 0);
    db_change_location(1, NOTHING, 0);
    EXPECT_EQ(lit(held), "{#1}");
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(rec(0)))), "{#2}");
}

// Shared by the walk tests: the object numbers seen, the element to stop at, and whether the
// callback should empty #0 while the walk is still running.
struct visit_record {
    std::vector<Objid> seen;
    Objid stop_at = NOTHING;
    bool empty_the_container = false;
};

int record_visit(void *data, Objid element) {
    auto *r = static_cast<visit_record *>(data);
    r->seen.push_back(element);
    // The list is fetched again on every pass because each move replaces or changes it. Lists
    // count from 1, so the first element is list[1].
    if (r->empty_the_container)
        while (list_length(dbpriv_object_contents(rec(0))) > 0)
            db_change_location(dbpriv_object_contents(rec(0)).v.list[1].v.obj, NOTHING, 0);
    // A nonzero result ends the walk and becomes the result of the walk itself. Elements are not
    // negative here, so the default stop_at of #-1 matches none of them.
    return element == r->stop_at;
}

TEST_F(Store, ForAllContentsAndChildren) {
    make_n(4);
    for (Objid n : {3, 1, 2}) db_change_location(n, 0, 0);
    visit_record all;
    EXPECT_EQ(db_for_all_contents(0, record_visit, &all), 0);
    EXPECT_EQ(all.seen, (std::vector<Objid>{3, 1, 2}));
    visit_record stopped;
    stopped.stop_at = 1;
    EXPECT_EQ(db_for_all_contents(0, record_visit, &stopped), 1);
    EXPECT_EQ(stopped.seen, (std::vector<Objid>{3, 1}));
    // The count is taken at the start; a callback that empties the list ends the walk
    // instead of reading past the end of the list.
    visit_record emptying;
    emptying.empty_the_container = true;
    EXPECT_EQ(db_for_all_contents(0, record_visit, &emptying), 0);
    EXPECT_EQ(emptying.seen, (std::vector<Objid>{3}));

    set_parents(1, O(0));
    set_parents(2, O(0));
    visit_record children;
    EXPECT_EQ(db_for_all_children(0, record_visit, &children), 0);
    EXPECT_EQ(children.seen, (std::vector<Objid>{1, 2}));
    // A missing object has nothing to walk, so the result is 0 and the callback is not called.
    EXPECT_EQ(db_for_all_children(99, record_visit, &children), 0);
}

// ---- walks, the ancestor cache and isa ------------------------------------------------------

TEST_F(Store, WalksOnADiamond) {
    // The ancestor walk goes depth first and lists an object once, where it is first met. From #3
    // it takes #1, then #0 above it, then #2, whose parent #0 is already listed, which gives {#1,
    // #0, #2}. Descendants follow the same rule downwards: #1, then #3 below it, then #2.
    diamond();
    // Puts #3 into #2 and then #2 into #1, which gives the location walks a chain of two
    // containers above #3.
    for (Objid n : {3, 2}) db_change_location(n, n - 1, 0);
    struct row {
        const char *id;
        Var (*walk)(Var, bool);
        Objid start;
        bool full;
        const char *expected;
    } rows[] = {
        {"ancestors", db_find_ancestors, 3, false, "{#1, #0, #2}"},
        {"ancestors full", db_find_ancestors, 3, true, "{#3, #1, #0, #2}"},
        {"cached ancestors", db_ancestors, 3, false, "{#1, #0, #2}"},
        {"cached ancestors full", db_ancestors, 3, true, "{#3, #1, #0, #2}"},
        {"single parent", db_find_ancestors, 1, false, "{#0}"},
        {"no parent", db_ancestors, 0, false, "{}"},
        {"no parent full", db_ancestors, 0, true, "{#0}"},
        {"descendants", db_descendants, 0, false, "{#1, #3, #2}"},
        {"descendants full", db_descendants, 0, true, "{#0, #1, #3, #2}"},
        {"no children", db_descendants, 3, false, "{}"},
        {"no children full", db_descendants, 3, true, "{#3}"},
        {"locations", db_all_locations, 3, false, "{#2, #1}"},
        {"locations full", db_all_locations, 3, true, "{#3, #2, #1}"},
        {"nowhere", db_all_locations, 0, false, "{}"},
        {"invalid start", db_descendants, 99, true, "{#99}"},
    };
    // A full walk puts the start first without asking whether it exists, so the missing #99 comes
    // back as {#99}.
    for (const row &r : rows) EXPECT_EQ(lit(r.walk(O(r.start), r.full)), r.expected) << r.id;
}

// The parents list is extended directly in the record, with #-1, a number far past the end and a
// value that is not an object. The walk must pass over them and still report #0 and #1. The list
// is replaced before the test ends, so that TearDown checks ordinary links.
TEST_F(Store, WalksSkipMissingNumbers) {
    make_n(3);
    set_parents(2, list_of({O(0), O(1)}));
    rec(2)->parents = listappend(rec(2)->parents, O(-1));
    rec(2)->parents = listappend(rec(2)->parents, O(INT64_MAX));
    rec(2)->parents = listappend(rec(2)->parents, int_var(1));
    EXPECT_EQ(lit(db_find_ancestors(O(2), false)), "{#0, #1}");
    set_parents(2, nothing);
}

// Two objects per level, each with both objects of the level above as parents: 2^40 paths
// from the bottom to the root, 81 ancestors.
class Lattice : public Store {
  protected:
    static constexpr int LEVELS = 40;
    Objid root = 0, bottom = 0;
    void SetUp() override {
        root = make();
        // On the first level both parents are the root, so a equals b and the single parent is
        // given as a plain object, not as a list naming the root twice.
        Objid a = root, b = root;
        for (int level = 0; level < LEVELS; level++) {
            Objid na = make(), nb = make();
            set_parents(na, a == b ? O(a) : list_of({O(a), O(b)}));
            set_parents(nb, a == b ? O(a) : list_of({O(a), O(b)}));
            a = na;
            b = nb;
        }
        bottom = make();
        set_parents(bottom, list_of({O(a), O(b)}));
    }
};

TEST_F(Lattice, WalksAndIsaAnswerAtOnce) {
    Var ancestors = db_ancestors(O(bottom), false);
    // Two objects on each of the 40 levels and the root make 81. Without a record of what has been
    // visited, the walk would follow every path and not finish in practical time.
    ASSERT_EQ(list_length(ancestors), 2 * LEVELS + 1);
    // First path wins: down the first parents to the root, then the second ones back up.
    EXPECT_EQ(ancestors.v.list[1].v.obj, bottom - 2);
    // The root is #0, the levels take #1 to #80 and bottom is #81. The walk lists #79, #77 and so
    // on down to #1 as entries 1 to 40, then the root as entry 41. On the way back it adds the
    // second parents from #2 to #80, so #80 is entry 81, the last.
    EXPECT_EQ(ancestors.v.list[LEVELS + 1].v.obj, root);
    EXPECT_EQ(ancestors.v.list[2 * LEVELS + 1].v.obj, bottom - 1);
    free_var(ancestors);
    Var descendants = db_descendants(O(root), true);
    EXPECT_EQ(list_length(descendants), 2 * LEVELS + 2);
    free_var(descendants);

    EXPECT_TRUE(db_object_isa(O(bottom), O(root)));
    // The new object has no links to the lattice, so no match can end the search early, and it too
    // has to visit an object once rather than once per path.
    Objid stranger = make();
    EXPECT_FALSE(db_object_isa(O(bottom), O(stranger))) << "the whole lattice is searched";
    EXPECT_FALSE(db_object_isa(O(root), O(bottom)));
}

TEST_F(Store, Isa) {
    diamond();
    // The rows below hold this object without a reference of their own, so the two lines after the
    // loop release it exactly once.
    Object *anon = anonymous_child(2);
    struct row {
        const char *id;
        Var obj, parent;
        int expected;
    } rows[] = {
        {"grandparent", O(3), O(0), 1},
        {"second parent", O(3), O(2), 1},
        {"itself", O(3), O(3), 1},
        {"itself unlooked-at", O(99), O(99), 1},
        {"child", O(0), O(3), 0},
        {"sibling", O(1), O(2), 0},
        {"anonymous", anon_var(anon), O(0), 1},
        {"anonymous itself", anon_var(anon), anon_var(anon), 1},
        {"not an anonymous ancestor", O(3), anon_var(anon), 0},
        {"invalid", O(99), O(0), 0},
    };
    for (const row &r : rows) EXPECT_EQ(db_object_isa(r.obj, r.parent), r.expected) << r.id;
    db_destroy_anonymous_object(anon);
    free_var(anon_var(anon));
}

TEST_F(Store, AncestorCacheSharesListsWithoutChangingThem) {
    diamond();
    Var first = db_ancestors(O(3), false);
    Var second = db_ancestors(O(3), false);
    EXPECT_EQ(first.v.list, second.v.list) << "one cached list";
    // The three references are first, second and the cache itself.
    EXPECT_EQ(var_refcount(first), 3);
    // The full form needs the object in front. It has to be a list of its own, because adding #3
    // to the cached one would change what first and second show.
    EXPECT_EQ(lit(db_ancestors(O(3), true)), "{#3, #1, #0, #2}");
    second = listappend(second, O(42)); // the caller's own copy
    EXPECT_EQ(lit(second), "{#1, #0, #2, #42}");
    EXPECT_EQ(lit(db_ancestors(O(3), false)), "{#1, #0, #2}");
    db_clear_ancestor_cache();
    EXPECT_EQ(lit(first), "{#1, #0, #2}") << "a held list outlives the cache";
}

TEST_F(Store, DroppingACachedListStillHeldIsLogged) {
    diamond();
    Log_To_File log;
    // The list is computed and released at once, which leaves the cache as its only holder, so
    // dropping the entry logs nothing.
    free_var(db_ancestors(O(3), false));
    db_drop_ancestor_cache_entry(3);
    EXPECT_EQ(log.text(), "");
    // This is #4. Its parents are an empty list rather than #-1, so its ancestors are an empty
    // list, which is shared and may have a high count without anyone holding this entry.
    Objid orphan = make();
    set_parents(orphan, new_list(0));
    Var held = db_ancestors(O(3), false);
    Var empty = db_ancestors(O(orphan), false);
    // Now the cache and held both refer to the list, which makes the count 2 in the message. The
    // drop goes ahead in any case, and held keeps its contents.
    db_drop_ancestor_cache_entry(3);
    db_drop_ancestor_cache_entry(orphan);
    db_drop_ancestor_cache_entry(0);
    std::string text = log.text();
    EXPECT_NE(text.find("Refcount too high for ancestor cache invalidation of #3. Refcount = 2\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("#4"), std::string::npos) << "the shared empty list is held everywhere";
    EXPECT_EQ(text.find("#0"), std::string::npos) << "nothing cached for #0: it has no parents";
    EXPECT_EQ(lit(held), "{#1, #0, #2}");
    free_var(empty);
}

TEST_F(Store, CheckerSeesAStaleAncestorCache) {
    diamond();
    free_var(db_ancestors(O(3), false));
    // Both ends of the link between #2 and #3 are cut directly in the records. The links then
    // agree with each other, and just the cached list, which still names #2, is wrong. set_parents
    // would not do, because it empties the cache.
    Var parents = rec(3)->parents, children = rec(2)->children;
    rec(3)->parents = list_of({O(1)});
    rec(2)->children = new_list(0);
    EXPECT_NE(db_check_invariants().find("cached ancestors of #3"), std::string::npos);
    free_var(rec(3)->parents);
    free_var(rec(2)->children);
    // With the old links back, the cached list is right again and the check in TearDown passes.
    rec(3)->parents = parents;
    rec(2)->children = children;
}

// ---- renumbering and owners -----------------------------------------------------------------

TEST_F(Store, RenumberMovesToTheLowestFreeSlotAndRewritesTheLinks) {
    // The table is #0 to #6 with holes at 1 and 3, so #4 has to move to 1, the lower of the two.
    make_n(7);
    db_destroy_object(1);
    db_destroy_object(3);
    // #4: child of #2, parent of #5, inside #0, holding #6, a user; #5 owned by #4, #6 by the
    // recycled #1.
    set_parents(4, O(2));
    set_parents(5, list_of({O(2), O(4)}));
    db_change_location(4, 0, 0);
    db_change_location(6, 4, 0);
    db_set_object_flag(4, OBJFLAG_USER);
    db_set_object_owner(5, 4);
    db_set_object_owner(6, 1);
    free_var(db_ancestors(O(5), false));
    Object *anon = anonymous_child(4);
    ASSERT_TRUE(is_valid(anon_var(anon)));
    // Kept to show that renumbering moves the same record to another slot: pointers to it stay
    // good, while numbers that name it have to be rewritten.
    Object *moved = rec(4);

    EXPECT_EQ(db_renumber_object(4), 1);
    EXPECT_EQ(rec(1), moved);
    EXPECT_EQ(moved->id, 1);
    EXPECT_FALSE(valid(4));
    EXPECT_EQ(lit(var_ref(db_object_children2(O(2)))), "{#1, #5}");
    EXPECT_EQ(lit(var_ref(db_object_parents(5))), "{#2, #1}");
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(rec(0)))), "{#1}");
    EXPECT_EQ(db_object_location(6), 1);
    EXPECT_EQ(lit(var_ref(db_all_users())), "{#1}");
    EXPECT_EQ(db_object_owner(5), 1);
    EXPECT_EQ(db_object_owner(6), NOTHING) << "an owner naming the recycled number";
    // The anonymous child still names #4 as its parent. That slot is now empty, and an anonymous
    // object with a missing parent is invalid.
    EXPECT_FALSE(is_valid(anon_var(anon))) << "anonymous children keep the old number";
    EXPECT_EQ(db_check_invariants(), "") << "the cache was emptied";
    db_destroy_anonymous_object(anon);
    free_var(anon_var(anon));
}

// The free slot 2 lies above both objects. Only a lower free slot is taken, so the object keeps
// its number and the result is that same number.
TEST_F(Store, RenumberWithoutAFreeSlotBelow) {
    make_n(3);
    db_destroy_object(2);
    EXPECT_EQ(db_renumber_object(1), 1);
    EXPECT_EQ(db_renumber_object(0), 0);
    EXPECT_TRUE(valid(1));
}

// A verb and a property on a record, as their own code will make them.
void give_verb_and_property(Object *o, Objid owner, Var value) {
    // The record takes over the strings, the blocks and the reference in value, and releases them
    // when it is destroyed. Its verb and property fields are overwritten without being freed, so
    // they must be empty beforehand.
    auto *v = static_cast<Verbdef *>(mymalloc(sizeof(Verbdef), M_VERBDEF));
    *v = Verbdef{str_dup("get take"), nullptr, owner, 0, -1, nullptr};
    o->verbdefs = v;
    o->propdefs.l = static_cast<Propdef *>(mymalloc(sizeof(Propdef), M_PROPDEF));
    o->propdefs.l[0] = Propdef{str_dup("color"), 0};
    o->propdefs.max = o->propdefs.cur = 1;
    o->propvals = static_cast<Pval *>(mymalloc(2 * sizeof(Pval), M_PVAL));
    o->propvals[0] = Pval{value, owner, 0};
    o->propvals[1] = Pval{clear, NOTHING, 0};
    // Two values stand beside one definition, with the second one clear, which lets the size test
    // count both kinds of slot. An object filled this way is destroyed inside its test, before
    // TearDown looks at the table.
    o->propval_count = 2;
}

TEST_F(Store, FixupOwnersReachesVerbsAndProperties) {
    make_n(3);
    give_verb_and_property(rec(2), 1, int_var(5));
    db_set_object_owner(0, 1);
    // #1 still exists at this point: the call goes by the number it is given and replaces it
    // wherever it is an owner, on objects, verbs and property values alike.
    db_fixup_owners(1);
    EXPECT_EQ(db_object_owner(0), NOTHING);
    EXPECT_EQ(rec(2)->verbdefs->owner, NOTHING);
    EXPECT_EQ(rec(2)->propvals[0].owner, NOTHING);
    db_destroy_object(2); // releases the verb and the property (checked by the leak sanitizer)
}

TEST_F(Store, ObjectBytes) {
    make_n(1);
    dbpriv_set_object_name(rec(0), str_dup("box"));
    EXPECT_EQ(db_object_bytes(O(0)), 177 + 3);
    Var value = str_dup_var("red");
    give_verb_and_property(rec(0), 0, value);
    // The 8 is the length of "get take" and the 5 that of "color"; both names count towards the
    // size, as "box" did above. value can still be measured here, because the record now holds its
    // reference.
    Num verb = 8 + 41, definition = 16 + 5 + 1, slots = 16 + value_bytes(value) + 16 + value_bytes(clear);
    EXPECT_EQ(db_object_bytes(O(0)), 177 + 3 + verb + definition + slots);
    db_destroy_object(0); // its made-up slots do not match its one definition
}

// ---- anonymous objects ----------------------------------------------------------------------

TEST_F(Store, MakingAnAnonymousObject) {
    // With just #0 in the table, the object is #1 for a moment. Making it anonymous takes its
    // number away and removes it from the children of #0, yet it keeps #0 as its parent, so the
    // link runs one way from then on.
    make_n(1);
    Object *anon = anonymous_child(0);
    Var a = anon_var(anon);
    EXPECT_EQ(anon->id, NOTHING);
    EXPECT_EQ(db_last_used_objid(), 0) << "its number is given back";
    EXPECT_FALSE(valid(1));
    EXPECT_EQ(lit(var_ref(db_object_children2(O(0)))), "{}");
    EXPECT_EQ(lit(var_ref(db_object_parents2(a))), "{#0}");
    EXPECT_EQ(lit(var_ref(dbpriv_object_contents(anon))), "{}");
    EXPECT_EQ(lit(var_ref(db_object_children2(a))), "{}");
    EXPECT_EQ(dbpriv_object_location(anon), NOTHING);
    EXPECT_EQ(var_refcount(a), 1);
    EXPECT_EQ(gc_get_color(anon), GC_BLACK);
    EXPECT_TRUE(is_valid(a));
    EXPECT_EQ(lit(db_ancestors(a, true)), "{*anonymous*, #0}");
    EXPECT_EQ(db_check_invariants(), "");

    // Flags are stored as bits, so the flag number is shifted. Setting this one stands in for the
    // explicit destroy call that other tests make before the last release.
    anon->flags |= 1 << OBJFLAG_INVALID;
    free_var(a); // invalid at its last reference: emptied
}

// An anonymous object is valid while none of its parents has a greater nonce. New nonces grow, so
// giving #1 another one puts it ahead of the child, while a new one for #0, which is not a parent,
// has no effect.
TEST_F(Store, ANewerParentLayoutInvalidatesForGood) {
    make_n(2);
    Object *anon = anonymous_child(1);
    Var a = anon_var(anon);
    EXPECT_TRUE(is_valid(a));
    dbpriv_assign_nonce(rec(0));
    EXPECT_TRUE(is_valid(a)) << "a layout change elsewhere";
    dbpriv_assign_nonce(rec(1));
    EXPECT_FALSE(is_valid(a));
    // The failed check has recorded its result in the object's flags. That is why raising the
    // child's nonce above its parent's afterwards cannot make it valid again.
    EXPECT_TRUE(dbpriv_object_has_flag(anon, OBJFLAG_INVALID));
    anon->nonce = rec(1)->nonce + 1;
    EXPECT_FALSE(is_valid(a)) << "invalid stays invalid";
    free_var(a);
}

// The rule under test is that the parents must exist and have a nonce no greater than the object's
// own. Equal values pass, as 9 against 9 does, and 8 against 9 fails. Having no parents passes
// whatever the numbers, but #-1 inside a list counts as a missing parent.
TEST_F(Store, ParentsOkRules) {
    make_n(2);
    db_destroy_object(1);
    Object *anon = anonymous_child(0);
    struct row {
        const char *id;
        Var parents;
        uint64_t own, parent;
        int expected;
    } rows[] = {
        {"no parent", O(NOTHING), 5, 9, 1},
        {"empty list", new_list(0), 5, 9, 1},
        {"same nonce", O(0), 9, 9, 1},
        {"older parent", list_of({O(0)}), 10, 9, 1},
        {"newer parent", O(0), 8, 9, 0},
        // A 32-bit nonce would read 2^32 + 5 as 5 and call the parent newer.
        {"past 32 bits", O(0), (uint64_t{1} << 32) + 5, 7, 1},
        {"recycled parent", O(1), 5, 0, 0},
        {"#-1 in a list", list_of({O(0), O(NOTHING)}), 5, 0, 0},
    };
    for (const row &r : rows) {
        // An earlier row may have set the invalid flag, which sticks, so it is cleared here or
        // later rows would fail without their parents being looked at.
        anon->flags = 0;
        free_var(anon->parents);
        // The object takes over the reference in the row, and the next row or the final release
        // frees it.
        anon->parents = r.parents;
        anon->nonce = r.own;
        rec(0)->nonce = r.parent;
        EXPECT_EQ(is_valid(anon_var(anon)), r.expected) << r.id;
        EXPECT_EQ(dbpriv_object_has_flag(anon, OBJFLAG_INVALID), !r.expected) << r.id;
    }
    Var hidden = anon_var(nullptr);
    EXPECT_FALSE(is_valid(hidden));
    EXPECT_FALSE(is_valid(O(1)));
    EXPECT_TRUE(is_valid(O(0)));
    free_var(anon_var(anon));
}

TEST_F(Store, DestroyingAnAnonymousObject) {
    make_n(1);
    Object *anon = anonymous_child(0);
    dbpriv_set_object_name(anon, str_dup("ghost"));
    give_verb_and_property(anon, 0, str_dup_var("ectoplasm"));
    Var a = anon_var(anon);
    // The second reference shows that destroying and releasing are separate steps: the destroy
    // call empties the record and leaves the count at 2, and the block goes with the last
    // free_var.
    Var held = var_ref(a);
    db_destroy_anonymous_object(anon);
    EXPECT_EQ(anon->name, nullptr);
    EXPECT_EQ(lit(var_ref(anon->parents)), "#-1");
    EXPECT_EQ(anon->propval_count, 0);
    EXPECT_EQ(anon->propdefs.cur, 0);
    EXPECT_EQ(anon->verbdefs, nullptr);
    EXPECT_FALSE(is_valid(a));
    EXPECT_EQ(var_refcount(a), 2) << "the block stays while referenced";
    db_destroy_anonymous_object(anon); // again, as the release of the last reference does
    free_var(held);
    free_var(a);
}

// ---- dump and load hooks --------------------------------------------------------------------

struct Temporary_Streams {
    // One temporary file serves both directions: a test either lets the store write and reads the
    // text back, or puts text in and lets the store read it.
    FILE *file = tmpfile();
    Temporary_Streams() {
        dbpriv_set_dbio_output(file);
        dbpriv_set_dbio_input(file);
    }
    ~Temporary_Streams() {
        // The streams are detached before the file is closed, so that the database code is not
        // left with a closed file.
        dbpriv_set_dbio_output(nullptr);
        dbpriv_set_dbio_input(nullptr);
        fclose(file);
    }
    void write(const char *text) {
        fputs(text, file);
        // Going back to the start lets the next read begin at the first line. C also requires a
        // repositioning between writing to a stream and reading from it.
        rewind(file);
    }
};

// The permanent objects are #0 and #1, so anonymous ones are numbered from 2 as they are first
// written. second gets 2 and first gets 3; when second is written again it keeps its 2. A null
// object and an invalid one are written as -1 and use up no number.
TEST_F(Store, DumpNumbersAnonymousObjectsPastThePermanentOnes) {
    make_n(2);
    Object *first = anonymous_child(0), *second = anonymous_child(1), *stale = anonymous_child(1);
    stale->flags |= 1 << OBJFLAG_INVALID;
    Temporary_Streams io;
    // Taken before the first write, because dbpriv_unnumber_anonymous needs to know where the
    // permanent numbers ended.
    Objid last = db_last_used_objid();
    db_write_anonymous(anon_var(second));
    db_write_anonymous(anon_var(nullptr));
    db_write_anonymous(anon_var(first));
    db_write_anonymous(anon_var(second));
    db_write_anonymous(anon_var(stale));
    EXPECT_EQ(written_text(io.file), "2\n-1\n3\n2\n-1\n");
    EXPECT_EQ(db_last_used_objid(), 3);
    EXPECT_EQ(rec(2), second);
    EXPECT_EQ(second->id, 2);

    dbpriv_unnumber_anonymous(last);
    EXPECT_EQ(db_last_used_objid(), 1);
    EXPECT_EQ(second->id, NOTHING);
    EXPECT_EQ(first->id, NOTHING);
    EXPECT_FALSE(valid(2));
    // The objects must have left the numbered table by now; otherwise TearDown would meet numbers
    // whose objects have already been released.
    for (Object *o : {first, second, stale}) {
        db_destroy_anonymous_object(o);
        free_var(anon_var(o));
    }
}

TEST_F(Store, LoadPlacesAnonymousObjectsAndAfterLoadTakesThemOut) {
    make_n(2);
    dbpriv_assign_nonce(rec(0)); // as the loader does for every record
    Temporary_Streams io;
    // The six reads below take these numbers in order. -1 stands for no object, 7 and 6 make
    // placeholders, the second 7 finds the first one again, 1 belongs to a permanent object, and
    // -5 yields null as well.
    io.write("-1\n7\n6\n7\n1\n-5\n");
    Log_To_File log;
    Var none_read = db_read_anonymous();
    Var seven = db_read_anonymous();
    Var six = db_read_anonymous();
    Var seven_again = db_read_anonymous();
    Var permanent = db_read_anonymous();
    Var negative = db_read_anonymous();
    EXPECT_EQ(none_read.v.anon, nullptr);
    EXPECT_EQ(permanent.v.anon, nullptr) << "a permanent number is no anonymous object";
    EXPECT_EQ(negative.v.anon, nullptr);
    EXPECT_NE(log.text().find("Bad anonymous object number 1"), std::string::npos);
    ASSERT_NE(seven.v.anon, nullptr);
    EXPECT_EQ(seven.v.anon, seven_again.v.anon);
    EXPECT_EQ(var_refcount(seven), 3) << "the two values and the loader's table";
    EXPECT_EQ(seven.v.anon->id, 7) << "numbered while the load runs";
    EXPECT_EQ(rec(7), nullptr) << "beside the numbered table, never in it";
    EXPECT_EQ(dbpriv_anonymous_placeholder(7), seven.v.anon);
    // The result is the smallest placeholder number that is not below the argument, and INT64_MAX
    // when none is left. A caller can step through them by asking again with the last result plus
    // one.
    EXPECT_EQ(dbpriv_next_anonymous_number(INT64_MIN), 6);
    EXPECT_EQ(dbpriv_next_anonymous_number(7), 7);
    EXPECT_EQ(dbpriv_next_anonymous_number(8), INT64_MAX);
    EXPECT_EQ(db_last_used_objid(), 1) << "the numbers in use stay those of the permanent objects";

    dbpriv_after_load();
    EXPECT_EQ(var_refcount(seven), 2) << "the table's reference went";
    EXPECT_EQ(dbpriv_anonymous_placeholder(7), nullptr);
    EXPECT_FALSE(valid(6));
    EXPECT_FALSE(valid(7));
    EXPECT_EQ(seven.v.anon->id, NOTHING);
    EXPECT_EQ(six.v.anon->id, NOTHING);
    // Although 7 was read first, 6 gets the older nonce. Both come after the one of #0, so neither
    // object would be judged older than that record.
    EXPECT_LT(six.v.anon->nonce, seven.v.anon->nonce) << "fresh nonces in slot order";
    EXPECT_GT(six.v.anon->nonce, rec(0)->nonce);
    EXPECT_EQ(db_last_used_objid(), 1);
    // seven and seven_again are the same object, so it is destroyed once here but released twice
    // in the next line, once for each value.
    for (Var v : {seven, six}) db_destroy_anonymous_object(v.v.anon);
    for (Var v : {seven, seven_again, six}) free_var(v);
}

// A damaged file names an anonymous object, before the objects, at a number a permanent
// object then takes: the two stay apart, and the loader sees the clash in the numbers.
TEST_F(Store, APlaceholderNeverTakesAPermanentSlot) {
    // The number is read while the table is still empty, so 1 cannot yet be recognised as
    // permanent and a placeholder is made for it.
    Temporary_Streams io;
    io.write("1\n");
    Var placeholder = db_read_anonymous();
    db_init_object(dbpriv_new_object(0));
    db_init_object(dbpriv_new_object(1));
    EXPECT_NE(rec(1), placeholder.v.anon);
    // The placeholder number 1 is not above the highest permanent number, which is also 1. This
    // comparison is how the clash can be noticed.
    EXPECT_EQ(dbpriv_next_anonymous_number(INT64_MIN), 1);
    EXPECT_EQ(db_last_used_objid(), 1);
    dbpriv_after_load();
    db_destroy_anonymous_object(placeholder.v.anon);
    free_var(placeholder);
}

// ---- the invariant checker and a randomized run ---------------------------------------------

TEST_F(Store, CheckerNamesTheBrokenInvariant) {
    // Sets up one link of each kind to break: #1 inside #0, #2 as a child of #0, and #2 as a user.
    make_n(3);
    db_change_location(1, 0, 0);
    set_parents(2, O(0));
    db_set_object_flag(2, OBJFLAG_USER);
    struct row {
        const char *id;
        Var Object::*field;
        Objid n;
        Var broken;
        const char *expected;
    } rows[] = {
        {"location without contents", &Object::contents, 0, new_list(0), "#1 is not in the contents"},
        {"contents without location", &Object::location, 1, O(NOTHING), "#1 is in the contents of #0"},
        {"anonymous in contents", &Object::contents, 0, list_of({O(1), anon_var(nullptr)}), "contents hold"},
        {"child without parent", &Object::parents, 2, O(NOTHING), "#2 is a child of #0"},
        {"parent without child", &Object::children, 0, new_list(0), "#2 names #0 as parent"},
        {"missing location", &Object::location, 2, O(9), "#2 is located in a missing object"},
    };
    for (const row &r : rows) {
        // A reference to the field itself is needed, because the row replaces it in the record.
        // The old value is set aside without a new reference, and after the check the broken one
        // is freed and the old one put back, so the rows do not affect each other.
        Var &field = rec(r.n)->*r.field;
        Var keep = field;
        field = r.broken;
        // One damaged field can break several rules at once, so the expected text is searched for
        // within the report instead of being compared with all of it.
        EXPECT_NE(db_check_invariants().find(r.expected), std::string::npos) << r.id << ": " << db_check_invariants();
        free_var(field);
        field = keep;
    }
    // The extra reference keeps the list available while an empty one takes its place, and it is
    // handed back at the end.
    Var users = var_ref(db_all_users());
    dbpriv_set_all_users(new_list(0));
    EXPECT_NE(db_check_invariants().find("#2 has the user flag but is not listed"), std::string::npos);
    dbpriv_set_all_users(users);
}

// A run of random creates, recreates, moves, flag changes, renumbers, anonymous objects and
// destroys, against a model of every object's location, with the checker after each step.
class Randomized : public Store {
  protected:
    // The fixed seed gives the same raw random numbers on every run, so a failure reported after
    // some step can be reproduced.
    std::mt19937 rng{20241217};
    std::map<Objid, Objid> location; // the model: every valid object and where it is

    Num pick(Num below) { return std::uniform_int_distribution<Num>(0, below - 1)(rng); }
    // The model must not be empty, or there would be nothing to pick from. step() sees to this by
    // choosing create() when no object is left.
    Objid any_object() {
        auto it = location.begin();
        std::advance(it, pick(static_cast<Num>(location.size())));
        return it->first;
    }
    bool inside(Objid what, Objid where) {
        // The full walk includes the start, so an object also counts as inside itself and move()
        // refuses to put it there.
        Var around = db_all_locations(O(where), true);
        bool found = ismember(O(what), around, 1);
        free_var(around);
        return found;
    }

    void create() {
        std::vector<Objid> free;
        // Starts at 1 because slot 0 cannot be asked for again once it has been recycled.
        for (Objid i = 1; i <= db_last_used_objid(); i++)
            if (!valid(i)) free.push_back(i);
        // When there are holes, about half the calls fill a random one; the others pass 0 and
        // append.
        Objid wanted = !free.empty() && pick(2) ? free[pick(static_cast<Num>(free.size()))] : 0;
        Objid n = db_create_object(wanted);
        if (wanted) {
            ASSERT_EQ(n, wanted);
        }
        location[n] = NOTHING;
    }
    void move() {
        Objid what = any_object();
        Objid where = pick(4) == 0 ? NOTHING : any_object();
        if (where != NOTHING && inside(what, where)) return; // a recursive move is refused
        Num length = where == NOTHING ? 0 : list_length(dbpriv_object_contents(rec(where)));
        // The position ranges from 0 to one past the length. With two objects in the container it
        // is 0 to 3, which covers the end, the front, the places between and just behind the last.
        db_change_location(what, where, static_cast<int>(pick(length + 2)));
        location[what] = where;
    }
    void destroy() {
        Objid n = any_object();
        // An object with contents cannot be destroyed, so they are moved out first, in the store
        // and in the model alike. Parents and children need no such care, since this run sets
        // none.
        while (list_length(dbpriv_object_contents(rec(n))) > 0) {
            Objid inner = dbpriv_object_contents(rec(n)).v.list[1].v.obj;
            db_change_location(inner, NOTHING, 0);
            location[inner] = NOTHING;
        }
        db_change_location(n, NOTHING, 0);
        db_destroy_object(n);
        location.erase(n);
    }
    void renumber() {
        Objid n = any_object(), r = db_renumber_object(n);
        if (r == n) return;
        // The new number was a free slot and so has no entry in the model yet. The entry is copied
        // before the old one is erased, and then the objects located in n are pointed to r.
        location[r] = location[n];
        location.erase(n);
        for (auto &entry : location)
            if (entry.second == n) entry.second = r;
    }
    void toggle_user() {
        Objid n = any_object();
        if (is_user(n)) db_clear_object_flag(n, OBJFLAG_USER);
        else db_set_object_flag(n, OBJFLAG_USER);
    }
    void anonymous() {
        Objid last = db_last_used_objid();
        // Giving the number back also gives back a free slot `last` (the rule of
        // db_set_last_used_objid).
        Objid expected = last >= 0 && !valid(last) ? last - 1 : last;
        // For example, if the highest number is 4 and slot 4 is free, the new object is #5. Giving
        // back down to 4 frees 5 and 4, so the highest number becomes 3, even if slot 3 is free as
        // well.
        Object *anon = db_make_anonymous(db_create_object(0), last);
        db_destroy_anonymous_object(anon);
        free_var(anon_var(anon));
        ASSERT_EQ(db_last_used_objid(), expected);
    }
    void give_back_numbers() {
        // The argument runs from -1 to the highest number: with 4 it is pick(6) - 1, from -1 to 4.
        // Only free slots can be given up, so the model does not change here.
        if (pick(2)) db_reset_last_used_objid();
        else db_set_last_used_objid(pick(db_last_used_objid() + 2) - 1);
    }

    void step() {
        // Of the 16 values, three create, five go to the other operations one each, and the
        // remaining eight move. Creating is three times as likely as destroying, so the table
        // grows over the run.
        switch (location.empty() ? 0 : pick(16)) {
        case 0: case 1: case 2: create(); break;
        case 3: destroy(); break;
        case 4: renumber(); break;
        case 5: toggle_user(); break;
        case 6: anonymous(); break;
        case 7: give_back_numbers(); break;
        default: move(); break;
        }
    }
    // Equal counts together with the check that each object in the model is valid mean that both
    // hold the same objects, so an extra object in the store is noticed too.
    std::string model_mismatch() {
        Objid count = 0;
        for (Objid i = 0; i <= db_last_used_objid(); i++) count += valid(i);
        if (count != static_cast<Objid>(location.size())) return "object count";
        for (const auto &[n, where] : location)
            if (!valid(n) || db_object_location(n) != where) return "location of #" + std::to_string(n);
        return "";
    }
};

TEST_F(Randomized, ThousandsOfStepsKeepTheInvariants) {
    for (int i = 0; i < 5000; i++) {
        step();
        // The first failure ends the run, so the step number in the message belongs to the step
        // that caused it and not to later damage.
        ASSERT_EQ(db_check_invariants(), "") << "after step " << i;
        ASSERT_EQ(model_mismatch(), "") << "after step " << i;
    }
    // Makes sure the steps did not run on a nearly empty table, where moves and renumbering would
    // have had little to do.
    EXPECT_GT(location.size(), 10u);
}

} // namespace
