// The database loader: the starter database and a hand-written file of each version family,
// loaded and converted; round trips of generated worlds; damaged files, each refused with its
// line and leaving the store empty and nothing allocated; the hierarchy's repairs; -m; and
// no panic dump while a load runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/garbage.h"
#include "database/hooks.h"
#include "database/waif.h"
#include "language/program.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/server.h"
#include "server/stand_ins.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/small_stack.h"
#include "support/values.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro and Clang through __has_feature. The Clang test
// is nested because a compiler without __has_feature could not parse it in the same condition.
#define VANTOREL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_LEAK_CHECK 1
#endif
#endif
#ifdef VANTOREL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The variable exists so that its initializer runs before main: an environment has to be
// registered before the tests start. GoogleTest takes ownership of the object and deletes it.
const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// Cuts the file name off the path the compiler was given, so
// ".../tests/database/db_file_load_test.cpp" gives ".../tests/database". Fixtures are then found
// beside the source and not in the build directory.
std::string source_dir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/'));
}

std::string fixture(const std::string &name) { return read_file(source_dir() + "/fixtures/" + name); }
std::string starter() { return read_file(source_dir() + "/../../db/starter.db"); }

// Wraps the pointer without taking a reference, so whoever passes the result on has to know whose
// reference it stands for.
Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

Object *rec(Objid n) { return dbpriv_find_object(n); }

std::string lit(Var v) { return literal(v); }

// The effective value of a property as its literal, or "none".
std::string prop(Var obj, const char *name) {
    Var v;
    db_prop_handle h = db_find_property(obj, name, &v);
    // A null pointer in the handle means that neither the object nor its ancestors have the
    // property.
    if (!h.ptr) return "none";
    std::string s = lit(v);
    // The value of a built-in property is made for the caller, who frees it; another property's
    // value still belongs to the object.
    if (h.built_in) free_var(v);
    return s;
}

// The lines that are not mere progress or phase lines: warnings, repairs and errors.
std::vector<std::string> remarkable(const std::string &log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Drops the 17 characters that stand before the message on a log line. A line too short to
        // have them is kept whole instead of making substr fail.
        std::string text = line.size() > 17 ? line.substr(17) : line;
        // Searching backwards from position 0 tests for a prefix. "VALIDAT" is cut short so that
        // it covers both "VALIDATE:" and "VALIDATING".
        bool routine = text.rfind("LOADING:", 0) == 0 || text.rfind("VALIDAT", 0) == 0 || text.rfind("UPGRAD", 0) == 0 ||
                       text.rfind("INTERN:", 0) == 0;
        // A routine prefix does not clear a line that reports a repair: "VALIDATE: #0.child = #9
        // <invalid> ... removed." starts like a phase line but must be returned.
        if (!routine || text.find("<invalid>") != std::string::npos || text.find("Cycle") != std::string::npos ||
            text.find(" not in ") != std::string::npos)
            out.push_back(text);
    }
    return out;
}

// Each test works in a fresh directory: the file to load is written as in.db, dumps go to
// out.db. The store is emptied again afterwards, whatever the test left.
class Load : public ::testing::Test {
  protected:
    std::string dir, in, out;

    void SetUp() override {
        // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vantorel-load-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        in = dir + "/in.db";
        out = dir + "/out.db";
        dbpriv_dump_retry_seconds = 0;
    }

