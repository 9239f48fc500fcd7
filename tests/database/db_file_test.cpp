// The database writer: a small world byte for byte against data/small_world.db with its log
// lines; retries that write what a clean dump writes; failures at every step and at every
// size the file system allows, each leaving the old file as it was; checkpoint children that
// fail, are killed at random moments, coalesce requests or give way to the final dump; the
// permissions and names of new files; db_flush and db_disk_size.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "language/program.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/files.h"
#include "support/values.h"

namespace {

// Runs at static initialization, before any test starts. GoogleTest takes ownership of the
// environment and deletes it itself, so the pointer only gives the call a place at namespace scope
// and must not be deleted.
const auto *registry = ::testing::AddGlobalTestEnvironment(new builtin_registry);

// The data directory is found from the path of this source file as the compiler was given it, not
// from a run-time setting. A relative path therefore resolves only from the directory it was
// relative to.
std::string fixture(const char *name) {
    std::string here = __FILE__;
    return read_file(here.substr(0, here.rfind('/')) + "/data/" + name);
}

// The log of the test's body, its lines without their time stamps (errors keep "*** ").
struct Captured_Log {
    // Initialized before the constructor's body, so set_log_file gets an open stream. The file has
    // no name in the test's directory, so it never shows up in files().
    FILE *file = tmpfile();
    Captured_Log() { set_log_file(file); }
    ~Captured_Log() {
        // The logger lets go of the stream before it is closed; in the other order a later log
        // line would be written to a closed FILE.
        set_log_file(nullptr);
        fclose(file);
    }
    // Can be called repeatedly while logging goes on. The flush brings this process's buffered
    // text into the file, and pread takes explicit offsets, so the shared file position that this
    // process and forked children write at does not move.
    std::vector<std::string> lines() {
        fflush(file);
        std::string all;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(file), buffer, sizeof buffer, at)) > 0; at += n) all.append(buffer, n);
        std::vector<std::string> result;
        std::istringstream in(all);
        // The first 17 characters are the time stamp: a line of 20 characters keeps its last 3.
        // Lines of 17 or fewer are kept whole, since substr(17) throws on a shorter string.
        for (std::string line; std::getline(in, line);) result.push_back(line.size() > 17 ? line.substr(17) : line);
        return result;
    }
    bool has(const std::string &line) {
        for (const std::string &l : lines())
            if (l == line) return true;
        return false;
    }
    // A line shorter than the prefix compares unequal and adds 0, so no length check is needed.
    int count_starting(const std::string &prefix) {
        int n = 0;
        for (const std::string &l : lines()) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};

// Wraps the pointer without taking a reference. A caller that stores the value somewhere passes it
// through var_ref first; TearDown uses the bare form to give up the reference that make_anonymous
// kept.
Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

Object *rec(Objid n) { return dbpriv_find_object(n); }

// In a fresh world numbers are handed out from 0 upward, and the tests rely on that by naming
// objects as literals. The owner may be the object about to be made: the wizard of the small world
// is made as #1 with owner 1.
Objid make(const char *name, Objid owner) {
    Objid n = db_create_object(-1);
    dbpriv_set_object_name(rec(n), str_dup(name));
    db_set_object_owner(n, owner);
    return n;
}

// Callers hand over their reference: they pass a fresh value or a var_ref and free nothing
// afterwards. This differs from db_add_propdef, after which the caller frees its own value.
void set_value(Var obj, const char *property, Var value) {
    db_set_property_value(db_find_property(obj, property, nullptr), value);
}

// Positions count from 1. A source that does not compile ends only this helper, because ASSERT_NE
// returns from the function it stands in; the calling test goes on with the failure recorded.
void add_program(Var obj, int position, const char *source) {
    Program *prog = compile_source(source);
    ASSERT_NE(prog, nullptr) << source;
    db_set_verb_program(db_find_indexed_verb(obj, position), prog);
}

// Each test builds its world in a fresh directory that db_initialize names, and takes both
// apart again.
class Dump : public ::testing::Test {
  protected:
    std::string dir, in, out;
    // Holds one reference to each anonymous object made, so that they live until TearDown destroys
    // them even if no property refers to them.
    std::vector<Object *> anonymous;

