// Input lines of a connection's queue: their kinds, the flush command, held input, the limits
// that pause reading; the connection options kept with the queue; the intrinsic commands and
// .program; the command verb search; logging in and the command history.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "interpreter/functions.h"
#include "interpreter/task_hooks.h"
#include "interpreter/world.h"
#include "runtime/builtin_calls.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "runtime/utils.h"
#include "server/network.h"
#include "server/server.h"
#include "server/stand_ins.h"
#include "server/tasks.h"
#include "support/connected_player.h"
#include "support/log_capture.h"
#include "support/values.h"

namespace {

using Lines = std::vector<std::string>;

// Emptied in SetUp, so a test sees only the calls made since then.
Lines hooks; // what hook() was given, in order

package bf_hook(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    hooks.push_back(args.str(1));
    return no_var_pack();
}

// The row binds the name hook to bf_hook with exactly one string argument, which is what
// args.str(1) reads.
constexpr bf_spec test_builtins[] = {{"hook", 1, 1, bf_hook, {TYPE_STR}}};

// Fixture with a built world and one input queue. Tests either put lines into the queue and look
// at what is in it, or hand a line straight to command(). A connection is made only when told() or
// connect() is called.
class Input : public ::testing::Test {
  protected:
    // The queue that drain(), command() and told() work on. Derived fixtures point it at another
    // player's queue or at that of a real connection.
    tqueue *q = nullptr;

    // The built-in table is emptied before it is filled, so registrations from an earlier test
    // cannot clash with these. hook must be registered before a verb that calls it is added.
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        register_builtins(test_builtins);
        world::build();
        hooks.clear();
        q = find_tqueue(world::WIZARD, true);
    }
    // TheCommandVerbIsSoughtInItsOrder also calls this between its rows, so it has to leave a
    // state that SetUp can start from. Dropping the connection makes the next told() open one for
    // the new queue's player.
    void TearDown() override {
        connection.reset();
        clear_task_queues();
        clear_server_options_stand_in();
        world::tear_down();
        unregister_bi_functions();
        network_shutdown();
    }

    // What the player is told goes to a connection that the test reads.
    std::unique_ptr<Player_Connection> connection;
    // The connection is made on the first call, for the player that q has at that moment, so a
    // fixture that switches q must do so before calling this. Each call hands over only the lines
    // that came since the one before.
    Lines told() {
        if (!connection) connection = std::make_unique<Player_Connection>(q->player);
        return connection->lines();
    }
    // Text sent before a connection exists cannot be read back, so tests that check messages call
    // this first.
    void connect() { told(); }

    // The header holds the name, the permissions and optionally the owner, as in "secret rxd #1".
    // add_verb answers with an error text, empty on success, so a verb that fails to compile shows
    // its message in the test output.
    static void add(Objid obj, const std::string &header, const std::string &code) {
        EXPECT_EQ(world::add_verb(obj, header, code), "") << header;
    }
    // A verb whose specifiers take any command; it notes "#obj:name dobjstr".
    static void add_command(Objid obj, const char *name) {
        // For the verb poke on #1, the command "poke #5 with #6" notes "#1:poke #5", so the text
        // tells which object's verb ran.
        add(obj, std::string(name) + " rxd", "hook(tostr(this, \":" + std::string(name) + " \", dobjstr));\n");
        db_verb_handle h = db_find_defined_verb(obj_var(obj), name, 0);
        ASSERT_TRUE(h);
        // With any object, preposition and indirect object accepted, the same command matches
        // wherever the verb is defined, and only the search order decides which one runs.
        db_set_verb_arg_specs(h, ASPEC_ANY, PREPSPEC_ANY, ASPEC_ANY);
    }
    // The queue's lines in the order the scheduler takes them, with their kinds.
    Lines drain() {
        // Taking stops at the first null task, so the queue is empty afterwards and a test can go
        // on using it.
        Lines taken;
        while (task *t = dequeue_input_task(q, DQ_FIRST)) {
            // The number in front is the task's kind, as in "0 look" or "1 #$#mcp x". The text is
            // copied into the string here, before the task is freed.
            taken.push_back(std::to_string(t->kind) + " " + t->line.v.str);
            free_task(t, true);
        }
        return taken;
    }
    // Runs the line at once as a command of q's player, without queueing it; the answer is 1 for a
    // line that was dealt with and 0 for a blank one.
    int command(const char *line) { return do_command_task(q, line); }
};