    void TearDown() override {
        empty_store();
        // A global switch that one test turns on; left on, it would make the tests after it forget
        // their last moves too.
        clear_last_move = false;
        if (DIR *d = opendir(dir.c_str())) {
            // rmdir removes only an empty directory, so whatever a test wrote, the panic file
            // included, is unlinked first.
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }

    // After a successful load the anonymous objects are ordinary values: the last release of
    // each queues it for finalization, which is done here as the main loop would.
    static void empty_store() {
        free_var(take_pending_list());
        dbpriv_clear_store();
        // Destroying one anonymous object can release the last reference to another, which then
        // appears in the queue, so the queue is taken again until it comes back empty. The limit
        // of 1000 rounds keeps a fault from hanging the test run.
        for (int round = 0; round < 1000; round++) {
            std::vector<Var> queued = take_queued_anonymous_stand_in();
            if (queued.empty()) break;
            for (Var v : queued) {
                // The object is destroyed first and the queue's reference released second; the
                // other way round the pointer might no longer be good.
                db_destroy_anonymous_object(v.v.anon);
                free_var(v);
            }
        }
        Log_To_File quiet;
        gc_collect();
        // The waifs the store held go when their recycle step would run, a level a sweep.
        for (int round = 0; round < 1000 && destroyed_waif_count() > 0; round++) sweep_destroyed_waifs();
    }

    // Passes the two names through db_initialize as the server's command line would. Tests that
    // merely dump call it too, since the output name comes from here.
    void name_files(const std::string &input) {
        std::vector<char *> args = {const_cast<char *>(input.c_str()), out.data()};
        int argc = 2;
        // db_initialize is given the address of argv, so it needs a pointer variable of its own
        // and cannot take the vector's storage directly.
        char **argv = args.data();
        ASSERT_EQ(db_initialize(&argc, &argv), 1);
    }

    // Loads text as the input file; *log receives what the load logged.
    int load(const std::string &text, std::string *log = nullptr) {
        write_file(in, text);
        name_files(in);
        // Opened after the names are set, so that the text handed back covers db_load and nothing
        // before it.
        Log_To_File capture;
        int ok = db_load();
        if (log) *log = capture.text();
        return ok;
    }

    // What a shutdown dump of the store writes.
    std::string dump() {
        Log_To_File quiet;
        // A non-fatal check, because GoogleTest's fatal ones return without a value and so do not
        // fit a function that returns text.
        EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
        return read_file(out);
    }

    // text loads with no remarkable line, and writing the store gives text back.
    void expect_round_trip(const std::string &text) {
        std::string log;
        ASSERT_EQ(load(text, &log), 1) << log;
        EXPECT_EQ(remarkable(log), std::vector<std::string>{}) << log;
        EXPECT_EQ(db_check_invariants(), "");
        // Start-up queues the values pending finalization again.
        Var pending = take_pending_list();
        // Without this the values would be missing from the dump, and its section of pending
        // values would differ from the text that was loaded.
        for (Num i = 1; i <= list_length(pending); i++) queue_anonymous_object(pending.v.list[i]);
        free_var(pending);
        // Compares the whole file, so a change in order, spacing or number format fails as surely
        // as a lost object.
        EXPECT_EQ(dump(), text);
    }
};

// ---- sound files -----------------------------------------------------------------------------

TEST_F(Load, TheStarterDatabase) {
    std::string log;
    ASSERT_EQ(load(starter(), &log), 1) << log;
    EXPECT_EQ(remarkable(log), std::vector<std::string>{}) << "no warning: " << log;
    EXPECT_NE(log.find("LOADING: " + in + " done, will dump new database on " + out), std::string::npos);
    EXPECT_EQ(db_last_used_objid(), 2);
    EXPECT_EQ(lit(db_all_users()), "{#1}");
    EXPECT_TRUE(is_wizard(1) && is_user(1) && is_programmer(1));
    EXPECT_EQ(db_object_location(1), 2);
    EXPECT_EQ(lit(dbpriv_object_contents(rec(2))), "{#1}");
    for (Objid n : {0, 1, 2}) EXPECT_EQ(db_object_owner(n), 1) << n;
    EXPECT_EQ(db_check_invariants(), "");
    // The starter file has to be in the exact form the writer produces; an edit by hand that loads
    // well but is laid out differently fails here.
    EXPECT_EQ(dump(), starter()) << "written back byte for byte";
}

TEST_F(Load, TheLogOfALoad) {
    std::string log;
    ASSERT_EQ(load(fixture("v17.db"), &log), 1);
    std::vector<std::string> lines;
    std::istringstream text(log);
    // The INTERN lines are left out and the prefix is cut off; the remaining lines must match in
    // wording, number and order.
    for (std::string line; std::getline(text, line);)
        if (line.find("INTERN:") == std::string::npos) lines.push_back(line.substr(17));
    std::vector<std::string> expected = {
        "LOADING: " + in,
        "LOADING: Reading values pending finalization ...",
        "LOADING: Reading forked and suspended tasks ...",
        "LOADING: Reading list of formerly active connections ...",
        "LOADING: Reading 3 objects ...",
        "LOADING: Done reading 3 objects ...",
        "LOADING: Reading 1 objects ...",
        "LOADING: Done reading 1 objects ...",
        "VALIDATING the object hierarchies ...",
        "VALIDATE: Phase 1: Check for invalid objects ...",
        "VALIDATE: Phase 2: Check for cycles ...",
        "VALIDATE: Phase 3: Check for inconsistencies ...",
        "VALIDATING the object hierarchies ... finished.",
        "LOADING: Reading 1 Vesk verb programs ...",
        "LOADING: Done reading 1 verb programs ...",
        "LOADING: " + in + " done, will dump new database on " + out,
    };
    EXPECT_EQ(lines, expected);
}

// Several parents, a clear slot, an anonymous object reachable only from a property, a verb
// with its program.
TEST_F(Load, VersionSeventeen) {
    std::string log;
    ASSERT_EQ(load(fixture("v17.db"), &log), 1) << log;
    EXPECT_EQ(lit(db_object_parents(2)), "{#0, #1}");
    EXPECT_EQ(lit(db_object_children2(obj_var(1))), "{#2}");
    EXPECT_EQ(prop(obj_var(2), "color"), "\"red\"") << "the clear slot inherits";
    EXPECT_EQ(prop(obj_var(2), "size"), "7");
    EXPECT_EQ(lit(dbpriv_object_last_move(rec(2))), "[\"source\" -> #-1, \"time\" -> 1700000000]");
    Var friend_value;
    // The value is used where it stands, in the slot of #2, and no reference is taken; the object
    // must therefore stay until the checks are done.
    db_find_property(obj_var(2), "friend", &friend_value);
    ASSERT_EQ(friend_value.type, TYPE_ANON);
    Object *a = friend_value.v.anon;
    EXPECT_EQ(a->id, NOTHING) << "no longer numbered";
    EXPECT_TRUE(is_valid(friend_value));
    EXPECT_EQ(prop(friend_value, "color"), "\"red\"");
    EXPECT_EQ(db_last_used_objid(), 2) << "the anonymous object's number is not in use";
    db_verb_handle h = db_find_defined_verb(obj_var(2), "look", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(unparse_text(db_verb_program(h), true, false), "return this.color;\n");
    EXPECT_EQ(db_check_invariants(), "");
    // Although the anonymous object lost its number on loading, the dump has to give it the same
    // number again for the two texts to match.
    EXPECT_EQ(dump(), fixture("v17.db"));
}

// Versions below 15 have no last_move lines; below 13 a header of four counts and the tasks
// after the programs.
TEST_F(Load, VersionsFourteenAndTwelve) {
    for (const char *name : {"v14.db", "v12.db"}) {
        SCOPED_TRACE(name);
        std::string log;
        ASSERT_EQ(load(fixture(name), &log), 1) << log;
        EXPECT_EQ(remarkable(log), std::vector<std::string>{}) << log;
        // These formats carry no last move, so the loader supplies an empty map.
        for (Objid n : {0, 1}) EXPECT_EQ(lit(dbpriv_object_last_move(rec(n))), "[]") << n;
        EXPECT_EQ(lit(db_all_users()), "{#1}");
        EXPECT_EQ(prop(obj_var(1), "motd"), "\"Hello\"");
        EXPECT_EQ(unparse_text(db_verb_program(db_find_indexed_verb(obj_var(1), 1)), true, false), "return this.motd;\n");
        EXPECT_EQ(db_check_invariants(), "");
        // The second file has to be loaded into an empty store, as the first one was.
        empty_store();
    }
}

TEST_F(Load, VersionFourIsConverted) {
    std::string log;
    ASSERT_EQ(load(fixture("v4.db"), &log), 1) << log;
    EXPECT_EQ(remarkable(log), std::vector<std::string>{}) << log;
    EXPECT_NE(log.find("UPGRADING objects to new structure ... finished."), std::string::npos);
    // A recycled slot keeps its number in use: the highest number stays 4 although #4 is no
    // object.
    EXPECT_EQ(db_last_used_objid(), 4);
    EXPECT_FALSE(valid(4)) << "the recycled slot";
    // In this format the children are a chain running from sibling to sibling; the list has to
    // come out in the order of that chain.
    EXPECT_EQ(lit(db_object_children2(obj_var(0))), "{#1, #2, #3}");
    EXPECT_EQ(lit(db_object_parents(3)), "#0");
    EXPECT_EQ(lit(dbpriv_object_contents(rec(3))), "{#1}");
    EXPECT_EQ(db_object_location(1), 3);
    EXPECT_EQ(lit(dbpriv_object_last_move(rec(1))), "[]");
    EXPECT_EQ(prop(obj_var(3), "description"), "\"A root.\"");
    EXPECT_EQ(prop(obj_var(3), "exits"), "{}");
    EXPECT_EQ(unparse_text(db_verb_program(db_find_indexed_verb(obj_var(0), 1)), true, false),
              "return this.description;\n");
    EXPECT_EQ(db_check_invariants(), "");
}

TEST_F(Load, ForgettingLastMoves) {
    // Has to be set before the load, which is when the last moves are dropped. They then read as
    // 0, not as the empty map given to files that never had them.
    clear_last_move = true;
    ASSERT_EQ(load(fixture("v17.db")), 1);
    for (Objid n : {0, 1, 2}) EXPECT_EQ(lit(dbpriv_object_last_move(rec(n))), "0") << n;
}

TEST_F(Load, AReservedPropertyNameIsLoggedAndStays) {
    std::string text = fixture("v17.db");
    // The new name is capitalised, which shows that the test for reserved names ignores case. The
    // 7 is the length of "color" with its two line ends.
    text.replace(text.find("\ncolor\n"), 7, "\nLocation\n");
    std::string log;
    ASSERT_EQ(load(text, &log), 1) << log;
    EXPECT_EQ(remarkable(log), std::vector<std::string>{"*** DB_WARNING: Property #0.Location has a reserved name"});
    EXPECT_EQ(db_count_propdefs(obj_var(0)), 1);
}

// A reference to a missing object is repaired and the load goes on.
TEST_F(Load, MissingReferencesAreRepaired) {
    std::string text = starter();
    // A list is written as 4, its length, then a type and a value for each element, with type 1
    // for an object. Raising the length from 2 to 3 and inserting "1, 9" puts #9 in the middle, so
    // the repair has to close a gap.
    text.replace(text.find("4\n2\n1\n1\n1\n2\n"), 12, "4\n3\n1\n1\n1\n9\n1\n2\n"); // #0.children {#1, #9, #2}
    std::string log;
    ASSERT_EQ(load(text, &log), 1) << log;
    EXPECT_EQ(remarkable(log), std::vector<std::string>{"VALIDATE: #0.child = #9 <invalid> ... removed."});
    EXPECT_EQ(lit(db_object_children2(obj_var(0))), "{#1, #2}");
    EXPECT_EQ(db_check_invariants(), "");
}

// ---- generated worlds ------------------------------------------------------------------------

// A world of n objects with several parents, locations, users, values of every type nested
// in lists and maps, clear slots, verbs with programs, and anonymous objects reachable from
// properties, from each other and from the values pending finalization.
class World {
  public:
    // The standard fixes the sequence mt19937 gives for a seed, so a failing seed can be run
    // again.
    explicit World(unsigned seed) : random(seed) {}

    // Has to start with an empty store, because the loop counters are used as object numbers. The
    // objects are all made before the first is filled, so filling can refer to any of them.
    void build(Objid n) {
        for (Objid i = 0; i < n; i++) make_object(i);
        for (Objid i = 0; i < n; i++) fill(i);
        // A waif met inside a map before its class's record is read.
        Var early = mapinsert(new_map(), str_dup_var("w"), new_waif(n - 1, 0));
        db_add_propdef(obj_var(0), "early", early, 0, PROPFLAG_READ);
        free_var(early);
        Object *pending = anonymous_child(0);
        queue_anonymous_object(anon_var(pending));
        free_var(anon_var(pending));
    }

  private:
    std::mt19937 random;
    // Counts over the whole world, so no two objects define the same name. A repeated name could
    // make a change of parents fail with a conflict.
    int names = 0;

    // A number from 0 to below - 1. below must be positive, which is why callers test i before
    // asking for pick(i).
    Num pick(Num below) { return static_cast<Num>(random() % static_cast<unsigned>(below)); }

    void make_object(Objid i) {
        Objid o = db_create_object(-1);
        dbpriv_set_object_name(rec(o), str_dup(("object " + std::to_string(o)).c_str()));
        db_set_object_owner(o, pick(i + 1));
        Var parents = new_list(0);
        // Parents have lower numbers than the child, so no cycle can arise. setadd drops repeats,
        // so three draws may leave a single parent. #0 gets none.
        for (Num k = 0, count = i ? pick(4) : 0; k < count; k++) parents = setadd(parents, obj_var(pick(i)));
        // A single parent is stored as a bare object and several as a list, so the file contains
        // both forms.
        if (list_length(parents) == 1) db_change_parents(obj_var(o), parents.v.list[1], none);
        else if (list_length(parents) > 1) db_change_parents(obj_var(o), parents, none);
        free_var(parents);
        // The location also has a lower number, which keeps the chains of locations free of
        // cycles.
        if (i && pick(3) == 0) db_change_location(o, pick(i), 0);
        if (pick(5) == 0) db_set_object_flag(o, OBJFLAG_USER);
        // OBJFLAG_READ is a bit position: a draw from 0 to 3 sets neither, one or both of the two
        // flags starting there.
        rec(o)->flags |= static_cast<int32_t>(pick(4)) << OBJFLAG_READ;
        std::string name = "p" + std::to_string(names++);
        Var v = value(3);
        db_add_propdef(obj_var(o), name.c_str(), v, o, static_cast<unsigned>(pick(8)));
        free_var(v);
    }

    Object *anonymous_child(Objid parent) {
        // Read before the object is created, because db_make_anonymous is given the highest number
        // as it stood without it.
        Objid last = db_last_used_objid();
        Objid a = db_create_object(-1);
        db_set_object_owner(a, parent);
        db_change_parents(obj_var(a), obj_var(parent), none);
        return db_make_anonymous(a, last);
    }

    // A value of any type, lists and maps `depth` levels down at most.
    Var value(int depth) {
        // With depth 0 the draw stops at case 8, so no list or map can be chosen and the recursion
        // ends. Otherwise 9 and 10 are nested values, and 11 falls to the default.
        switch (pick(depth > 0 ? 12 : 9)) {
        case 0: return int_var(static_cast<Num>(random()) * (pick(2) ? 1 : -1));
        // Ranges from #-1 to #48, so the references include one to no object.
        case 1: return obj_var(pick(50) - 1);
        case 2: return str_dup_var(("text " + std::to_string(random())).c_str());
        case 3: return err_var(static_cast<error>(pick(E_INTRPT + 1)));
        // Dividing by 7 gives fractions with no short decimal form, so a writer that rounds them
        // would fail the round trip.
        case 4: return float_var(static_cast<double>(random()) / 7.0);
        case 5: return bool_var(pick(2));
        case 6: return none;
        case 7: return str_dup_var("");
        // The lowest integer has no positive counterpart, so code that reads the digits first and
        // negates afterwards would overflow on it.
        case 8: return int_var(INT64_MIN);
        case 9: {
            Var l = new_list(0);
            for (Num k = pick(4); k > 0; k--) l = listappend(l, value(depth - 1));
            return l;
        }
        case 10: {
            Var m = new_map();
            // A repeated key replaces the earlier entry, so a map may end up smaller than the
            // count drawn. C++ leaves open whether the key or the value is drawn first, so a seed
            // names the same world for one build but perhaps not for another compiler.
            for (Num k = pick(4); k > 0; k--) m = mapinsert(m, key(), value(depth - 1));
            return m;
        }
        default: return int_var(0);
        }
    }

    // Keys are numbers, strings and objects. A list must not be drawn here, since the loader
    // refuses one as a map key.
    Var key() {
        switch (pick(3)) {
        case 0: return int_var(pick(100));
        case 1: return str_dup_var(("k" + std::to_string(pick(100))).c_str());
        default: return obj_var(pick(10));
        }
    }

    // Writes straight into the object's slots, which count from 0, and takes over the reference to
    // v. The old value is freed before it is overwritten.
    void set_slot(Objid o, Num slot, Var v) {
        Pval &p = rec(o)->propvals[slot];
        free_var(p.value);
        p.value = v;
    }

    // Waifs of class o: one with a stored value holding another waif, met twice in one value
    // and once more through a map, so that the file has "c" and "r" records.
    void add_waifs(Objid o) {
        // The object's number is part of both names, so a descendant that also gets waifs does not
        // define an inherited name again.
        std::string colour = ":colour" + std::to_string(o), held = "held" + std::to_string(o);
        Var plain = str_dup_var("plain");
        db_add_propdef(obj_var(o), colour.c_str(), plain, o, PROPFLAG_READ | PROPFLAG_WRITE);
        free_var(plain);
        Var inner = new_waif(o, o), outer = new_waif(o, o);
        // The class defines the property with a leading colon, and the waif is given the name
        // without it, hence the + 1. The list takes over the reference to inner.
        ASSERT_EQ(waif_put_prop(outer.v.waif, colour.c_str() + 1, list_of({inner, value(1)}), o), E_NONE);
        Var m = mapinsert(new_map(), str_dup_var("w"), var_ref(outer));
        // outer's three places use up three references: its first one and two from var_ref, one of
        // them inside the map. The writer meets it in full once and as a repeat twice.
        Var both = list_of({var_ref(outer), outer, m});
        db_add_propdef(obj_var(o), held.c_str(), both, o, PROPFLAG_READ);
        free_var(both);
    }

    void fill(Objid o) {
        Object *r = rec(o);
        // The slots of the object's own properties come first, propdefs.cur of them, so the loop
        // starts at the inherited ones. An own slot must not become clear: the loader refuses a
        // clear value on the object that defines the property.
        for (Num s = r->propdefs.cur; s < r->propval_count; s++) {
            // One draw in four clears the slot, one stores a new value, and two leave the slot as
            // it came from the parent.
            Num roll = pick(4);
            if (roll == 0) set_slot(o, s, clear);
            else if (roll == 1) set_slot(o, s, value(2));
        }
        if (pick(4) == 0) {
            Object *a = anonymous_child(pick(o + 1));
            Object *b = anonymous_child(pick(o + 1));
            // a refers to b, and the object to both.
            db_add_propdef(anon_var(a), "other", anon_var(b), o, PROPFLAG_READ);
            // Slot 0 belongs to the property make_object defined on this object. The list takes
            // over the two references that anonymous_child returned.
            set_slot(o, 0, list_of({anon_var(a), anon_var(b)}));
        }
        if (pick(3) == 0) add_waifs(o);
        if (pick(3) == 0) {
            // The preposition is drawn from -2 to 14. A 15 would lie past the table, and the
            // loader would refuse the world's own dump.
            db_add_verb(obj_var(o), str_dup("v*erb w"), o, VERBFLAG_READ | VERBFLAG_EXEC, static_cast<db_arg_spec>(pick(3)),
                        static_cast<db_prep_spec>(pick(17) - 2), static_cast<db_arg_spec>(pick(3)));
            // A verb without a program, so that the file has fewer programs than verbs and the
            // loader must match them by verb number.
            db_add_verb(obj_var(o), str_dup("nocode"), o, 0, ASPEC_NONE, PREPSPEC_NONE, ASPEC_NONE);
            std::string source = "x = " + std::to_string(o) + ";\nif (x > 3)\n  return {x, \"s\", 1.5};\nendif\nreturn x;";
            // Index 1 is the first verb, "v*erb w", as verbs are counted from 1 here.
            db_set_verb_program(db_find_indexed_verb(obj_var(o), 1), compile_source(source));
        }
    }
};

TEST_F(Load, GeneratedWorldsRoundTrip) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        World(seed).build(60);
        ASSERT_EQ(db_check_invariants(), "");
        write_file(in, "");
        name_files(in);
        std::string first = dump();
        // Guards the generator: a seed that made no anonymous object would let the round trip pass
        // without testing one. The next line does the same for repeated waifs.
        EXPECT_NE(first.find("\n12\n"), std::string::npos) << "anonymous objects were written";
        EXPECT_NE(first.find("\nr "), std::string::npos) << "a waif was met twice";
        // The loaded world must come from the text alone, so the one that was generated is removed
        // first.
        empty_store();
        expect_round_trip(first);
        empty_store();
    }
}