    // Also called directly by tests that need a new world per round, each time after TearDown, so
    // every call has to leave the complete starting state.
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/vantorel-dump-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        in = dir + "/in.db";
        out = dir + "/out.db";
        // These three bytes are no database and are never loaded here; only their size counts,
        // which db_disk_size reports as 3 until a dump has been made.
        write_file(in, "xyz");
        // There is no program name in front: db_initialize is given the two file names alone and
        // takes both, which leaves argc at 0.
        std::vector<char *> args = {in.data(), out.data()};
        int argc = 2;
        char **argv = args.data();
        ASSERT_EQ(db_initialize(&argc, &argv), 1);
        EXPECT_EQ(argc, 0);
        // Retries follow at once, which is why the expected log line says "Waiting 0 seconds".
        dbpriv_dump_retry_seconds = 0;
        dbpriv_dump_fault = nullptr;
    }

    void TearDown() override {
        // The hooks read state that belongs to the test or to one round of its loop, so the hook
        // goes before that state can be used again.
        dbpriv_dump_fault = nullptr;
        // The cycle collector may hold an anonymous block as a possible root until it runs:
        // a list that outlives the collector's own keeps it reachable.
        static auto &held_by_the_collector = *new std::vector<Object *>;
        for (Object *a : anonymous) {
            db_destroy_anonymous_object(a);
            free_var(anon_var(a)); // the reference make_anonymous kept
            held_by_the_collector.push_back(a);
        }
        anonymous.clear();
        // Locations are cleared in one pass and parents in the next, before anything is destroyed,
        // so no object goes while another still names it as its place or parent. Recycled numbers
        // are skipped by valid().
        for (Objid n = 0; n <= db_last_used_objid(); n++)
            if (valid(n)) db_change_location(n, NOTHING, 0);
        for (Objid n = 0; n <= db_last_used_objid(); n++)
            if (valid(n)) db_change_parents(obj_var(n), nothing, none);
        for (Objid n = 0; n <= db_last_used_objid(); n++)
            if (valid(n)) db_destroy_object(n);
        // Without this the next world would not start at #0, and literal object numbers and the
        // fixture would no longer match.
        db_reset_last_used_objid();
        clear_last_move = false;
        // files() has read the whole directory before the first unlink, so the listing is not
        // disturbed; rmdir then needs the directory to be empty.
        for (const std::string &name : files()) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }

    // The set puts the names in order, since readdir returns them in no particular one, and lets
    // tests compare with a literal set. A directory that cannot be opened gives an empty set.
    std::set<std::string> files() {
        std::set<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    // The last number is noted before the object is made, so that db_make_anonymous can give the
    // new one back. With #3 as the last, the object is made as #4, loses its number, and #4 is
    // free again. The returned pointer is borrowed: the reference stays in `anonymous`.
    Object *make_anonymous(Objid parent, Objid owner) {
        Objid last = db_last_used_objid();
        Objid n = make("", owner);
        db_change_parents(obj_var(n), obj_var(parent), none);
        anonymous.push_back(db_make_anonymous(n, last));
        return anonymous.back();
    }

    // The world of data/small_world.db: users, a recycled number, locations, inherited and
    // own property values, verbs with and without programs, and an anonymous object with a
    // verb of its own, reachable only from a property.
    void build_small_world() {
        clear_last_move = true;
        // The declarators are evaluated from left to right, so the system object is #0 and the
        // wizard #1. The next object takes #2 and is destroyed, and the room still gets #3: the
        // hole is not filled, which gives the file its recycled record.
        Objid sys = make("System Object", 0), wizard = make("Wizard", 1);
        make("recycled", 0);
        db_destroy_object(2);
        Objid room = make("The Room", 1);
        db_set_object_flag(sys, OBJFLAG_PROGRAMMER);
        db_set_object_flag(sys, OBJFLAG_WIZARD);
        for (db_object_flag f : {OBJFLAG_USER, OBJFLAG_PROGRAMMER, OBJFLAG_WIZARD}) db_set_object_flag(wizard, f);
        db_change_parents(obj_var(wizard), obj_var(sys), none);
        db_change_parents(obj_var(room), obj_var(sys), none);
        db_change_location(wizard, room, 0);
        // A fixed time in place of the clock, set after the move above, so that the file comes out
        // the same on every run.
        rec(wizard)->last_move = map_of({{str_dup_var("time"), int_var(1700000000)}, {str_dup_var("source"), nothing}});
        Var greeting = str_dup_var("Hello");
        db_add_propdef(obj_var(sys), "greeting", greeting, wizard, PROPFLAG_READ);
        free_var(greeting);
        db_add_propdef(obj_var(sys), "anon_ref", zero, wizard, PROPFLAG_READ | PROPFLAG_CHOWN);
        Var exits = list_of({obj_var(sys), float_var(0.5)});
        db_add_propdef(obj_var(room), "exits", exits, wizard, PROPFLAG_READ | PROPFLAG_WRITE);
        free_var(exits);
        // The room inherits this property from #0; setting it here gives the room a value of its
        // own, while the wizard goes on inheriting "Hello".
        set_value(obj_var(room), "greeting", str_dup_var("Welcome"));
        db_add_verb(obj_var(sys), str_dup("do_login_command"), wizard, VERBFLAG_READ | VERBFLAG_EXEC, ASPEC_ANY, PREPSPEC_NONE, ASPEC_ANY);
        db_add_verb(obj_var(sys), str_dup("look l"), wizard, VERBFLAG_READ, ASPEC_THIS, PREPSPEC_ANY, ASPEC_NONE);
        db_add_verb(obj_var(sys), str_dup("greet"), wizard, VERBFLAG_READ | VERBFLAG_EXEC | VERBFLAG_DEBUG, ASPEC_THIS,
                    static_cast<db_prep_spec>(3), ASPEC_THIS);
        // Only the first and third verbs get programs. With the one on the anonymous object that
        // makes the 3 programs the log counts, and the second verb covers the case of a verb
        // without one.
        add_program(obj_var(sys), 1, "return 1;");
        add_program(obj_var(sys), 3, "if (args)\n  return args[1];\nendif\nreturn this.greeting;");
        Object *a = make_anonymous(sys, wizard);
        dbpriv_set_object_flag(a, OBJFLAG_ANONYMOUS);
        db_add_verb(anon_var(a), str_dup("poke"), wizard, VERBFLAG_EXEC, ASPEC_NONE, PREPSPEC_NONE, ASPEC_NONE);
        add_program(anon_var(a), 1, "return 0;");
        // The only path from the numbered objects to the anonymous one. The writer meets it while
        // writing #0's properties and writes it in a second batch, which the log shows as "Writing
        // 1 objects" after the first 4.
        set_value(obj_var(sys), "anon_ref", var_ref(anon_var(a)));
    }

    // objects children of #0 in a tree of ten, each with its own text of about `bytes` bytes
    // and every tenth with a verb; two properties refer to one anonymous object.
    void build_bulk_world(int objects, int bytes) {
        clear_last_move = true;
        Objid root = make("root", 0);
        db_add_propdef(obj_var(root), "data", zero, root, PROPFLAG_READ);
        db_add_propdef(obj_var(root), "count", zero, root, PROPFLAG_READ);
        Program *prog = compile_source("return this.count + 1;");
        for (Objid n = 1; n < objects; n++) {
            make("thing", root);
            // Parents by integer division: #1 to #10 are children of #0, #11 to #20 of #1, and #25
            // of #2. A parent always has a lower number, so it already exists.
            db_change_parents(obj_var(n), obj_var((n - 1) / 10), none);
            set_value(obj_var(n), "data", str_dup_var((std::to_string(n) + std::string(bytes, 'x')).c_str()));
            set_value(obj_var(n), "count", int_var(n));
            if (n % 10 == 0) {
                db_add_verb(obj_var(n), str_dup("count"), root, VERBFLAG_EXEC, ASPEC_NONE, PREPSPEC_NONE, ASPEC_NONE);
                // All verbs share one compiled program. Each takes a reference of its own, and the
                // one held here is released after the loop.
                db_set_verb_program(db_find_indexed_verb(obj_var(n), 1), program_ref(prog));
            }
        }
        free_program(prog);
        Object *a = make_anonymous(root, root);
        set_value(obj_var(5), "count", var_ref(anon_var(a)));
        set_value(obj_var(6), "count", var_ref(anon_var(a)));
    }

    // The file a clean dump of the world writes, left in place as the old file.
    std::string clean_dump() {
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns nothing. After a failed dump the text returned is whatever the file then holds.
        EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
        return read_file(out);
    }

    // The number grows with each attempt instead of starting over: the first attempt writes
    // out.db.#1#, a retry out.db.#2#.
    std::string temporary(int generation) { return out + ".#" + std::to_string(generation) + "#"; }
};

