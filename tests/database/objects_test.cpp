// The lines that the re-entrant object built-ins write for their pending state in a saved
// task, taken from live calls in the interpreter tests' world, and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "database/db_io.h"
#include "interpreter/functions.h"
#include "interpreter/vesk_cases.h"
#include "interpreter/world.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// What state a built-in's writer writes, as text.
std::string written_state(void *state, unsigned n) {
    // The writer prints to whatever stream the dbio module currently holds, so a temporary file
    // stands in for the database. The output is reset to null before the read and fclose, so no
    // later write can reach a closed stream.
    FILE *f = tmpfile();
    dbpriv_set_dbio_output(f);
    write_bi_func_data(state, n);
    dbpriv_set_dbio_output(nullptr);
    std::string text;
    // Switching a stdio stream from writing to reading needs a reposition, and this one also
    // starts the read at the first byte.
    rewind(f);
    // c is an int so that EOF stays distinct from a 0xFF byte.
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    return text;
}

// Assigned only when that first call asks for a verb call; otherwise it keeps its old value, so
// the test clears it before each case.
std::string saved_line; // what probe() saw written for the first call's state

// What a suspended probe() needs to resume the wrapped built-in: its function number, the entry
// point it asked for and its own state pointer.
struct probed {
    unsigned n;
    unsigned char pc;
    void *data;
};

// probe(name, args): calls the built-in as the interpreter would and passes its verb calls
// through, noting the state line written while its first verb runs.
package bf_probe(Var arglist, unsigned char next, void *vdata, Objid progr) {
    probed s;
    package p;
    // 1 marks a fresh call with the script's arguments. Any other value is a resumption, where
    // arglist goes unchanged to the wrapped built-in.
    if (next == 1) {
        bf_args args(arglist);
        s.n = number_func_by_name(args.str(1));
        p = call_bi_func(s.n, args.ref(2), 1, progr, nullptr);
        if (p.kind == package::PACK_CALL) saved_line = written_state(p.u.call.data, s.n);
    } else {
        // Copied out before the block is freed, since the call below still needs all three fields.
        s = *static_cast<probed *>(vdata);
        myfree(vdata, M_BI_FUNC_DATA);
        p = call_bi_func(s.n, arglist, s.pc, progr, s.data);
    }
    if (p.kind != package::PACK_CALL) return p;
    probed *keep = static_cast<probed *>(mymalloc(sizeof(probed), M_BI_FUNC_DATA));
    *keep = {s.n, p.u.call.pc, p.u.call.data};
    // The 2 brings control back to probe()'s resume branch, while the wrapped built-in's own pc
    // waits in keep. With create, probe() resumes at 2 and then enters create at s.pc.
    return make_call_pack(2, keep);
}

class SavedState : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
        const bf_spec probe[] = {{"probe", 2, 2, bf_probe, {TYPE_STR, TYPE_LIST}}};
        register_builtins(probe);
        world::build();
    }
    void TearDown() override {
        world::tear_down();
        unregister_bi_functions();
    }
};

struct live_case {
    const char *id;
    Objid verb_on;
    const char *verb;
    const char *source;
    Objid progr;
    const char *line;
};

TEST_F(SavedState, ALiveCallWritesItsStateAndAnAnonymousObjectWritesNoNumber) {
    const std::vector<live_case> cases = {
        {"create", 5, "initialize", "return probe(\"create\", {#5});", 2,
         "bf_create data: oid = 10\n"},
        {"create anonymous", 5, "initialize", "return probe(\"create\", {#5, 1});", 2,
         "bf_create data: oid = -1\n"},
        {"recycle", 5, "recycle", "return probe(\"recycle\", {#6});", 2,
         "bf_recycle data: oid = 6, cont = 0\n"},
        {"recycle anonymous", 5, "recycle", "return probe(\"recycle\", {test_anon(#5)});", 2,
         "bf_recycle data: oid = -1, cont = 0\n"},
        {"move", 3, "accept", "return probe(\"move\", {#5, #3, 2});", 1,
         "bf_move data: what = 5, where = 3, position = 2\n"},
    };
    for (const live_case &c : cases) {
        saved_line.clear();
        ASSERT_EQ(world::add_verb(c.verb_on, c.verb, "return 1;"), "") << c.id;
        vesk_cases::Task task;
        task.progr = c.progr;
        vesk_cases::Run run = vesk_cases::run_source(c.source, task);
        // Only the kind of outcome is checked, since the returned value differs by case.
        EXPECT_EQ(run.outcome.substr(0, 3), "=> ") << c.id << ": " << run.outcome;
        EXPECT_EQ(saved_line, c.line) << c.id;
        // Each case changes the world, and the expected numbers hold only in a fresh one: a second
        // create would no longer get #10.
        world::tear_down();
        world::build();
    }
}

struct read_case {
    const char *builtin;
    const char *line;
    const char *written; // null: the line is refused
};

TEST_F(SavedState, LinesAreReadBackAndMalformedOnesRefused) {
    const std::vector<read_case> cases = {
        {"create", "bf_create data: oid = 12\n", "bf_create data: oid = 12\n"},
        {"recreate", "bf_create data: oid = 3\n", "bf_create data: oid = 3\n"},
        {"recycle", "bf_recycle data: oid = 7, cont = 3\n", "bf_recycle data: oid = 7, cont = 0\n"},
        {"move", "bf_move data: what = 1, where = -1, position = 4\n",
         "bf_move data: what = 1, where = -1, position = 4\n"},
        {"create", "bf_create data: object = 12\n", nullptr},
        {"recycle", "bf_recycle data: oid = 7\n", nullptr},
        {"move", "bf_move data: what = 1, where = 2, position = -4\n", nullptr},
        {"move", "bf_move data: what = 1, where = 2, position = 4294967296\n", nullptr},
    };
    // The recycle line goes in with cont = 3 and comes out with cont = 0, so that field does not
    // survive the round trip. The last position, 4294967296, is 2^32, which a 32-bit reader that
    // wrapped would take for 0.
    for (const read_case &c : cases) {
        FILE *f = tmpfile();
        fputs(c.line, f);
        rewind(f);
        dbpriv_set_dbio_input(f);
        unsigned n = number_func_by_name(c.builtin);
        void *state = nullptr;
        unsigned char pc = 2;
        int read = read_bi_func_data(n, &state, &pc);
        dbpriv_set_dbio_input(nullptr);
        fclose(f);
        EXPECT_EQ(read, c.written != nullptr) << c.line;
        // A refused line leaves no state, so there is nothing to write back or free.
        if (!state) continue;
        EXPECT_EQ(written_state(state, n), c.written) << c.line;
        myfree(state, M_BI_FUNC_DATA);
    }
}

} // namespace
