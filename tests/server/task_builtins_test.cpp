// The task built-ins on tasks that Vesk cases cannot make: suspended tasks and their rows,
// resuming them, readers and externally kept tasks with their rows and kills, the input of
// a queue, the delimiters of a connected queue, the order of queue_info(), and the variables
// that task_stack() shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "interpreter/task_hooks.h"
#include "interpreter/vesk_cases.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/builtin_calls.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "server/fixtures/task_fixture.h"
#include "server/network.h"
#include "server/server.h"
#include "server/tasks.h"
#include "support/connected_player.h"
#include "support/queued_tasks.h"

namespace {

using builtin_calls::call;

constexpr Objid WIZARD = world::WIZARD;
constexpr Objid PROGRAMMER = world::PROGRAMMER;
constexpr Objid STRANGER = world::ROOM; // neither a wizard nor anyone's task owner
// Passed to run() as the task id, so that the tests can write it into calls such as resume(101).
constexpr int32_t NAPPER = 101;

// keep(value) collects what tasks see.
using task_fixture::bf_keep;
using task_fixture::kept;

constexpr bf_spec keep_builtin[] = {{"keep", 1, 1, bf_keep, {TYPE_ANY}}};

// Each test gets a fresh world and an empty kept list. It makes a task with run(), usually one
// that suspends, and then looks at it from outside: call() gives the literal of a built-in's
// answer, and kept_by() runs a whole program when the answer needs picking apart.
class TaskBuiltins : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
        register_builtins(keep_builtin);
        world::build();
        kept = new_list(0);
    }
    // Goes backwards through SetUp(): queued tasks are dropped while the world and the built-ins
    // they use still exist. kept returns to none, so no freed list stays reachable between tests.
    void TearDown() override {
        clear_task_queues();
        free_var(kept);
        kept = none;
        world::tear_down();
        unregister_bi_functions();
    }

    static void verb(Objid obj, const std::string &header, const std::string &code) {
        EXPECT_EQ(world::add_verb(obj, header, code), "") << header;
    }

    // Runs source as task id of progr on #5.
    static outcome run(const std::string &source, Objid progr, int32_t id) {
        Program *prog = compile_source(source);
        // A compile error is recorded as a failure and also answered as an abort, so a caller that
        // expects a finished or suspended task stops there too.
        if (!prog) {
            ADD_FAILURE() << "does not compile: " << source;
            return OUTCOME_ABORTED;
        }
        // The id is set by hand before the task starts, which makes it known to the test in
        // advance.
        current_task_id = id;
        free_var(current_local);
        current_local = new_map();
        Var result = none;
        outcome out = do_server_program_task(obj_var(5), "go", new_list(0), obj_var(5), "go", prog,
                                             progr, 1, progr, "", &result, false);
        free_program(prog);
        free_var(result);
        reset_current_task();
        return out;
    }

    // The literal of what source kept when run by progr.
    static std::string kept_by(const std::string &source, Objid progr) {
        // Emptied first, so the answer shows this run alone. The values stand inside the list that
        // keep() builds: keep(1) gives "{1}", and keep({10, 1}) gives "{{10, 1}}".
        free_var(kept);
        kept = new_list(0);
        EXPECT_EQ(run(source, progr, 500), OUTCOME_FINISHED) << source;
        return builtin_calls::literal(kept);
    }

    // Task NAPPER of the programmer waits in #5:nap (line 2) until resumed, keeping what its
    // suspend() returns.
    static void start_napper(const std::string &owner = "#2") {
        verb(5, "nap rxd " + owner, "mine = 7;\nkeep(suspend());\nreturn 1;\n");
        // The call leaves two frames on the stack, nap on top of the program's own go, and the row
        // tests count on both.
        ASSERT_EQ(run("return #5:nap();\n", PROGRAMMER, NAPPER), OUTCOME_SUSPENDED);
    }
};