// ---- the file ----------------------------------------------------------------------------------

TEST_F(Dump, SmallWorldByteForByte) {
    build_small_world();
    Captured_Log log;
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    EXPECT_EQ(read_file(out), fixture("small_world.db"));
    std::vector<std::string> expected = {
        "DUMPING on " + temporary(1) + " ...",
        "DUMPING: Writing values pending finalization ...",
        "DUMPING: Writing forked and suspended tasks ...",
        "DUMPING: Writing list of formerly active connections ...",
        "DUMPING: Writing 4 objects ...",
        "DUMPING: Done writing 4 objects ...",
        "DUMPING: Writing 1 objects ...",
        "DUMPING: Done writing 5 objects ...",
        "DUMPING: Writing 3 Vesk verb programs ...",
        "DUMPING: Done writing 3 verb programs ...",
        "DUMPING on " + temporary(1) + " finished",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db"}));
    // The dump lends the anonymous object #4 while it is written. The second dump below would not
    // match the fixture if that number or anything else had stayed behind.
    EXPECT_EQ(db_last_used_objid(), 3) << "the anonymous object's number is given back";
    EXPECT_EQ(anonymous[0]->id, NOTHING);
    EXPECT_EQ(db_check_invariants(), "");
    EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    EXPECT_EQ(read_file(out), fixture("small_world.db")) << "a second dump writes the same";
}

TEST_F(Dump, AnEmptyDatabase) {
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    EXPECT_EQ(read_file(out),
              "** Ostrevan Database, Format Version 17 **\n0\n0 values pending finalization\n0 clocks\n"
              "0 queued tasks\n0 suspended tasks\n0 interrupted tasks\n0 active connections with listeners\n"
              "0\n0\n0\n");
}

TEST_F(Dump, ProgressEveryTenThousandObjects) {
    // One more than a multiple of 10000, so that the closing line (20001) differs from the last
    // progress line (20000) and exactly three "Done writing" lines are due.
    for (int n = 0; n < 20001; n++) db_create_object(-1);
    Captured_Log log;
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    for (const char *line : {"DUMPING: Writing 20001 objects ...", "DUMPING: Done writing 10000 objects ...",
                             "DUMPING: Done writing 20000 objects ...", "DUMPING: Done writing 20001 objects ..."})
        EXPECT_TRUE(log.has(line)) << line;
    EXPECT_EQ(log.count_starting("DUMPING: Done writing"), 3);
}

// The record lines ("#n" or "# n recycled") of a dump, each with the name line after it.
std::vector<std::string> record_heads(const std::string &file) {
    std::vector<std::string> heads;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) {
        // A line with a colon also starts with '#' in places but is not the head of a record, so
        // it is passed over.
        bool head = line.size() > 1 && line[0] == '#' && line.find(':') == std::string::npos;
        if (!head) continue;
        std::string name;
        // A recycled record has a space in its head and no name line, so the following line must
        // not be consumed. Its entry becomes "# 3 recycled " with a trailing space, and the
        // expected list spells it that way.
        if (line.find(' ') == std::string::npos) std::getline(in, name);
        heads.push_back(line + " " + name);
    }
    return heads;
}