// ---- damaged files ---------------------------------------------------------------------------

// The text with the first `from` after the first `after` replaced by `to`.
std::string edited(std::string text, const std::string &after, const std::string &from, const std::string &to) {
    // The search for from begins at the first character of after, not past its end, so the two may
    // overlap. With an empty after it begins at the top of the file.
    size_t at = text.find(from, text.find(after));
    // A fixture that has changed is reported here, instead of an unedited file being taken for a
    // damaged one.
    if (at == std::string::npos) ADD_FAILURE() << "no " << from << " after " << after;
    else text.replace(at, from.size(), to);
    return text;
}

// Keeps the marker itself. If it is missing, the text returned has no valid header, so the row
// fails on its expected message and the lost marker is noticed.
std::string cut_after(const std::string &text, const std::string &marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? "cut point missing" : text.substr(0, at + marker.size());
}

// Nothing the failed load made stays: the store, the server's sections and every block.
void expect_nothing_left(const char *id) {
    EXPECT_EQ(db_last_used_objid(), -1) << id;
    EXPECT_EQ(list_length(db_all_users()), 0) << id;
    // Asked for the next number above the lowest possible one, the store answers INT64_MAX when it
    // has no anonymous object left.
    EXPECT_EQ(dbpriv_next_anonymous_number(INT64_MIN), INT64_MAX) << id;
    Var pending = take_pending_list();
    EXPECT_EQ(list_length(pending), 0) << id;
    free_var(pending);
    EXPECT_TRUE(take_queued_anonymous_stand_in().empty()) << id;
    // Run before the leak check, so that blocks still waiting for the collector are not reported
    // as leaked.
    gc_collect();
#ifdef VANTOREL_LEAK_CHECK
    // This form of the check reports leaks and returns, so it can run after every row and name the
    // row that leaked.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << id << ": the failed load leaked";
#endif
}