// A leading #$" is stripped and the rest queued as ordinary input, kind 0, while #$# makes a line
// out-of-band, kind 1. With disable-oob both stay as typed with kind 0. A binary line keeps its
// text and has kind 3, and the out_of_band argument gives kind 1 even to a plain word.
TEST_F(Input, EachLineGetsItsKind) {
    struct row {
        const char *line;
        int binary;
        bool out_of_band, disable_oob;
        const char *taken;
    } rows[] = {
        {"look", 0, false, false, "0 look"},
        {"#$\"word", 0, false, false, "0 word"},
        {"#$\"word", 0, false, true, "0 #$\"word"},
        {"#$#mcp x", 0, false, false, "1 #$#mcp x"},
        {"#$#mcp x", 0, false, true, "0 #$#mcp x"},
        {"#$\"word", 1, false, false, "3 #$\"word"},
        {"look", 0, true, false, "1 look"},
        {"#$$x", 0, false, false, "0 #$$x"},
    };
    for (const row &r : rows) {
        // Set again for each row because the queue, and with it the option, carries over from the
        // row before.
        tasks_set_connection_option(q, "disable-oob", int_var(r.disable_oob));
        new_input_task(q, r.line, r.binary, r.out_of_band);
        EXPECT_EQ(drain(), Lines{r.taken}) << r.line << " " << r.disable_oob;
    }
}

TEST_F(Input, TheFlushCommandInAnyCaseFlushesAndIsNotQueued) {
    // The flush command answers with messages, so the player has to be connected before it is
    // used.
    connect();
    new_input_task(q, ".FLUSH", 0, false);
    EXPECT_EQ(told(), Lines{">> No pending input to flush..."});
    new_input_task(q, "one", 0, false);
    // The listing below shows this line as "two", so what is flushed is the stored text, with the
    // quoting prefix already gone.
    new_input_task(q, "#$\"two", 0, false);
    new_input_task(q, ".Flush", 1, true); // binary and out-of-band lines are tested first too
    EXPECT_EQ(told(), (Lines{">> Flushing the following pending input:", ">>     one", ">>     two",
                             ">> (Done flushing)"}));
    EXPECT_FALSE(has_input(q));
    EXPECT_EQ(q->total_input_length, 0);
    tasks_set_connection_option(q, "flush-command", str_dup_var(""));
    new_input_task(q, ".flush", 0, false);
    EXPECT_EQ(drain(), Lines{"0 .flush"});
}

// A usage of -1 is a queue that is asleep. Held ordinary lines leave it so, an out-of-band line
// wakes it all the same, and with disable-oob that line counts as ordinary and is held too.
TEST_F(Input, HeldInputWakesTheQueueOnlyForOutOfBandLines) {
    struct row {
        bool hold, disable_oob;
        const char *line;
        bool wakes;
    } rows[] = {
        {false, false, "look", true}, {true, false, "look", false}, {true, false, "#$#mcp", true},
        {true, true, "#$#mcp", false},
    };
    for (const row &r : rows) {
        // Each row needs a queue that has not been woken yet. Clearing the queues invalidates q,
        // so it is looked up again.
        clear_task_queues();
        q = find_tqueue(world::WIZARD, true);
        tasks_set_connection_option(q, "hold-input", int_var(r.hold));
        tasks_set_connection_option(q, "disable-oob", int_var(r.disable_oob));
        new_input_task(q, r.line, 0, false);
        EXPECT_EQ(q->usage != -1, r.wakes) << r.line << " " << r.hold << r.disable_oob;
        if (r.wakes) continue;
        // Letting go of the hold (or of disable-oob for an out-of-band line) wakes it.
        tasks_set_connection_option(q, r.disable_oob ? "disable-oob" : "hold-input", int_var(0));
        // In the last row hold-input is still set, and ending disable-oob alone is enough to wake
        // the queue.
        EXPECT_NE(q->usage, -1) << r.line;
    }
}