// Records are looked up and fetched some way ahead of the one written, in groups: every record
// is still its own object's, in order, whatever the size of the batch, with empty slots among
// them, and in the batch of anonymous objects that follows.
TEST_F(Dump, EveryRecordInItsPlaceWhateverTheBatchSize) {
    for (int objects : {1, 2, 8, 9, 41, 48, 49, 100}) {
        SCOPED_TRACE(objects);
        TearDown();
        SetUp();
        std::vector<std::string> expected;
        for (int n = 0; n < objects; n++) make(("o" + std::to_string(n)).c_str(), 0);
        // Leaves holes at 3, 10, 17 and so on: none with 2 objects, one with 9, six with 41. #0 is
        // never among them, which matters because it carries the "refs" property added below.
        for (int n = 0; n < objects - 1; n++)
            if (n % 7 == 3) db_destroy_object(n);
        for (int n = 0; n < objects; n++)
            expected.push_back(valid(n) ? "#" + std::to_string(n) + " o" + std::to_string(n) : "# " + std::to_string(n) + " recycled ");
        db_add_propdef(obj_var(0), "refs", zero, 0, PROPFLAG_READ);
        Var refs = new_list(0);
        // The number of anonymous objects varies with the size too: 9 for 49 objects, 1 for 41 and
        // none for 100. They are numbered in the order the list names them, so the k-th is written
        // as objects + k.
        for (int k = 0; k < objects % 20; k++) {
            Object *a = make_anonymous(0, 0);
            dbpriv_set_object_name(a, str_dup(("anon " + std::to_string(k)).c_str()));
            refs = listappend(refs, var_ref(anon_var(a)));
            expected.push_back("#" + std::to_string(objects + k) + " anon " + std::to_string(k));
        }
        set_value(obj_var(0), "refs", refs);
        ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
        EXPECT_EQ(record_heads(read_file(out)), expected);
    }
}