TEST_F(TaskBuiltins, ASuspendedTasksRowShowsItsTopFrame) {
    start_napper();
    std::string rows = kept_by("keep(queued_tasks(1));\n", PROGRAMMER);
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The three braces open the kept values, the rows and the row. The long number is the
    // largest 64-bit integer, the start of a task that has no wake time.
    EXPECT_EQ(rows.rfind("{{{101, 9223372036854775807, 0, 30000, #2, #5, \"nap\", 2, #5, ", 0), 0u)
        << rows;
    EXPECT_NE(rows.find("\"mine\" -> 7"), std::string::npos) << rows;
    // Two frames, each more than its record.
    EXPECT_EQ(kept_by("r = queued_tasks()[1];\nkeep({length(r), r[10] > 48 + 2 * 152});\n", PROGRAMMER),
              "{{10, 1}}");
}

TEST_F(TaskBuiltins, ATimedSuspensionShowsItsStartInWholeSeconds) {
    verb(5, "nap rxd", "suspend(30);\n");
    ASSERT_EQ(run("#5:nap();\n", PROGRAMMER, NAPPER), OUTCOME_SUSPENDED);
    // The start is a whole second and the clock may tick between the two runs, so a difference one
    // second to either side of 30 is accepted.
    EXPECT_EQ(kept_by("d = queued_tasks()[1][2] - time();\nkeep(d >= 29 && d <= 31);\n", PROGRAMMER),
              "{1}");
}

TEST_F(TaskBuiltins, ResumeWakesTheTaskWithTheValueAtTheNextStep) {
    start_napper();
    EXPECT_EQ(call("resume(101, \"first\")", PROGRAMMER), "0");
    EXPECT_EQ(call("queued_tasks()", PROGRAMMER).rfind("{{101, ", 0), 0u) << "still listed while due";
    // Resumed again while due: the value is replaced.
    EXPECT_EQ(call("resume(101, \"second\")", PROGRAMMER), "0");
    // Neither resume() ran the task, it merely became due. run_ready_tasks() below then runs it
    // once, with the later of the two values.
    EXPECT_EQ(builtin_calls::literal(kept), "{}");
    run_ready_tasks();
    EXPECT_EQ(builtin_calls::literal(kept), "{\"second\"}");
    // The task has finished by now, so its id names nothing.
    EXPECT_EQ(call("resume(101)", PROGRAMMER), "raises E_INVARG");
}

TEST_F(TaskBuiltins, ResumeWithoutAValueGivesZeroAndAnErrorIsRaised) {
    start_napper();
    EXPECT_EQ(call("resume(101)", WIZARD), "0");
    run_ready_tasks();
    EXPECT_EQ(builtin_calls::literal(kept), "{0}");

    // An error given to resume() is raised inside suspend() instead of being returned, which the
    // verb shows by keeping the code it caught. kept is not emptied in between, so the 0 of the
    // first task still stands before it.
    verb(5, "trap rxd", "try\n  suspend();\nexcept e (ANY)\n  keep(e[1]);\nendtry\n");
    ASSERT_EQ(run("#5:trap();\n", PROGRAMMER, 102), OUTCOME_SUSPENDED);
    EXPECT_EQ(call("resume(102, E_NACC)", PROGRAMMER), "0");
    run_ready_tasks();
    EXPECT_EQ(builtin_calls::literal(kept), "{0, E_NACC}");
}

TEST_F(TaskBuiltins, OnlyTheOwnerOrAWizardResumesOrKillsASuspendedTask) {
    start_napper();
    EXPECT_EQ(call("resume(101)", STRANGER), "raises E_PERM");
    EXPECT_EQ(call("kill_task(101)", STRANGER), "raises E_PERM");
    EXPECT_EQ(call("queued_tasks()", STRANGER), "{}");
    // For a caller who is no wizard queue_info(player) answers a plain number of tasks, even about
    // another player. A wizard gets a map, which later tests read by key.
    EXPECT_EQ(call("queue_info(#2)", STRANGER), "1");
    EXPECT_EQ(call("kill_task(101)", PROGRAMMER), "0");
    EXPECT_EQ(call("queue_info(#2)", STRANGER), "0");
    EXPECT_EQ(call("queued_tasks()", WIZARD), "{}");
    // The rights check has nothing to look at here: the task is already gone, so even a wizard
    // gets E_INVARG.
    EXPECT_EQ(call("kill_task(101)", WIZARD), "raises E_INVARG");
}