TEST_F(Load, DamagedFilesAreRefused) {
    const std::string v17 = fixture("v17.db"), v4 = fixture("v4.db"), v12 = fixture("v12.db");
    // Opens one list of one element inside another, twice as deep as overflowing_depth, and then
    // ends. The innermost list promises one element with no bytes left, hence the expected "Bad
    // list length 1".
    std::string deep = "4\n1\n";
    for (int i = 0; i < 2 * overflowing_depth; i++) deep += "4\n1\n";
    // logged is a part of the message the load must give. The rows with huge counts expect the
    // refusal at the count itself, 5000 users for example, and not after a long attempt to read
    // them.
    struct row {
        const char *id;
        std::string text;
        std::string logged;
    } rows[] = {
        {"an empty file", "", "READ_DB_FILE: Bad header"},
        {"a version past ours", "** Ostrevan Database, Format Version 18 **\n0\n", "READ_DB_FILE: Unknown DB version number: 18"},
        {"a header of three counts", "1\n2\n3\n", "READ_DB_FILE: Bad header"},
        {"a user count that is no number", edited(v17, "**\n", "0\n", "zero\n"), "READ_DB_FILE: Bad number of users"},
        {"more users than bytes", edited(v17, "**\n", "0\n", "5000\n"), "READ_DB_FILE: Bad number of users"},
        {"a negative user count", edited(v17, "**\n", "0\n", "-1\n"), "READ_DB_FILE: Bad number of users"},
        {"cut in the users", cut_after(starter(), "17 **\n1\n"), "READ_DB_FILE: Bad number of users"},
        {"cut before the pending values", cut_after(v17, "17 **\n0\n"), "READ_DB_FILE: Can't read values pending finalization."},
        {"pending values miscounted", edited(v17, "", "0 values", "9 values"), "READ_DB_FILE: Can't read task queue."},
        {"pending values past the bytes", edited(v17, "", "0 values", "900 values"), "READ_DB_FILE: Can't read values pending finalization."},
        {"cut in the tasks", cut_after(v17, "0 clocks\n"), "READ_DB_FILE: Can't read task queue."},
        {"a task the stand-in cannot read", edited(v17, "", "0 queued", "1 queued"), "READ_DB_FILE: Can't read task queue."},
        {"bad connections", edited(v17, "", "0 active", "x active"), "DB_READ: Can't read active connections."},
        {"cut before the objects", cut_after(v17, "listeners\n"), "READ_DB_FILE: Bad object count"},
        {"more objects than bytes", edited(v17, "listeners\n", "3\n", "3000\n"), "READ_DB_FILE: Bad object count"},
        {"a negative object count", edited(v17, "listeners\n", "3\n", "-3\n"), "READ_DB_FILE: Bad object count"},
        {"cut inside a record", cut_after(v17, "#1\nmixin\n"), "READ_DB_FILE: Bad object #1."},
        {"cut inside a value", cut_after(v17, "source\n1\n"), "READ_DB_FILE: Bad object #2."},
        {"a gap in the numbers", edited(v17, "", "#1\n", "#5\n"), "VALIDATE: Record #5 stands where #1 belongs."},
        {"a record line with more", edited(v17, "", "#1\n", "#1 here\n"), "READ_DB_FILE: Bad object #1."},
        {"a preposition past the table", edited(v17, "look l\n", "-1\n", "15\n"), "VALIDATE: #2:0 has preposition 15."},
        {"a bad argument specifier", edited(v17, "look l\n", "85\n", "245\n"), "VALIDATE: #2:0 has permission word 245."},
        {"more verbs than bytes", edited(v17, "#2\n", "1\nlook l", "9999\nlook l"), "READ_DB_FILE: Bad verb count 9999 for #2."},
        {"a negative property count", edited(v17, "#1\n", "1\nsize\n", "-1\nsize\n"), "READ_DB_FILE: Bad property definition count -1 for #1."},
        {"more property values than bytes", edited(v17, "friend\n", "3\n12\n", "999\n12\n"), "READ_DB_FILE: Bad property value count 999 for #2."},
        {"too few property values", edited(v17, "#1\n", "size\n1\n0\n3\n1\n1\n", "size\n0\n"),
         "VALIDATE: #1 has 0 property values for 1 properties."},
        {"too few property values on an anonymous object", edited(v17, "#3\n", "0\n0\n1\n5\n0\n1\n", "0\n0\n0\n"),
         "VALIDATE: #3 has 0 property values for 1 properties."},
        {"a clear value on its definer", edited(v17, "#0\n", "2\nred\n", "5\n"), "VALIDATE: #0.color is clear on the object that defines it."},
        {"a clear value in a list", edited(v17, "#0\n", "2\nred\n", "4\n1\n5\n"), "DBIO_READ_VAR: Type 5 out of place"},
        {"a clear location", edited(v17, "#1\nmixin\n0\n1\n", "1\n-1\n", "5\n"), "DBIO_READ_VAR: Type 5 out of place"},
        {"a catch marker in a slot", edited(v17, "#0\n", "2\nred\n", "7\n1\n"), "DBIO_READ_VAR: Type 7 out of place"},
        {"a list as a map key", edited(v17, "#2\n", "10\n2\n2\nsource", "10\n2\n4\n0\n1\n-1\n2\nsource"), "DBIO_READ_VAR: Bad map key (type 4)"},
        {"deep nesting cut short", cut_after(v17, "color\n1\n") + deep, "DBIO_READ_VAR: Bad list length 1"},
        {"parents of the wrong type", edited(v17, "#2\n", "4\n2\n1\n0\n1\n1\n", "2\nzero\n"),
         "VALIDATE: #2.parents is not an object or list of objects."},
        {"a cycle of locations", edited(edited(starter(), "#0\n", "1\n-1\n", "1\n2\n"), "The First Room\n", "1\n-1\n", "1\n0\n"),
         "VALIDATE: Cycle in location chain of #0."},
        {"a parent that does not list its child", edited(starter(), "#0\n", "4\n2\n1\n1\n1\n2\n", "4\n1\n1\n1\n"),
         "VALIDATE: #2 not in it's parent's (#0) children."},
        {"a child named twice", edited(starter(), "#0\n", "4\n2\n1\n1\n1\n2\n", "4\n3\n1\n1\n1\n2\n1\n2\n"),
         "VALIDATE: #2 is named twice in #0's children."},
        {"a user without the user flag", edited(starter(), "Wizard\n", "7\n", "6\n"), "VALIDATE: User #1 lacks the user flag."},
        {"a user that does not exist", edited(starter(), "**\n", "1\n1\n", "2\n1\n7\n"), "VALIDATE: User #7 does not exist."},
        {"a user flag without the list", edited(starter(), "**\n", "1\n1\n", "0\n"), "VALIDATE: #1 has the user flag but is not listed as a user."},
        {"an anonymous number among the permanent ones", edited(v17, "friend\n", "12\n3\n", "12\n2\n"),
         "DB_READ_ANONYMOUS: Bad anonymous object number 2"},
        {"an anonymous number past the file", edited(v17, "friend\n", "12\n3\n", "12\n99999\n"),
         "DB_READ_ANONYMOUS: Bad anonymous object number 99999"},
        {"an unfilled placeholder", edited(v17, "friend\n", "12\n3\n", "12\n4\n"), "READ_DB_FILE: Bad object #0."},
        {"a placeholder past every batch", edited(edited(v17, "friend\n", "12\n3\n", "12\n3\n"), "#3\n", "0\n0\n1\n5\n", "0\n0\n1\n12\n4\n"),
         "READ_DB_FILE: Anonymous object #4 has no record."},
        {"a batch for no anonymous object", edited(v17, "", "0\n1\n#2:0", "1\n#4\n\n0\n0\n1\n-1\n10\n0\n4\n0\n1\n-1\n4\n0\n0\n0\n0\n0\n1\n#2:0"),
         "READ_DB_FILE: Bad object #0."},
        {"an anonymous object with contents", edited(v17, "#3\n", "4\n0\n1\n0\n", "4\n1\n1\n0\n1\n0\n"),
         "VALIDATE: Anonymous object #3 has a location, contents or children."},
        {"no end of the batches", cut_after(v17, "#3\n\n0\n0\n1\n-1\n10\n0\n4\n0\n1\n0\n4\n0\n0\n0\n1\n5\n0\n1\n"),
         "READ_DB_FILE: Bad object count header"},
        {"no program count", v17.substr(0, v17.find("1\n#2:0")), "READ_DB_FILE: Bad verb count header"},
        {"a bad program header", edited(v17, "", "#2:0\n", "#2-0\n"), "READ_DB_FILE: Bad program header, i = 1."},
        {"a program for no object", edited(v17, "", "#2:0\n", "#7:0\n"), "READ_DB_FILE: Verb for non-existant object: #7:0."},
        {"a program for no verb", edited(v17, "", "#2:0\n", "#2:1\n"), "READ_DB_FILE: Unknown verb index: #2:1."},
        {"a program without its dot", cut_after(v17, "return this.color;\n"), "READ_DB_FILE: Unparsable program #2:0."},
        {"a program that does not compile", edited(v17, "", "return this.color;", "return (;"), "READ_DB_FILE: Unparsable program #2:0."},
        {"old: a gap in the numbers", edited(v4, "", "#2\n", "#3\n"), "VALIDATE: Record #3 stands where #2 belongs."},
        {"old: a cycle of siblings", edited(v4, "#3\nThe Room\n", "\n0\n-1\n-1\n", "\n0\n-1\n2\n"), "VALIDATE: Cycle in `child' chain of #0"},
        {"old: a child not in its parent's chain", edited(v4, "#1\nWizard\n", "\n0\n-1\n2\n", "\n0\n-1\n-1\n"),
         "VALIDATE: #2 not in parent (#0)'s child list."},
        {"old: a chain that joins another", edited(v4, "#1\nWizard\n", "\n0\n-1\n2\n", "\n0\n1\n2\n"),
         "VALIDATE: #1 erroneously on #1's child list."},
        {"old: a property count off", edited(v4, "#2\n", "0\n0\n1\n5\n1\n1\n", "0\n0\n0\n"),
         "VALIDATE: #2 has 0 property values for 1 properties."},
        {"old: cut in the tasks", cut_after(v4, ".\n0 clocks\n"), "READ_DB_FILE: Can't read task queue."},
        {"twelve: a program count past the bytes", edited(v12, "**\n", "2\n1\n", "2\n900\n"), "READ_DB_FILE: Bad header"},
    };
    for (const row &r : rows) {
        std::string log;
        int ok = 0;
        // With little stack, a reader that called itself for each level of nesting would crash on
        // the deep row instead of refusing it.
        run_on_small_stack([&] { ok = load(r.text, &log); });
        EXPECT_EQ(ok, 0) << r.id;
        EXPECT_NE(log.find(r.logged), std::string::npos) << r.id << ": " << log;
        EXPECT_NE(log.find("DB_LOAD: Cannot load database!"), std::string::npos) << r.id;
        // Checked after every row and not once at the end, so that leftovers are put down to the
        // file that caused them.
        expect_nothing_left(r.id);
    }
}