TEST_F(Dump, NewFilesArePrivateOrKeepTheOldMode) {
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The dump renames a new file over the old one, so the old mode survives only if it is carried
    // over to the new file; 0640 differs from the 0600 of a first dump and so tells the two apart.
    chmod(out.c_str(), 0640);
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A name that something else holds is neither followed nor removed: the dump takes the next.
TEST_F(Dump, ATakenTemporaryNameIsPassedOver) {
    std::string target = dir + "/target";
    write_file(target, "keep me");
    // Both ways a name can be taken: a symbolic link as the first name and a plain file as the
    // second. Writing through the link would overwrite "keep me". The third name is used, and the
    // rename leaves no trace of it.
    ASSERT_EQ(symlink(target.c_str(), temporary(1).c_str()), 0);
    write_file(temporary(2), "a leftover");
    build_small_world();
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    EXPECT_EQ(read_file(out), fixture("small_world.db"));
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(read_file(temporary(2)), "a leftover");
    EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db", "out.db.#1#", "out.db.#2#", "target"}));
}

TEST_F(Dump, PanicFileBesideTheDatabase) {
    write_file(out, "old");
    build_small_world();
    EXPECT_EQ(db_flush(FLUSH_PANIC), 1);
    EXPECT_EQ(read_file(out + ".PANIC"), fixture("small_world.db"));
    EXPECT_EQ(read_file(out), "old");
}

TEST_F(Dump, FlushTypesAndDiskSize) {
    EXPECT_EQ(db_disk_size(), 3) << "the input file before any dump";
    // Types 0 and 1 are accepted and 4 is refused, and none of them writes a file: the size stays
    // that of the input.
    EXPECT_EQ(db_flush(static_cast<db_flush_type>(0)), 1);
    EXPECT_EQ(db_flush(static_cast<db_flush_type>(1)), 1);
    EXPECT_EQ(db_flush(static_cast<db_flush_type>(4)), 0);
    EXPECT_EQ(db_disk_size(), 3) << "no dump was attempted";
    build_small_world();
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    EXPECT_EQ(db_disk_size(), static_cast<Num>(fixture("small_world.db").size()));
    EXPECT_STREQ(db_usage_string(), "input-db-file output-db-file");
    EXPECT_EQ(db_shutdown(), 1);
    EXPECT_EQ(db_disk_size(), -1) << "no names any more";
    EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 0);
}

// ---- failures in the server process ------------------------------------------------------------

struct step_failure {
    dump_step step;
    int attempts; // the first attempts that fail; the others succeed
    // The path of the database file, so that the hook can look at it between attempts.
    std::string *out;
    // Counts only the calls for the configured step, not those for the other steps of the same
    // attempts.
    int calls;
    std::string seen_at_retry;
};
// The hook is a plain function that receives nothing but the step, so the test passes its state
// through this pointer.
step_failure *failure;

int fail_configured_step(dump_step step) {
    // Checked before this call is counted. At the first open nothing has failed and nothing is
    // recorded; at the second, `calls` is 1 and the database file is read as the failed attempt
    // left it.
    if (step == DUMP_STEP_OPEN && failure->calls >= 1) failure->seen_at_retry = read_file(*failure->out);
    if (step != failure->step) return 0;
    // With attempts = 1 the first call compares 1 <= 1 and fails with EIO; the second compares 2
    // <= 1 and lets the step succeed.
    return ++failure->calls <= failure->attempts ? EIO : 0;
}

TEST_F(Dump, EachStepThatFailsIsLoggedAndRetried) {
    struct row {
        dump_step step;
        const char *what;
        bool names_the_database; // rather than the temporary file
        bool replaced;           // the failure came after the rename
    } rows[] = {
        {DUMP_STEP_OPEN, "Opening temporary dump file", false, false},
        {DUMP_STEP_FSYNC, "Trying to dump database", false, false},
        {DUMP_STEP_CLOSE, "Trying to dump database", false, false},
        {DUMP_STEP_RENAME, "Renaming temporary dump file", false, false},
        {DUMP_STEP_SYNC_DIRECTORY, "Syncing the directory of", true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.step);
        TearDown();
        SetUp();
        build_small_world();
        write_file(out, "the old file\n");
        step_failure f{r.step, 1, &out, 0, ""};
        // `f` lives for one round only. TearDown clears the hook before anything else, so no dump
        // runs with a pointer to an `f` that has ended.
        failure = &f;
        dbpriv_dump_fault = fail_configured_step;
        Captured_Log log;
        EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
        std::string line = std::string("*** ") + r.what + " " + (r.names_the_database ? out : temporary(1));
        EXPECT_TRUE(log.has(line + ": Input/output error")) << line;
        EXPECT_TRUE(log.has("*** Waiting 0 seconds and retrying dump ..."));
        EXPECT_TRUE(log.has("DUMPING on " + temporary(2) + " ..."));
        // Syncing the directory comes after the rename, so by that retry the new file is already
        // in place; after a failure at an earlier step the old text must still be there.
        EXPECT_EQ(f.seen_at_retry, r.replaced ? fixture("small_world.db") : "the old file\n");
        EXPECT_EQ(read_file(out), fixture("small_world.db")) << "the retry writes what a clean dump writes";
        EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db"}));
    }
}