TEST_F(TaskBuiltins, KillingADueTaskTakesItFromItsQueue) {
    start_napper();
    // Once resumed the task lies in its owner's queue and no longer among the waiting ones, a
    // second place where kill_task() has to find it under the same rules of ownership.
    ASSERT_EQ(call("resume(101)", PROGRAMMER), "0");
    EXPECT_EQ(call("kill_task(101)", STRANGER), "raises E_PERM");
    EXPECT_EQ(call("kill_task(101)", PROGRAMMER), "0");
    EXPECT_EQ(call("queue_info(#2)", PROGRAMMER), "0");
    run_ready_tasks();
    EXPECT_EQ(builtin_calls::literal(kept), "{}") << "the killed task did not run";
}

// Task NAPPER parked as the reader of the programmer's connected queue, idle or active.
tqueue *park_reader(bool active) {
    // The task leaves the scheduler's waiting list before the queue takes it, so it is held in one
    // place. The flag and reading_vm are set as a pair, and a kill has to clear both.
    vmstruct *vm = take_one_suspended_task();
    tqueue *q = new_task_queue(PROGRAMMER, 0);
    q->reading_vm = vm;
    q->flags |= TQ_READING;
    if (active) activate_tqueue(q);
    return q;
}

TEST_F(TaskBuiltins, AReaderIsListedKilledAndForgottenByItsQueue) {
    // Idle and active queues are kept apart, so listing and killing must reach a reader in either.
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "active queue" : "idle queue");
        start_napper();
        tqueue *q = park_reader(active);
        // A reader waits for input and not for a time, so -1 stands where a suspended task shows
        // its start.
        EXPECT_EQ(call("queued_tasks()", PROGRAMMER).rfind("{{101, -1, 0, 30000, #2, #5, \"nap\", 2, #5, ", 0), 0u);
        EXPECT_EQ(call("queued_tasks()", STRANGER), "{}");
        EXPECT_EQ(kept_by("keep(queue_info(#2)[\"reading_task_id\"]);\n", WIZARD), "{101}");
        // A reader counts as unknown to resume(), even for a wizard, while kill_task() does find
        // it.
        EXPECT_EQ(call("resume(101)", WIZARD), "raises E_INVARG");
        EXPECT_EQ(call("kill_task(101)", STRANGER), "raises E_PERM");
        EXPECT_EQ(call("kill_task(101)", PROGRAMMER), "0");
        EXPECT_EQ(q->flags & (TQ_READING | TQ_PARSING), 0);
        EXPECT_EQ(q->reading_vm, nullptr);
        EXPECT_EQ(call("queued_tasks()", WIZARD), "{}");
        // The second round parks another task with the same id 101, so the first queue has to go
        // before it.
        clear_task_queues();
    }
}

// One task kept outside the scheduler, as a background job would keep it.
vmstruct *external_vm = nullptr;

// Offers the kept task to whatever enumeration is running and passes its verdict on. After
// TEA_KILL the pointer is dropped, so the task is not offered again. With nothing kept the
// enumeration simply moves on.
task_enum_action offer_external(task_closure closure, void *data) {
    if (!external_vm) return TEA_CONTINUE;
    task_enum_action action = closure(external_vm, "running job", data);
    if (action == TEA_KILL) external_vm = nullptr;
    return action;
}

TEST_F(TaskBuiltins, AnExternallyKeptTaskShowsItsStatusAndIsKilledThroughItsQueue) {
    start_napper();
    external_vm = take_one_suspended_task();
    register_task_queue(offer_external);
    std::string rows = call("queued_tasks(1)", PROGRAMMER);
    // The status text takes the place of the start time as the second element.
    EXPECT_EQ(rows.rfind("{{101, \"running job\", 0, 30000, #2, #5, \"nap\", 2, #5, ", 0), 0u) << rows;
    EXPECT_EQ(kept_by("keep(length(queued_tasks(1)[1]));\n", PROGRAMMER), "{10}") << "never the variables";
    EXPECT_EQ(call("queued_tasks()", STRANGER), "{}");
    EXPECT_EQ(call("kill_task(101)", STRANGER), "raises E_PERM");
    // A refused kill must leave the task with its holder.
    EXPECT_NE(external_vm, nullptr);
    EXPECT_EQ(call("resume(101)", PROGRAMMER), "raises E_INVARG");
    EXPECT_EQ(call("kill_task(101)", PROGRAMMER), "0");
    EXPECT_EQ(external_vm, nullptr);
}