// Every prefix of a sound file is refused, never loaded as a smaller world, except that the
// old layout may end before its suspended tasks: those sections end at the end of the file.
TEST_F(Load, EveryTruncationIsRefused) {
    const std::string v17 = fixture("v17.db"), v4 = fixture("v4.db");
    // Pairs each file with the shortest length at which it may load. For the old layout that is
    // the start of its suspended tasks.
    for (auto [text, loads_from] : {std::pair{v17, v17.size()}, std::pair{v4, v4.find("0 suspended tasks")}}) {
        // Tries every third length, starting with the empty file, which keeps the number of loads
        // down while still cutting inside lines as well as between them.
        for (size_t cut = 0; cut < loads_from; cut += 3) {
            EXPECT_EQ(load(text.substr(0, cut)), 0) << "cut at " << cut;
            // Needed in case a prefix did load: its objects must not spoil the lengths that
            // follow.
            empty_store();
        }
    }
    // Shows that the bound used above is exact: cut right before the section, the file loads.
    EXPECT_EQ(load(v4.substr(0, v4.find("0 suspended tasks"))), 1);
}

// ---- panics while loading --------------------------------------------------------------------

// What db_load_in_progress answered each time the log received a line.
std::vector<bool> answers;

ssize_t recording_write(void *, const char *, size_t n) {
    answers.push_back(db_load_in_progress());
    // Reports the whole block as written; a smaller number would make the stream treat the write
    // as failed.
    return static_cast<ssize_t>(n);
}