// A shutdown dump that never succeeds gives up, so that the server can exit with a failure;
// the old file stays, and a complete file that could not be renamed stays beside it.
TEST_F(Dump, AttemptsEndAndTheOldFileStays) {
    build_small_world();
    for (dump_step step : {DUMP_STEP_FSYNC, DUMP_STEP_RENAME, DUMP_STEP_OPEN}) {
        write_file(out, "the old file\n");
        // As many failures as there are attempts, so none succeeds. The message checked below
        // spells out the number 10 and has to change together with DUMP_ATTEMPTS.
        step_failure f{step, DUMP_ATTEMPTS, &out, 0, ""};
        failure = &f;
        dbpriv_dump_fault = fail_configured_step;
        Captured_Log log;
        EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 0) << step;
        EXPECT_TRUE(log.has("*** DUMPING: Giving up after 10 attempts; " + out + " is unchanged")) << step;
        EXPECT_EQ(read_file(out), "the old file\n") << step;
        std::set<std::string> left = files();
        left.erase("in.db");
        left.erase("out.db");
        // A failed rename comes after a complete file was written. Of the ten attempts just one
        // such file remains, under a name that depends on the earlier rounds, so it is taken from
        // the listing and removed before the next step is tried.
        if (step == DUMP_STEP_RENAME) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(read_file(dir + "/" + *left.begin()), fixture("small_world.db"));
            unlink((dir + "/" + *left.begin()).c_str());
        } else {
            EXPECT_TRUE(left.empty()) << step;
        }
        // The failed attempts must give the anonymous object's number back as well; otherwise #4
        // would stay in use.
        EXPECT_EQ(db_last_used_objid(), 3) << step;
    }
}

// A file system that takes only `limit` bytes: every attempt that meets the limit fails, and
// the next attempt (with the limit lifted) writes the clean file.
struct size_limit {
    std::string *out;
    std::string old_text;
    int opens = 0;
    bool old_intact_at_retry = false;
    size_t files_at_retry = 0;
    std::string dir;
};
size_limit *limit_state;

// Only the soft limit is raised, up to the hard limit, which a process may do without privileges.
// The initial values count only if getrlimit fails.
void lift_file_size_limit() {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    unlimited.rlim_cur = unlimited.rlim_max;
    setrlimit(RLIMIT_FSIZE, &unlimited);
}

// Acts once, at the second open. The short circuit keeps other steps from being counted. The check
// comes before the retry creates its file, so a directory holding just the input and the database
// shows that the failed attempt cleaned up.
int lift_limit_at_retry(dump_step step) {
    if (step != DUMP_STEP_OPEN || ++limit_state->opens != 2) return 0;
    limit_state->old_intact_at_retry = read_file(*limit_state->out) == limit_state->old_text;
    size_t count = 0;
    if (DIR *d = opendir(limit_state->dir.c_str())) {
        while (readdir(d)) count++;
        closedir(d);
    }
    limit_state->files_at_retry = count - 2; // . and ..
    lift_file_size_limit();
    return 0;
}

TEST_F(Dump, AFullFileSystemAtAnySize) {
    // 2499 texts of a little over 900 bytes come to about 2.25 million, above the 2097152 (2 <<
    // 20) asserted below.
    build_bulk_world(2500, 900);
    std::string clean = clean_dump();
    ASSERT_GT(clean.size(), 2u << 20) << "past the stream's buffer, so writes fail midway too";
    // Makes the new text differ from the old one, so that an untouched file and a finished dump
    // cannot be confused.
    set_value(obj_var(0), "data", str_dup_var("changed"));
    std::string changed = clean_dump();
    ASSERT_NE(changed, clean);
    // By default a write past the limit ends the process with SIGXFSZ. With the signal ignored,
    // the write returns an error that the dump can handle.
    struct sigaction ignore {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous); // the log and the test write files too
    // From the first byte that does not fit (0) to the last (size - 1), with values on both sides
    // of 1 << 20 in between, so that the failure falls at different points of the writing.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{4095}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{2} << 20,
                         changed.size() / 2, changed.size() - 1}) {
        SCOPED_TRACE(limit);
        // Must come before the limit is set, since the limit applies to the test's own writes as
        // well.
        write_file(out, clean);
        size_limit state{&out, clean, 0, false, 0, dir};
        limit_state = &state;
        dbpriv_dump_fault = lift_limit_at_retry;
        rlimit small{limit, RLIM_INFINITY};
        getrlimit(RLIMIT_FSIZE, &small);
        // The hard limit stays as getrlimit reported it; once lowered, an ordinary process could
        // not raise it again for the retry.
        small.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
        // Lifted here too, in case the dump never reached a second open; the next round's
        // write_file would otherwise meet the limit.
        lift_file_size_limit();
        EXPECT_EQ(state.opens, 2) << "one failed attempt, one that succeeds";
        EXPECT_TRUE(state.old_intact_at_retry);
        EXPECT_EQ(state.files_at_retry, 2u) << "the failed attempt's file is gone";
        EXPECT_EQ(read_file(out), changed);
        EXPECT_EQ(db_last_used_objid(), 2499);
    }
    sigaction(SIGXFSZ, &previous, nullptr);
}