TEST_F(TaskBuiltins, TaskStackShowsVariablesOnlyOfFramesTheCallerProgrammed) {
    // The two verbs have different programmers, #1 and #2, although one task runs both. That lets
    // a single stack show that variables are granted frame by frame.
    verb(5, "outer rxd #1", "secret = \"wizard's\";\nreturn #5:nap();\n");
    verb(5, "nap rxd #2", "mine = 7;\nsuspend();\n");
    ASSERT_EQ(run("return #5:outer();\n", WIZARD, NAPPER), OUTCOME_SUSPENDED);
    std::string programmer = call("task_stack(101, 0, 1)", PROGRAMMER);
    std::string wizard = call("task_stack(101, 0, 1)", WIZARD);
    EXPECT_NE(programmer.find("\"mine\" -> 7"), std::string::npos) << programmer;
    EXPECT_EQ(programmer.find("secret"), std::string::npos) << programmer;
    // The hidden frame keeps its place in the stack, with an empty map instead of its variables.
    EXPECT_NE(programmer.find("{#5, \"outer\", #1, #5, #1, []}"), std::string::npos) << programmer;
    EXPECT_NE(wizard.find("\"secret\" -> \"wizard's\""), std::string::npos) << wizard;
    EXPECT_NE(wizard.find("\"mine\" -> 7"), std::string::npos) << wizard;
    // Frames come innermost first, and without the further arguments each has five elements and no
    // map.
    EXPECT_EQ(call("task_stack(101)", PROGRAMMER),
              "{{#5, \"nap\", #2, #5, #1}, {#5, \"outer\", #1, #5, #1}, {#5, \"go\", #1, #5, #1}}");
}

TEST_F(TaskBuiltins, ForcedInputGoesToTheBackOrTheFrontOfTheQueue) {
    EXPECT_EQ(call("force_input(#2, \"second\")", PROGRAMMER), "0");
    EXPECT_EQ(call("force_input(#2, \"third\")", PROGRAMMER), "0");
    // A true third argument puts the line at the front, so the line forced last is read first.
    EXPECT_EQ(call("force_input(#2, \"first\", 1)", WIZARD), "0");
    const tqueue *q = find_tqueue(PROGRAMMER, false);
    ASSERT_NE(q, nullptr);
    std::string order;
    for (const task *t : q->inband_input) order += std::string(t->line.v.str) + " ";
    EXPECT_EQ(order, "first second third ");
    // The total counts the characters of the lines without any line ends: 5 + 6 + 5 = 16.
    EXPECT_EQ(kept_by("keep(queue_info(#2)[\"total_input_length\"]);\n", WIZARD), "{16}");
    EXPECT_EQ(call("flush_input(#2)", PROGRAMMER), "0");
    EXPECT_EQ(kept_by("keep(queue_info(#2)[\"total_input_length\"]);\n", WIZARD), "{0}");
}

TEST_F(TaskBuiltins, OutputDelimitersNeedAConnectedQueue) {
    tqueue *q = new_task_queue(PROGRAMMER, 0);
    q->output_prefix = str_dup("<<");
    EXPECT_EQ(call("output_delimiters(#2)", PROGRAMMER), "{\"<<\", \"\"}");
    EXPECT_EQ(call("output_delimiters(#2)", STRANGER), "raises E_PERM");
    q->connected = false;
    EXPECT_EQ(call("output_delimiters(#2)", WIZARD), "raises E_INVARG") << "closed, queue kept";
}