TEST_F(Input, ReadingPausesPastTheByteAndLineLimits) {
    // Set by hand, as this test opens no connection for the player.
    q->connected = true;
    // With the next line this makes 65535 + 1 = 65536 bytes, which is still within the limit; the
    // third line brings it to 65537 and pauses reading.
    new_input_task(q, std::string(65535, 'x').c_str(), 0, false);
    new_input_task(q, "y", 0, false); // exactly 65536
    EXPECT_FALSE(q->input_suspended);
    new_input_task(q, "z", 0, false);
    EXPECT_TRUE(q->input_suspended);
    free_task(dequeue_input_task(q, DQ_FIRST), true);
    EXPECT_FALSE(q->input_suspended); // two bytes left
    // Empties the queue so that the line count below starts from zero.
    drain();

    // Empty lines add no bytes, but a flood of them still pauses reading.
    for (int i = 0; i < 4096; i++) new_input_task(q, "", 0, false);
    // 4096 waiting lines are still allowed and the 4097th pauses reading.
    EXPECT_FALSE(q->input_suspended);
    new_input_task(q, "", 0, false);
    EXPECT_TRUE(q->input_suspended);
    while (q->inband_input.size() > 2049) free_task(dequeue_input_task(q, DQ_FIRST), true);
    // Reading does not resume as soon as the count is back under 4096: at 2049 lines it is still
    // paused, and the next one taken leaves 2048, half the limit, which lets it go on.
    EXPECT_TRUE(q->input_suspended);
    free_task(dequeue_input_task(q, DQ_FIRST), true);
    EXPECT_FALSE(q->input_suspended);
}

// The rows run in order on one queue, so a refused value must read back as what the last accepted
// row left. True values of the two switches read back as -1. The intrinsic commands come back in a
// fixed order with full names, so {"SUFFIX", ".pro"} reads as {".program", "SUFFIX"}; a list
// holding "suffix" or a number is refused whole.
TEST_F(Input, ConnectionOptionsOfTheQueue) {
    struct row {
        const char *name;
        Var value;
        int accepted;
        // Null where the queue does not know the option at all, so reading it answers 0 as well.
        const char *read_back;
    } rows[] = {
        {"flush-command", str_dup_var("@@"), 1, "\"@@\""},
        {"Flush-Command", int_var(3), 1, "\"\""},
        {"hold-input", str_dup_var("yes"), 1, "-1"},
        {"HOLD-INPUT", int_var(0), 1, "0"},
        {"disable-oob", int_var(7), 1, "-1"},
        {"intrinsic-commands", int_var(0), 1, "{}"},
        {"intrinsic-commands", int_var(1), 1, "{\".program\", \"PREFIX\", \"SUFFIX\", \"OUTPUTPREFIX\", \"OUTPUTSUFFIX\"}"},
        {"intrinsic-commands", builtin_calls::read_value("{\"SUFFIX\", \".pro\"}"), 1, "{\".program\", \"SUFFIX\"}"},
        {"intrinsic-commands", builtin_calls::read_value("{\"SUFFIX\", \"suffix\"}"), 0, "{\".program\", \"SUFFIX\"}"},
        {"intrinsic-commands", builtin_calls::read_value("{\"SUFFIX\", 1}"), 0, "{\".program\", \"SUFFIX\"}"},
        {"intrinsic-commands", str_dup_var("PREFIX"), 0, "{\".program\", \"SUFFIX\"}"},
        {"intrinsic-commands", builtin_calls::read_value("{}"), 1, "{}"},
        {"binary", int_var(1), 0, nullptr},
    };
    for (row &r : rows) {
        EXPECT_EQ(tasks_set_connection_option(q, r.name, r.value), r.accepted) << r.name;
        // Freed before the option is read back, so the check below does not lean on the table's
        // own value.
        free_var(r.value);
        // Stays none when the option is unknown, so the free_var at the end of the loop has a
        // defined value to work on.
        Var v = none;
        EXPECT_EQ(tasks_connection_option(q, r.name, &v), r.read_back ? 1 : 0) << r.name;
        if (r.read_back) {
            EXPECT_EQ(literal(v), r.read_back) << r.name;
        }
        free_var(v);
    }
    // The options are appended to the empty list passed in, and each has the value left by the
    // last accepted row that set it.
    Var all = tasks_connection_options(q, new_list(0));
    EXPECT_EQ(literal(all), "{{\"flush-command\", \"\"}, {\"hold-input\", 0}, {\"disable-oob\", -1}, "
                            "{\"intrinsic-commands\", {}}}");
    free_var(all);
}