// ---- checkpoint children -----------------------------------------------------------------------

// A page the test and its checkpoint children share: a child stops at a step until the test
// lets it go.
struct Gate {
    std::atomic<int> waiting;
    std::atomic<int> released;
    std::atomic<pid_t> child;
    // Set by the test before the child is started, so the child finds it when it reaches its first
    // step.
    dump_step step;
    // Both processes run the same hook after the fork; comparing getpid() with this is how the
    // hook knows which one it is in.
    pid_t parent;
};
Gate *gate;

int wait_at_gate(dump_step step) {
    if (getpid() == gate->parent || step != gate->step) return 0;
    gate->waiting = 1;
    // At most 20000 waits of 500 microseconds, about ten seconds, so a child whose test failed
    // before releasing it still goes on and ends.
    for (int i = 0; i < 20000 && !gate->released; i++) usleep(500);
    return 0;
}

int note_child(dump_step step) {
    if (step == DUMP_STEP_OPEN && getpid() != gate->parent) gate->child = getpid();
    return 0;
}

// Dumps made by the test process itself go through untouched; only the child's fsync reports EIO.
int fail_in_child(dump_step step) { return step == DUMP_STEP_FSYNC && getpid() != gate->parent ? EIO : 0; }

class Checkpoint : public Dump {
  protected:
    void SetUp() override {
        Dump::SetUp();
        // MAP_SHARED is what makes this work: after a fork both processes see the same page,
        // whereas ordinary memory would be copied and the child's marks would never reach the
        // test.
        void *page = mmap(nullptr, sizeof(Gate), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        gate = new (page) Gate{};
        gate->parent = getpid();
    }
    void TearDown() override {
        // The order matters: release first, or waitpid would sit until the gate times out; then
        // reap every child; only then unmap the page and remove the directory, which a living
        // child could still be using.
        gate->released = 1;
        while (waitpid(-1, nullptr, 0) > 0) {}
        munmap(gate, sizeof(Gate));
        Dump::TearDown();
    }
    // Has to be called before db_flush, because the child inherits the hook pointer as it was at
    // the fork.
    void hold_child_at(dump_step step) {
        gate->step = step;
        dbpriv_dump_fault = wait_at_gate;
    }
    // Waits as long as the gate does, about ten seconds at most, and returns false if the child
    // never got there.
    bool child_waiting() {
        for (int i = 0; i < 20000 && !gate->waiting; i++) usleep(500);
        return gate->waiting;
    }
    // The exit status of the one child, reaped as the server's SIGCHLD handler would.
    int reap() {
        int status = 0;
        EXPECT_GT(waitpid(-1, &status, 0), 0);
        return status;
    }
};

TEST_F(Checkpoint, TheChildWritesTheFileAndTheServerGoesOn) {
    build_small_world();
    Captured_Log log;
    ASSERT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    // db_flush returns while the child is still working. Waiting for its end first means that the
    // file and the log are complete when they are read.
    int status = reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(out), fixture("small_world.db"));
    EXPECT_TRUE(log.has("CHECKPOINTING on " + temporary(1) + " ..."));
    EXPECT_TRUE(log.has("CHECKPOINTING: Writing 1 objects ...")) << "the child logs";
    EXPECT_TRUE(log.has("CHECKPOINTING on " + temporary(1) + " finished"));
    EXPECT_EQ(db_last_used_objid(), 3) << "the child numbered the anonymous object, not the server";
    EXPECT_EQ(anonymous[0]->id, NOTHING);
    EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db"}));
}

TEST_F(Checkpoint, AChildThatCannotWriteExitsWithOneAndLeavesTheOldFile) {
    build_small_world();
    write_file(out, "the old file\n");
    dbpriv_dump_fault = fail_in_child;
    Captured_Log log;
    ASSERT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    int status = reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(read_file(out), "the old file\n");
    EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db"}));
    EXPECT_TRUE(log.has("*** Trying to dump database " + temporary(1) + ": Input/output error"));
    EXPECT_TRUE(log.has("*** Abandoning checkpoint attempt ..."));
}