TEST_F(TaskBuiltins, QueueInfoListsThePlayersFromTheLastIdleToTheFirstActiveQueue) {
    // Creating the queues leaves the idle list as #4, #3, #2, #1. Activating moves #1 and then #2
    // to the active list, and the answer walks both lists from their ends: #3, #4, then #2, #1.
    for (Objid player : {1, 2, 3, 4}) find_tqueue(player, true);
    activate_tqueue(find_tqueue(1, false));
    activate_tqueue(find_tqueue(2, false));
    // Active: #1, #2; idle, newest first: #4, #3.
    EXPECT_EQ(call("queue_info()", PROGRAMMER), "{#3, #4, #2, #1}");
}

// The connection's queue becomes the player's, as the login that Player_Connection skips
// would make it.
void give_connection_queue_to(Objid player) { take_over_player_queue(all_connections()->queue, player); }

TEST_F(TaskBuiltins, FinishedTasksAreTheRecordsOfTheLastRuns) {
    ASSERT_EQ(run("return 1;\n", PROGRAMMER, 300), OUTCOME_FINISHED);
    EXPECT_EQ(call("finished_tasks()", PROGRAMMER), "raises E_PERM");
    // The last record is that of task 300, since the asking task has not finished yet. The time
    // differs from run to run, so just its type code is compared and the key is removed from the
    // map.
    EXPECT_EQ(kept_by("r = finished_tasks()[$];\nkeep({typeof(r[\"time\"]), mapdelete(r, \"time\")});\n",
                      WIZARD),
              "{{9, [\"foreground\" -> 1, \"fullverb\" -> \"go\", \"object\" -> #5, \"player\" -> #2, "
              "\"programmer\" -> #2, \"receiver\" -> #5, \"suspended\" -> 0, \"this\" -> #5, "
              "\"verb\" -> \"go\"]}}");
}

TEST_F(TaskBuiltins, SwitchPlayerHandsTheConnectionAndItsQueueToTheNewPlayer) {
    Player_Connection connection(PROGRAMMER);
    give_connection_queue_to(PROGRAMMER);
    // A task of the programmer's stays the programmer's; one of the wizard's joins the queue.
    verb(5, "spawn rxd #2", "fork (60)\nendfork\n");
    verb(6, "spawn rxd #1", "fork (60)\nendfork\n");
    // Both forks wait 60 seconds, so they are still pending when num_bg_tasks is read.
    ASSERT_EQ(run("#5:spawn();\n#6:spawn();\n", WIZARD, 200), OUTCOME_FINISHED);
    EXPECT_EQ(call("switch_player(#2, #1)", PROGRAMMER), "raises E_PERM");
    EXPECT_EQ(call("switch_player(#2, #5)", WIZARD), "raises E_INVARG") << "not a player";
    EXPECT_EQ(call("switch_player(#2, #2)", WIZARD), "raises E_INVARG");
    EXPECT_EQ(call("switch_player(#1, #2)", WIZARD), "raises E_INVARG") << "not connected";
    // Succeeds because the refused calls above left #2 connected.
    EXPECT_EQ(call("switch_player(#2, #1)", WIZARD), "0");
    EXPECT_EQ(call("connected_players()"), "{#1}");
    EXPECT_EQ(kept_by("q = queue_info(#1);\nkeep({q[\"connected\"], q[\"num_bg_tasks\"]});\n"
                      "q = queue_info(#2);\nkeep({q[\"connected\"], q[\"num_bg_tasks\"]});\n",
                      WIZARD),
              "{{true, 1}, {false, 1}}");
    EXPECT_EQ(all_connections()->switched_from, PROGRAMMER) << "the sweep runs the hooks";
}

TEST_F(TaskBuiltins, OutputDelimitersOfAConnectionAreItsPrefixAndSuffix) {
    Player_Connection connection(PROGRAMMER);
    give_connection_queue_to(PROGRAMMER);
    EXPECT_EQ(call("output_delimiters(#2)", PROGRAMMER), "{\"\", \"\"}");
    tqueue *q = find_tqueue(PROGRAMMER, false);
    ASSERT_NE(q, nullptr);
    q->output_suffix = str_dup(">>");
    EXPECT_EQ(call("output_delimiters(#2)", WIZARD), "{\"\", \">>\"}");
}

} // namespace