// Index 0 means no intrinsic command. Only .program may be shortened, down to .pr, and typed in
// any case; a longer word such as .programs does not match, and "prefix" in lower case is not
// PREFIX.
TEST_F(Input, IntrinsicCommandNames) {
    struct row {
        const char *word;
        int index;
    } rows[] = {
        {"SUFFIX", 1}, {"OUTPUTSUFFIX", 2}, {"OUTPUTPREFIX", 3}, {"PREFIX", 4}, {".pr", 5},
        {".PRO", 5},   {".program", 5},     {".p", 0},           {".programs", 0}, {"prefix", 0},
    };
    for (const row &r : rows) EXPECT_EQ(icmd_index(r.word), r.index) << r.word;
    // The mask has one bit per command, at the position of its ICMD_ constant. The names come out
    // in the list's own order, with .program first, whatever the order of the bits.
    Var some = icmd_list((1u << ICMD_OUTPUTSUFFIX) | (1u << ICMD_PROGRAM));
    EXPECT_EQ(literal(some), "{\".program\", \"OUTPUTSUFFIX\"}");
    free_var(some);
}

TEST_F(Input, PrefixAndSuffixSurroundEachCommandButNotABlankLine) {
    connect();
    // It returns a true value, so it takes the line and no verb is searched for; hooks then holds
    // just the lines that were not intrinsic commands.
    add(world::SYSTEM, "do_command rxd #1", "hook(argstr);\nreturn 1;\n");
    EXPECT_EQ(command("PREFIX <<"), 1);
    EXPECT_EQ(command("OUTPUTSUFFIX >>"), 1);
    EXPECT_EQ(command("look  here"), 1);
    EXPECT_EQ(command("   "), 0);
    // Four commands gave one pair: the two that set the texts print nothing, and the blank line is
    // not surrounded.
    EXPECT_EQ(told(), (Lines{"<<", ">>"}));
    EXPECT_EQ(hooks, Lines{"look  here"}); // do_command gets the line as typed
    // This lower-case line is surrounded by both texts. OUTPUTPREFIX without an argument then
    // clears the prefix, so the last look adds only the suffix, which makes three lines.
    EXPECT_EQ(command("prefix is an ordinary command"), 1);
    EXPECT_EQ(command("OUTPUTPREFIX"), 1);
    EXPECT_EQ(command("look"), 1);
    EXPECT_EQ(told(), (Lines{"<<", ">>", ">>"}));
    // With no intrinsic commands enabled, SUFFIX goes to do_command like any other word.
    tasks_set_connection_option(q, "intrinsic-commands", int_var(0));
    EXPECT_EQ(command("SUFFIX"), 1);
    EXPECT_EQ(hooks.back(), "SUFFIX");
}