// The panic routine consults db_load_in_progress: it writes no panic dump over the file
// being loaded. The query holds for the whole load, whether it succeeds or fails.
TEST_F(Load, TheLoadIsInProgressFromItsFirstLineToItsLast) {
    cookie_io_functions_t io{nullptr, recording_write, nullptr, nullptr};
    FILE *log = fopencookie(nullptr, "w", io);
    // Without buffering, each write reaches the callback while the load is running. A buffered
    // stream could deliver lines after db_load had returned, and the recorded answers would be
    // wrong. setvbuf has to come before the first use of the stream.
    setvbuf(log, nullptr, _IONBF, 0);
    FILE *saved = get_log_file();
    // One file that loads and one whose header is bad, so that both ways out of db_load are
    // covered.
    for (const std::string &text : {fixture("v17.db"), std::string("1\n2\n")}) {
        write_file(in, text);
        name_files(in);
        answers.clear();
        set_log_file(log);
        int ok = db_load();
        // The old log comes back before the checks, so that nothing logged later is recorded as
        // part of the load.
        set_log_file(saved);
        // Makes sure that something was recorded, since counting the false answers in an empty
        // list would give 0 as well.
        EXPECT_GT(answers.size(), 3u);
        EXPECT_EQ(std::count(answers.begin(), answers.end(), false), 0) << "loaded: " << ok;
        EXPECT_FALSE(db_load_in_progress());
        empty_store();
    }
    fclose(log);
}

// Outside a load the panic routine writes the panic file.
TEST_F(Load, APanicOutsideALoadWritesThePanicDump) {
    write_file(in, "");
    // The panic ends its process, so it runs in a child and the parent looks at what was left
    // behind.
    pid_t child = fork();
    if (child == 0) {
        name_files(in);
        // Keeps the panic's log lines out of the test output; the change affects the child alone.
        set_log_file(fopen("/dev/null", "w"));
        panic_vesk("a test panic");
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The child has to die by abort. A normal exit, or another signal such as a crash during the
    // dump, fails the test.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    struct stat st;
    EXPECT_EQ(stat((out + ".PANIC").c_str(), &st), 0);
}

} // namespace