TEST_F(Checkpoint, RequestsWhileAChildRunsMakeOneMoreCheckpoint) {
    build_small_world();
    // Held at its very first step, the child is certain to be running when the next two requests
    // arrive; no timing is involved.
    hold_child_at(DUMP_STEP_OPEN);
    Captured_Log log;
    ASSERT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    ASSERT_TRUE(child_waiting());
    EXPECT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    EXPECT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    EXPECT_FALSE(db_deferred_checkpoint_due()) << "the first is still running";
    EXPECT_EQ(log.count_starting("CHECKPOINTING on "), 1) << "no second child";
    EXPECT_EQ(log.count_starting("CHECKPOINTING: A checkpoint is still being written"), 2);
    gate->released = 1;
    EXPECT_EQ(WEXITSTATUS(reap()), 0);
    // Asking while the child ran gave false without losing the request. Now the answer is true
    // once, and asking clears it.
    EXPECT_TRUE(db_deferred_checkpoint_due());
    EXPECT_FALSE(db_deferred_checkpoint_due()) << "both requests made one";
    EXPECT_EQ(read_file(out), fixture("small_world.db"));
}

TEST_F(Checkpoint, TheFinalDumpStopsARunningChildFirst) {
    build_small_world();
    write_file(out, "the old file\n");
    hold_child_at(DUMP_STEP_FSYNC); // its temporary file is written by then
    ASSERT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    // Nobody opens the gate before the final dump, so the dump has to stop the child itself
    // instead of waiting for it to finish.
    ASSERT_TRUE(child_waiting());
    EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db", "out.db.#1#"}));
    Captured_Log log;
    EXPECT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    // With no child left waitpid fails with ECHILD; a killed but unreaped child would give its
    // process number instead. errno is read right afterwards, before another call can change it.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child is reaped";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(log.count_starting("DUMPING: Stopping the checkpoint in progress"), 1);
    EXPECT_EQ(read_file(out), fixture("small_world.db"));
    EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db"})) << "the killed child's file is removed";
}

// Whenever the child dies, the file holds one complete state or the other.
TEST_F(Checkpoint, KilledAtRandomMomentsTheFileIsOldOrNew) {
    build_bulk_world(1500, 600);
    std::string texts[2];
    // After this loop both the world and the file hold "B", which is why `current` starts at 1
    // below.
    for (int i = 0; i < 2; i++) {
        set_value(obj_var(0), "data", str_dup_var(i ? "B" : "A"));
        texts[i] = clean_dump();
    }
    ASSERT_NE(texts[0], texts[1]);
    dbpriv_dump_fault = note_child;
    // One undisturbed checkpoint is timed from the fork to the exit, so that the random delays
    // cover the child's whole run, including its last steps.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    ASSERT_EQ(WEXITSTATUS(reap()), 0);
    long span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    // The fixed seed repeats the draws, but they are scaled to the measured time, so the moments
    // still vary from run to run.
    std::mt19937 random(20);
    std::uniform_int_distribution<long> moment(0, span);
    int current = 1, replaced = 0;
    for (int round = 0; round < 16; round++) {
        SCOPED_TRACE(round);
        int next = 1 - current;
        set_value(obj_var(0), "data", str_dup_var(next ? "B" : "A"));
        // Cleared before the fork; otherwise the loop below would see the last round's process
        // number and the kill would go to the wrong one.
        gate->child = 0;
        ASSERT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
        for (int i = 0; i < 20000 && !gate->child; i++) usleep(100);
        ASSERT_NE(gate->child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        // The child may already have finished. Until waitpid reaps it the number cannot belong to
        // another process, so the signal then does nothing.
        kill(gate->child, SIGKILL);
        ASSERT_EQ(waitpid(gate->child, nullptr, 0), gate->child);
        std::string text = read_file(out);
        ASSERT_TRUE(text == texts[current] || text == texts[next]) << "a file of " << text.size() << " bytes";
        // `current` follows what the file really holds. If the child died before the rename, the
        // next round tries the same text again: with "B" in the file, "A" remains the next one.
        if (text == texts[next]) {
            current = next;
            replaced++;
        }
    }
    // Reported and not asserted, because how many children get as far as the rename depends on the
    // speed of the machine.
    RecordProperty("rounds_replaced", replaced);
    // A last checkpoint runs undisturbed to show that the kills left nothing in its way. It writes
    // the text the file does not hold: if `current` is 1 that is "A", which is texts[0].
    set_value(obj_var(0), "data", str_dup_var(current ? "A" : "B"));
    ASSERT_EQ(db_flush(FLUSH_CHECKPOINT), 1);
    EXPECT_EQ(WEXITSTATUS(reap()), 0);
    EXPECT_EQ(read_file(out), texts[1 - current]);
    EXPECT_EQ(files(), (std::set<std::string>{"in.db", "out.db"})) << "a killed child's file goes with the next attempt";
}

} // namespace