// Player, room, direct object, indirect object, then huh; a do_command that takes the line
// stops the search.
TEST_F(Input, TheCommandVerbIsSoughtInItsOrder) {
    // The first four rows take away one candidate at a time, so the next in the order must win: #1
    // is the player, #3 the room, #5 the direct and #6 the indirect object. A huh verb on the
    // player counts only when the player_huh option is set.
    struct row {
        const char *id;
        std::vector<Objid> with_verb;
        Objid huh_on; // NOTHING: no huh verb
        int player_huh;
        Lines hooks;
        Lines told;
    } rows[] = {
        {"player", {1, 3, 5, 6}, NOTHING, 0, {"#1:poke #5"}, {}},
        {"room", {3, 5, 6}, NOTHING, 0, {"#3:poke #5"}, {}},
        {"direct object", {5, 6}, NOTHING, 0, {"#5:poke #5"}, {}},
        {"indirect object", {6}, NOTHING, 0, {"#6:poke #5"}, {}},
        {"huh on the room", {}, 3, 0, {"#3:huh #5"}, {}},
        {"huh on the player", {}, 1, 1, {"#1:huh #5"}, {}},
        {"huh elsewhere", {}, 1, 0, {}, {"I couldn't understand that."}},
    };
    for (const row &r : rows) {
        // A new world for each row, since verbs and options of the row before would change the
        // search.
        TearDown();
        SetUp();
        connect();
        for (Objid o : r.with_verb) add_command(o, "poke");
        if (r.huh_on != NOTHING) add_command(r.huh_on, "huh");
        if (r.player_huh) set_server_option_stand_in("player_huh", int_var(1));
        // A value that no step sets by itself: it survives when a verb ran and becomes 0 when the
        // command was not understood.
        q->last_input_task_id = 99;
        EXPECT_EQ(command("poke #5 with #6"), 1) << r.id;
        EXPECT_EQ(hooks, r.hooks) << r.id;
        EXPECT_EQ(told(), r.told) << r.id;
        EXPECT_EQ(q->last_input_task_id == 0, !r.told.empty()) << r.id;
    }
    // The world of the last row is still in place; poke is added to the player so that the search
    // would find it if do_command did not stop it.
    hooks.clear();
    add_command(world::WIZARD, "poke");
    add(world::SYSTEM, "do_command rxd #1", "return 1;\n");
    command("poke #5");
    EXPECT_TRUE(hooks.empty());
}

// The same fixture with the programmer #2 as the player, and a verb #5:go to be programmed. The
// verb returns 1 at first, so a result of 1 later shows that its program was left alone.
class Programming : public Input {
  protected:
    void SetUp() override {
        Input::SetUp();
        clear_task_queues();
        q = find_tqueue(world::PROGRAMMER, true);
        add(world::ROOT, "go rxd", "return 1;\n");
        // Must follow the change of q, because the connection is made for the player q has now.
        connect();
    }
    // Runs #5:go and answers its value, which shows which program the verb holds.
    static Var go() {
        Var result = none;
        run_server_task(world::PROGRAMMER, obj_var(world::ROOT), "go", new_list(0), "", &result);
        return result;
    }
};

TEST_F(Programming, ALineOfDotEndsTheProgramAndCompilesIt) {
    // The log line is written when programming starts, before a line of text has been entered.
    std::string log = log_of([this] { EXPECT_EQ(command(".pro #5:go"), 1); });
    EXPECT_NE(log.find("CODE_CHANGE: Programmer (#2) set verb #5:go via .PROGRAM"), std::string::npos) << log;
    // While a program is being entered, this line is text and not the PREFIX command; the result 5
    // shows that it was compiled.
    EXPECT_EQ(command("PREFIX = 5;"), 1);
    EXPECT_EQ(command("return PREFIX;"), 1);
    EXPECT_EQ(command("."), 1);
    EXPECT_EQ(told(), (Lines{"Now programming Root:go.  Use \".\" to end.", "0 error(s).", "Verb programmed."}));
    EXPECT_EQ(literal(go()), "5");
    // A null stream means that no program is being entered, so the next line is a command again.
    EXPECT_EQ(q->program_stream, nullptr);
}

// The text is kept within the string limit, newlines counted: past it the lines are dropped
// and the verb keeps its program.
TEST_F(Programming, ATextPastTheStringLimitIsNotProgrammed) {
    set_server_option_stand_in("max_string_concat", int_var(1021));
    // The changed option takes effect only once the options are loaded.
    load_server_options();
    const std::string last_line = "return 5;"; // with its newline, 10 bytes
    // With the newline of the first line and the 10 bytes of the last, 1010 + 1 + 10 = 1021 just
    // fits, while 1011 gives 1022 and fails. 5000 passes the limit with its first line alone. The
    // row that succeeds comes last, as the verb returns 5 from then on.
    struct row {
        size_t first_line; // bytes of the first line, a string statement
        Lines told;
        const char *value;
    } rows[] = {
        {1011, {"Program text too long.", "Verb not programmed."}, "1"},
        {5000, {"Program text too long.", "Verb not programmed."}, "1"},
        {1010, {"0 error(s).", "Verb programmed."}, "5"},
    };
    for (const row &r : rows) {
        command(".program #5:go");
        // The two quotes and the semicolon take 3 bytes, so the statement is exactly first_line
        // bytes long.
        command(("\"" + std::string(r.first_line - 3, 'x') + "\";").c_str());
        command(last_line.c_str());
        command(".");
        Lines expected = r.told;
        expected.insert(expected.begin(), "Now programming Root:go.  Use \".\" to end.");
        EXPECT_EQ(told(), expected) << r.first_line;
        EXPECT_EQ(literal(go()), r.value) << r.first_line;
        EXPECT_EQ(q->program_stream, nullptr);
    }
    clear_server_options_stand_in();
    // TearDown clears the options but does not load them, so the small limit would otherwise stay
    // in force for later tests.
    load_server_options();
}

TEST_F(Programming, CompileErrorsAreToldOneByOneAndCounted) {
    command(".program #5:go");
    command("return 5");
    command("x = ;");
    command(".");
    Lines lines = told();
    // At least one error message is needed besides the three fixed lines; this also keeps the
    // unsigned subtraction below from wrapping around.
    ASSERT_GE(lines.size(), 4u);
    // The parser decides how many messages there are, so the count is taken from the output: all
    // lines but the opening one, the total and the closing one.
    size_t messages = lines.size() - 3;
    EXPECT_EQ(lines[lines.size() - 2], std::to_string(messages) + " error(s).");
    EXPECT_EQ(lines.back(), "Verb not programmed.");
    EXPECT_EQ(literal(go()), "1");
}

TEST_F(Programming, WhatTheProgramCommandRefuses) {
    // Owned by #1 and without the w permission, so the programmer may not change it.
    add(world::WIZARD, "secret rxd #1", "return 2;\n");
    struct row {
        const char *line, *told;
    } rows[] = {
        {".program #5", "You must specify a verb; use the format object:verb."},
        {".program #5:", "You must specify a verb; use the format object:verb."},
        {".program ball:go", "I don't see \"ball\" here."},
        {".program #99:go", "I don't see \"#99\" here."},
        {".program $nothing:go", "\"$nothing\" is not a valid object."},
        {".program #5:absent", "That object does not have that verb definition."},
        {".program #1:secret", "Permission denied."},
        {".program #5:go #5:go", "Usage:  .program object:verb"},
        {".program", "Usage:  .program object:verb"},
    };
    for (const row &r : rows) {
        // A refused command still counts as dealt with, so the answer is 1 and no verb search
        // follows.
        EXPECT_EQ(command(r.line), 1) << r.line;
        EXPECT_EQ(told(), Lines{r.told}) << r.line;
        EXPECT_EQ(q->program_stream, nullptr) << r.line;
    }
    // The same line starts programming in the tests above; with this option set it is refused to
    // the programmer.
    set_server_option_stand_in("protect_set_verb_code", int_var(1));
    command(".program #5:go");
    EXPECT_EQ(told(), Lines{"Permission denied."});
}

// The verb is found again at the end, and may be gone or closed to the programmer by then.
TEST_F(Programming, TheEndChecksTheVerbAgain) {
    command(".program #5:go");
    command("return 5;");
    // The owner changes while the text is being entered, so the permission that held at the start
    // no longer does.
    db_set_verb_owner(db_find_defined_verb(obj_var(world::ROOT), "go", 0), world::WIZARD);
    command(".");
    EXPECT_EQ(told(), (Lines{"Now programming Root:go.  Use \".\" to end.", "Permission denied.",
                             "Verb not programmed."}));
    EXPECT_EQ(literal(go()), "1");

    db_set_verb_owner(db_find_defined_verb(obj_var(world::ROOT), "go", 0), world::PROGRAMMER);
    command(".program #5:go");
    // Deleted between start and end: only the one message follows, without a count of errors.
    db_delete_verb(db_find_defined_verb(obj_var(world::ROOT), "go", 0));
    command(".");
    EXPECT_EQ(told(), (Lines{"Now programming Root:go.  Use \".\" to end.",
                             "That verb appears to have disappeared ..."}));
}

TEST_F(Programming, ANonProgrammersProgramCommandIsAnOrdinaryCommand) {
    add(world::SYSTEM, "do_command rxd #1", "hook(argstr);\nreturn 1;\n");
    // Without the programmer flag the line falls through to do_command, which notes it whole.
    db_clear_object_flag(world::PROGRAMMER, OBJFLAG_PROGRAMMER);
    command(".program #5:go");
    EXPECT_EQ(hooks, Lines{".program #5:go"});
    EXPECT_EQ(q->program_stream, nullptr);
}

// A connection's queue before login, on a real connection record.
class Login : public Input {
  protected:
    // The test's end of the socket pair; the other end is handed to the network and not closed
    // here.
    int ours = -1;
    void SetUp() override {
        Input::SetUp();
        // The second word of the line names the player, so "connect #1" answers #1, while a line
        // of one or three words answers 0 and logs nobody in.
        add(world::SYSTEM, "do_login_command rxd #1",
            "hook(argstr);\nreturn length(args) == 2 ? toobj(args[2]) | 0;\n");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        network_adopt_socket(fds[1], nullptr);
        // The adopted connection already has a queue before login, and its player value is only a
        // temporary id that a login replaces.
        q = all_connections()->queue;
    }
    void TearDown() override {
        // The connection records go before the test's end is closed and before the base fixture
        // clears the queues.
        forget_connections();
        close(ours);
        Input::TearDown();
    }
};

TEST_F(Login, ALoginTakesTheQueueOverFromAnOlderOneOfThePlayer) {
    // A queue without a connection, with one line still waiting in it.
    tqueue *older = find_tqueue(world::WIZARD, true);
    new_input_task(older, "left over", 0, false);
    Objid id = q->player;
    EXPECT_EQ(do_login_task(q, "connect #1"), 1);
    EXPECT_EQ(hooks, Lines{"connect #1"});
    EXPECT_EQ(q->player, world::WIZARD);
    // The older queue loses its player and its input, so looking up the wizard can find only the
    // new queue.
    EXPECT_EQ(older->player, NOTHING);
    EXPECT_FALSE(has_input(older));
    EXPECT_EQ(find_tqueue(world::WIZARD, false), q);
    EXPECT_EQ(all_connections()->player, world::WIZARD);
    EXPECT_EQ(is_player_connected(world::WIZARD), 1);
    // The second argument is false so that the lookup does not create a queue for the old id.
    EXPECT_EQ(find_tqueue(id, false), nullptr);
}

TEST_F(Login, AFailedLoginLeavesTheQueueAsItWas) {
    Objid id = q->player;
    // #99 is not a player of this world and "who" yields 0; both lines are still dealt with, so
    // the answer is 1 each time.
    EXPECT_EQ(do_login_task(q, "connect #99"), 1);
    EXPECT_EQ(do_login_task(q, "who"), 1);
    EXPECT_EQ(q->player, id);
    EXPECT_EQ(current_task_id, -1);
}

// Lines before login may carry passwords: the history shows a mark in their place.
TEST_F(Login, TheHistoryKeepsNoLineFromBeforeTheLogin) {
    // The history outlives a test, so lines from earlier ones are dropped first.
    reset_command_history();
    // Three words, so this login fails. The next line succeeds, and the third is the first one
    // typed as #1 and may be shown. Each is queued and run on its own so that it goes through the
    // scheduler.
    new_input_task(q, "connect #1 secret", 0, false);
    run_ready_tasks();
    new_input_task(q, "connect #1", 0, false);
    run_ready_tasks();
    new_input_task(q, "look around", 0, false);
    run_ready_tasks();
    std::string history = log_of(log_command_history);
    EXPECT_EQ(history.find("secret"), std::string::npos) << history;
    EXPECT_NE(history.find(": <login line>\n"), std::string::npos) << history;
    EXPECT_NE(history.find("#1: look around\n"), std::string::npos) << history;
}

} // namespace
