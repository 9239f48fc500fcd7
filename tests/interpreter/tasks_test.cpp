// Running tasks from C++: what forks and suspensions hand to the queues, resuming and running
// them, the budgets of each entry point, the finished-task records, the lag report and the
// hooks that follow an aborted task, with the traceback told to the player when none handles it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "interpreter/execute.h"
#include "interpreter/functions.h"
#include "interpreter/task_hooks.h"
#include "interpreter/vesk_cases.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/utils.h"
#include "server/parse_cmd.h"
#include "server/stand_ins.h"
#include "server/tasks.h"
#include "support/connected_player.h"
#include "support/log_capture.h"
#include "support/queued_tasks.h"
#include "support/values.h"

namespace {

using Lines = std::vector<std::string>;

// keep() fills it across runs and resumptions alike. The tests count references by hand, so each
// place that starts a fresh list frees the old one first.
Var kept = none; // what keep() was given, a LIST while a test runs

package bf_keep(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    kept = listappend(kept, args.ref(1));
    return no_var_pack();
}

// The queue's answer goes back to the interpreter, so a refused suspension shows up as an error at
// the call to test_suspend() and the task carries on.
error suspend_until_resumed(vmstruct *vm, void *) { return enqueue_suspended_task(vm, nullptr); }

// test_suspend(): parks the task with the queue until a test resumes it.
package bf_test_suspend(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_suspend_pack(suspend_until_resumed, nullptr);
}

// wait_wall(seconds): returns once that much wall-clock time has passed.
package bf_wait_wall(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // The steady clock is unaffected by changes to the system time. Spinning here, instead of
    // suspending, keeps the task inside one run, so the whole wait counts towards its lag:
    // wait_wall(0.15) exceeds a threshold of 0.1.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(args[1].v.fnum);
    while (std::chrono::steady_clock::now() < until) {
    }
    return no_var_pack();
}

// Each row gives the name, the least and most arguments, the function and the argument types.
// wait_wall() takes a float only, which is what makes reading v.fnum valid, so test code must
// write 0.15 and not an integer.
constexpr bf_spec task_builtins[] = {
    {"keep", 1, 1, bf_keep, {TYPE_ANY}},
    {"test_suspend", 0, 0, bf_test_suspend},
    {"wait_wall", 1, 1, bf_wait_wall, {TYPE_FLOAT}},
};

// The value of key in the map (borrowed); NONE when absent.
Var field(Var map, const char *key) {
    // v starts as none, so an absent key leaves that value. The key string is freed here, but the
    // answer belongs to the map and must not be used once the map is freed.
    Var k = str_dup_var(key), v = none;
    maplookup(map, k, &v, 0);
    free_var(k);
    return v;
}

// The literal of the newest finished-task record's value of key.
std::string newest(const char *key, int back = 0) {
    Var records = finished_tasks_list();
    int n = list_length(records);
    // Lists count from 1 and the newest record is last, so with 3 records back = 1 reads index 2.
    // The guard keeps the index at 1 or above. The text is made before the records are freed,
    // since field() only borrows from them.
    std::string text = n > back ? literal(field(records.v.list[n - back], key)) : "none";
    free_var(records);
    return text;
}

void add_verb_or_fail(Objid obj, const std::string &header, const std::string &code) {
    // An empty string means the verb was added; otherwise the text says what went wrong and
    // appears in the failure.
    std::string e = world::add_verb(obj, header, code);
    EXPECT_EQ(e, "") << header;
}

// Gives each test a new world, an empty kept list and a connection for the wizard. Interpreter
// state that outlives a run, such as queued tasks, hook arguments and loaded options, is global,
// so TearDown has to reset it by hand.
class Tasks : public ::testing::Test {
  protected:
    void SetUp() override {
        // Registration starts from an empty table. The test built-ins must be in it before any
        // verb or source naming keep() or test_suspend() is compiled.
        unregister_bi_functions();
        register_bi_functions();
        vesk_cases::register_test_builtins();
        register_builtins(task_builtins);
        world::build();
        kept = new_list(0);
        wizard_connection = std::make_unique<Player_Connection>(world::WIZARD);
    }
    void TearDown() override {
        // The connection, the queued tasks and the kept values go before the world does, because
        // they may still refer to its objects and values.
        wizard_connection.reset();
        vesk_cases::release_queued_tasks();
        free_var(kept);
        kept = none;
        free_var(handler_verb_args);
        handler_verb_args = int_var(0);
        handler_verb_name = nullptr;
        clear_server_options_stand_in();
        load_server_options();
        world::tear_down();
        unregister_bi_functions();
    }

    static void option(const char *name, Var value) {
        // The interpreter works from loaded settings, so a new value counts only after the reload.
        set_server_option_stand_in(name, value);
        load_server_options();
    }

    // Runs source as server task verb of the programmer for the wizard on #5.
    static outcome run(const std::string &source, bool do_db_tracebacks = false,
                       const char *verb = "go") {
        Program *prog = compile_source(source);
        if (!prog) {
            ADD_FAILURE() << "does not compile: " << source;
            // The failure is already recorded, so a test that expects an aborted task still fails
            // when its source does not compile.
            return OUTCOME_ABORTED;
        }
        Var result = none;
        // The verb name is passed both as the name called and as the full name, so both keys of
        // the finished-task record show it. The new argument list is handed over to the task.
        outcome out = do_server_program_task(obj_var(5), verb, new_list(0), obj_var(5), verb,
                                             prog, world::PROGRAMMER, 1, world::WIZARD, "", &result,
                                             do_db_tracebacks);
        // Drops only this function's reference. A forked or suspended task keeps its own and can
        // run the program later.
        free_program(prog);
        free_var(result);
        return out;
    }

    static std::string kept_text() { return literal(kept); }

    // What the player's connection received; only the wizard has one.
    Lines notified_to(Objid player) {
        EXPECT_EQ(player, world::WIZARD);
        return wizard_connection->lines();
    }

    std::unique_ptr<Player_Connection> wizard_connection;
};

// ---- forks ----

// Microseconds from a to b.
int64_t micros_between(task_start a, task_start b) {
    // The difference in microseconds may be negative and still gives the right sum: from 10 s
    // 900000 to 12 s 400000 is 2000000 - 500000 = 1500000.
    return (b.seconds - a.seconds) * 1000000 + b.microseconds - a.microseconds;
}

TEST_F(Tasks, AForkQueuesItsVectorAtItsStartAndSetsItsVariable) {
    // Taken before the run, so a fork's start can't be less than its delay after it. The upper
    // bounds below allow a second for a slow machine.
    task_start before = task_start_after(0);
    EXPECT_EQ(run("x = 5;\nfork (1.5)\n  keep(x);\nendfork\n"
                  "fork t (2)\n  keep({x, t});\nendfork\nkeep(t);\n"),
              OUTCOME_FINISHED);
    // Taking the tasks off the queue makes the test their owner, so each is freed after its run
    // below.
    std::vector<task *> forks = take_waiting_tasks();
    ASSERT_EQ(forks.size(), 2u);
    for (task *t : forks) ASSERT_EQ(t->kind, TASK_FORKED);
    // Vectors are numbered from 0 in the order the forks stand in the source.
    EXPECT_EQ(forks[0]->forked.fork_vector, 0);
    EXPECT_EQ(forks[1]->forked.fork_vector, 1);
    EXPECT_GE(micros_between(before, forks[0]->forked.start), 1500000);
    EXPECT_LT(micros_between(before, forks[0]->forked.start), 2500000);
    EXPECT_GE(micros_between(before, forks[1]->forked.start), 2000000);
    EXPECT_EQ(forks[0]->forked.a.progr, world::PROGRAMMER);
    // The parent saw the child's id in its variable.
    int32_t child = forks[1]->forked.id;
    EXPECT_EQ(kept_text(), "{" + std::to_string(child) + "}");

    // Run as forked tasks, each body sees the variables as they were at its fork, in the
    // background.
    free_var(kept);
    kept = new_list(0);
    for (task *t : forks) {
        forked_task &f = t->forked;
        // The run uses up the environment and the activation. That is why the task is then freed
        // with false, while tasks released without running are freed with true.
        EXPECT_EQ(do_forked_task(f.program, f.rt_env, f.a, f.fork_vector), OUTCOME_FINISHED);
        free_task(t, false); // the record's program reference
    }
    // The second body finds its own id in t, so the id is already in the variables the fork hands
    // to its child.
    EXPECT_EQ(kept_text(), "{5, {5, " + std::to_string(child) + "}}");
    EXPECT_EQ(newest("foreground"), "0");
}

TEST_F(Tasks, AForkBeyondTheQueuedTaskLimitRaisesE_QUOTAAndLeavesTheVariable) {
    // With a limit of 0 the very first fork is one too many.
    option("queued_task_limit", int_var(0));
    EXPECT_EQ(run("t = 0;\ntry\n  fork t (0)\n  endfork\nexcept e (ANY)\n  keep({e[1], t});\n"
                  "endtry\n"),
              OUTCOME_FINISHED);
    // t still holds 0: a refused fork raises its error without assigning the variable.
    EXPECT_EQ(kept_text(), "{{E_QUOTA, 0}}");
    EXPECT_TRUE(take_waiting_tasks().empty());
}

TEST_F(Tasks, StartTimesNeverPassTheFarFuture) {
    // Converting a double outside the range of a 64-bit integer is undefined in C++, so delays
    // like these have to be capped before they become seconds.
    struct { const char *id; double delay; } far[] = {
        {"huge", 1e300}, {"infinite", INFINITY}, {"just below 2^63", 9.2e18},
        {"past the second count with today added", 9.2233720e18 - 1.0},
    };
    for (auto &c : far) {
        task_start s = task_start_after(c.delay);
        EXPECT_EQ(s.seconds, FAR_FUTURE.seconds) << c.id;
        EXPECT_EQ(s.microseconds, 0) << c.id;
    }
    task_start now = task_start_after(0);
    // Comparisons with NaN are false, so a plain test for a negative delay would miss it. Like the
    // negative delays, it must mean no wait.
    for (double nothing_to_wait : {-1.0, -1e300, double(NAN)}) {
        task_start s = task_start_after(nothing_to_wait);
        // The clock may pass into the next second between the two calls, hence the tolerance of 1.
        EXPECT_LE(s.seconds - now.seconds, 1) << nothing_to_wait;
    }
    task_start later = task_start_after(1.5);
    int64_t micros = (later.seconds - now.seconds) * 1000000 + later.microseconds - now.microseconds;
    EXPECT_GE(micros, 1500000);
    EXPECT_LT(micros, 2500000);
    // Microseconds must carry into the seconds: 0.7 s past a second plus 1.5 s is 2 seconds later
    // with 200000 microseconds, not 1 second with 1200000.
    EXPECT_LT(later.microseconds, 1000000);
}

// ---- suspending and resuming ----

TEST_F(Tasks, AResumedTaskGoesOnWithTheValueOrTheError) {
    // The verb catches whatever test_suspend() raises, so the two cases tell a value returned at
    // the suspension point from an error raised there.
    add_verb_or_fail(world::ROOT, "wait",
                     "try\n  return {\"got\", test_suspend()};\nexcept e (ANY)\n"
                     "  return {\"raised\", e[1]};\nendtry\n");
    struct { const char *id; Var value; const char *want; } cases[] = {
        {"a value", str_dup_var("hello"), "{{\"got\", \"hello\"}}"},
        {"an error", err_var(E_INTRPT), "{{\"raised\", E_INTRPT}}"},
    };
    for (auto &c : cases) {
        free_var(kept);
        kept = new_list(0);
        EXPECT_EQ(run("keep(#5:wait());\n"), OUTCOME_SUSPENDED) << c.id;
        vmstruct *vm = take_one_suspended_task();
        ASSERT_NE(vm, nullptr);
        // The index of the top frame counts from 0, so 1 means two frames.
        EXPECT_EQ(vm->top_activ_stack, 1u) << c.id << ": the caller's frame and the verb's";
        EXPECT_EQ(progr_of_cur_verb(vm), world::PROGRAMMER);
        EXPECT_EQ(suspended_lineno_of_vm(vm), 2) << c.id;
        EXPECT_EQ(resume_from_previous_vm(vm, c.value), OUTCOME_FINISHED) << c.id;
        EXPECT_EQ(kept_text(), c.want) << c.id;
        // The case's value still belongs to the test after the resumption.
        free_var(c.value);
    }
}

TEST_F(Tasks, ASuspensionBeyondTheQueuedTaskLimitIsAnErrorInTheTask) {
    option("queued_task_limit", int_var(0));
    // The catch expression turns the refusal into a value. The task therefore finishes in the same
    // run, and keep(1) shows that it went on past the failed suspension.
    EXPECT_EQ(run("keep(`test_suspend() ! ANY');\nkeep(1);\n"), OUTCOME_FINISHED);
    EXPECT_EQ(kept_text(), "{E_QUOTA, 1}");
}

TEST_F(Tasks, EachRunHasTheBudgetOfItsEntryPoint) {
    // The two budgets lie far apart, so the counts noted before and after the suspension show
    // which one each part of the task was given.
    option("fg_ticks", int_var(5000));
    option("bg_ticks", int_var(10)); // still gives 100
    EXPECT_EQ(run("keep(ticks_left());\ntest_suspend();\nkeep(ticks_left());\n"),
              OUTCOME_SUSPENDED);
    EXPECT_EQ(resume_from_previous_vm(take_one_suspended_task(), zero), OUTCOME_FINISHED);
    ASSERT_EQ(list_length(kept), 2);
    Num foreground = kept.v.list[1].v.num, resumed = kept.v.list[2].v.num;
    // The bounds leave room for the few ticks spent before ticks_left() answers.
    EXPECT_GT(foreground, 4900);
    EXPECT_LE(foreground, 5000);
    // Fresh limits for the resumption, and the background ones, though a server task began it.
    EXPECT_GT(resumed, 90);
    EXPECT_LE(resumed, 100);
}

// ---- finished-task records ----

TEST_F(Tasks, EveryRunIsRecordedWithTenKeys) {
    EXPECT_EQ(run("test_suspend();\n"), OUTCOME_SUSPENDED);
    Var records = finished_tasks_list();
    Var r = records.v.list[list_length(records)];
    // The elapsed time differs from run to run, so its own literal is spliced into the expected
    // text and only its type is checked.
    std::string time = literal(field(r, "time"));
    EXPECT_EQ(literal(r), "[\"foreground\" -> 1, \"fullverb\" -> \"go\", \"object\" -> #5, "
                          "\"player\" -> #1, \"programmer\" -> #2, \"receiver\" -> #5, "
                          "\"suspended\" -> 1, \"this\" -> #5, \"time\" -> " + time +
                          ", \"verb\" -> \"go\"]");
    EXPECT_EQ(field(r, "time").type, TYPE_FLOAT);
    free_var(records);

    // The resumption starts from the suspended frame and is a background run.
    EXPECT_EQ(resume_from_previous_vm(take_one_suspended_task(), zero), OUTCOME_FINISHED);
    EXPECT_EQ(newest("foreground"), "0");
    EXPECT_EQ(newest("suspended"), "0");
    EXPECT_EQ(newest("verb"), "\"go\"");
}

TEST_F(Tasks, AnEmptyVerbNameIsRecordedAsNA) {
    // The outcome is of no interest here; the run only has to leave a record.
    run("return 1;", false, "");
    EXPECT_EQ(newest("verb"), "\"n/a\"");
    EXPECT_EQ(newest("fullverb"), "\"n/a\"");
}

TEST_F(Tasks, TheListKeepsTheNewestUpToItsLimitAndAlwaysOne) {
    // The limit of 2 keeps v3 and v4 of the five runs. 0 and -3 act like 1, so the newest record
    // survives. 15 has room for all six, including "old".
    struct { int limit; const char *want; } cases[] = {
        {2, "{\"v3\", \"v4\"}"}, {1, "{\"v4\"}"}, {0, "{\"v4\"}"}, {-3, "{\"v4\"}"},
        {15, "{\"old\", \"v0\", \"v1\", \"v2\", \"v3\", \"v4\"}"},
    };
    for (auto &c : cases) {
        // With a limit of 1 the run of "old" pushes out everything before it, so each case starts
        // from exactly one known record.
        option("finished_tasks_limit", int_var(1));
        run("return;", false, "old"); // what earlier cases left goes
        option("finished_tasks_limit", int_var(c.limit));
        for (const char *verb : {"v0", "v1", "v2", "v3", "v4"}) run("return;", false, verb);
        Var records = finished_tasks_list();
        std::string verbs = "{";
        for (int i = 1; i <= list_length(records); i++)
            verbs += (i > 1 ? ", " : "") + literal(field(records.v.list[i], "verb"));
        EXPECT_EQ(verbs + "}", c.want) << "limit " << c.limit;
        free_var(records);
    }
}

// ---- lag ----

TEST_F(Tasks, ALaggingRunIsLoggedAndHandedToItsHook) {
    add_verb_or_fail(world::SYSTEM, "handle_lagging_task rxd #1",
                    "keep({args[1], args[2] >= 0.1 && args[2] < 60.0});\n");
    // The run lasts about 0.15 seconds and so exceeds both thresholds, yet 0.05 gives no report: a
    // threshold that low switches the report off.
    struct { double threshold; bool reported; } cases[] = {{0.1, true}, {0.05, false}};
    for (auto &c : cases) {
        free_var(kept);
        kept = new_list(0);
        option("task_lag_threshold", float_var(c.threshold));
        std::string log = log_of([] { run("wait_wall(0.15);\n"); });
        EXPECT_EQ(log.find("LAG: ") != std::string::npos, c.reported) << log;
        // The hook's first argument is empty because no frame lies below the only one. The 1 says
        // that the elapsed time it was given lay within the bounds its code checks.
        EXPECT_EQ(kept_text(), c.reported ? "{{{}, 1}}" : "{}") << c.threshold;
    }
}

// If the hook were called for its own lag, it would run three times, with #0.lags going from 2 to
// 1 to 0, and keep {1, 1, 1}. A single 1 proves that it ran once.
TEST_F(Tasks, ALagHookThatLagsItselfIsNotCalledAgain) {
    // It lags twice at most, so that a server calling it again would still stop.
    EXPECT_EQ(world::set_property("#0.lags #1 rw", int_var(2)), "");
    add_verb_or_fail(world::SYSTEM, "handle_lagging_task rxd #1",
                     "keep(1);\nif (#0.lags > 0)\n  #0.lags = #0.lags - 1;\n  wait_wall(0.15);\n"
                     "endif\n");
    option("task_lag_threshold", float_var(0.1));
    std::string log = log_of([] { run("wait_wall(0.15);\n"); });
    EXPECT_EQ(kept_text(), "{1}");
    size_t first = log.find("LAG: ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("LAG: ", first + 1), std::string::npos) << "the hook's own lag is logged";
}

TEST_F(Tasks, ALaggingSuspensionHandsOverItsFramesBelowTheTop) {
    add_verb_or_fail(world::ROOT, "slow", "wait_wall(0.15);\ntest_suspend();\n");
    add_verb_or_fail(world::SYSTEM, "handle_lagging_task rxd #1", "keep(args[1]);\n");
    option("task_lag_threshold", float_var(0.1));
    log_of([] { EXPECT_EQ(run("#5:slow();\n"), OUTCOME_SUSPENDED); });
    // The top frame, slow, is left out. The one below it is listed as this, verb name, programmer,
    // verb location, player and line.
    EXPECT_EQ(kept_text(), "{{{#5, \"go\", #2, #5, #1, 1}}}");
}

// ---- commands ----

TEST_F(Tasks, ACommandRunsWithTheParsedWordsInTheForeground) {
    add_verb_or_fail(world::ROOT, "pu*t rxd",
                     "keep({player, this, caller, verb, args, argstr, dobj, dobjstr, prepstr, "
                     "iobj, iobjstr, ticks_left() > 59000});\n1 / 0;\n");
    // Looked up by "put", which the pattern "pu*t" matches; the record then shows the called name
    // and the pattern separately.
    db_verb_handle h = db_find_callable_verb(obj_var(world::ROOT), "put");
    ASSERT_NE(h, nullptr);
    Var words = vesk_cases::list_of({str_dup_var("ball"), str_dup_var("in"), str_dup_var("box")});
    Parsed_Command pc{"put", "ball in box", words, "ball", world::CHILD, "in", 3, "box",
                      world::GRANDCHILD};
    EXPECT_EQ(do_input_task(world::WIZARD, &pc, world::ROOT, h), OUTCOME_ABORTED);
    // The words stay with the test, which frees them after the task has run.
    free_var(words);
    // The caller of a command is the player, #1. The closing 1 confirms a budget above 59000
    // ticks.
    EXPECT_EQ(kept_text(), "{{#1, #5, #1, \"put\", {\"ball\", \"in\", \"box\"}, \"ball in box\", "
                           "#6, \"ball\", \"in\", #7, \"box\", 1}}");
    EXPECT_EQ(newest("fullverb"), "\"pu*t\"");
    EXPECT_EQ(newest("programmer"), "#2");
    // Tracebacks of commands go to the player when #0 has no hook.
    EXPECT_EQ(notified_to(world::WIZARD),
              (Lines{"#5:put (this == #5), line 2:  Division by zero", "(End of traceback)"}));
}

// ---- what follows an aborted task ----

struct hook_case {
    const char *id;
    const char *hook; // the code of #0:handle_uncaught_error, or null for none
    // When false, the hook isn't called even if #0 has one.
    bool do_db_tracebacks;
    bool told; // the player was told the traceback
};

TEST_F(Tasks, AnUncaughtErrorGoesToItsHookOrToThePlayer) {
    const Lines traceback{"#5:go (this == #5), line 1:  Division by zero", "(End of traceback)"};
    // A hook that suspends counts as having handled the error: the player is told nothing,
    // although the hook would later return 0. Only a finished hook with a false answer leaves the
    // traceback to the player.
    hook_case cases[] = {
        {"a hook answering true", "keep(args[1..3]);\nreturn 1;\n", true, false},
        {"a hook answering false", "keep(args[1..3]);\nreturn 0;\n", true, true},
        {"a hook that suspends", "keep(args[1..3]);\ntest_suspend();\nreturn 0;\n", true, false},
        {"no hook", nullptr, true, true},
        {"hooks off", "keep(args[1..3]);\nreturn 1;\n", false, true},
    };
    for (hook_case &c : cases) {
        // Rebuilding the world removes the hook of the case before, without which "no hook" would
        // find one.
        world::tear_down();
        world::build();
        free_var(kept);
        kept = new_list(0);
        if (c.hook) add_verb_or_fail(world::SYSTEM, "handle_uncaught_error rxd #1", c.hook);
        EXPECT_EQ(run("1 / 0;\n", c.do_db_tracebacks), OUTCOME_ABORTED) << c.id;
        bool called = c.hook && c.do_db_tracebacks;
        // The three arguments kept are the error, its message and its value, which is 0 for a
        // division by zero.
        EXPECT_EQ(kept_text(), called ? "{{E_DIV, \"Division by zero\", 0}}" : "{}") << c.id;
        EXPECT_EQ(notified_to(world::WIZARD), c.told ? traceback : Lines{}) << c.id;
        // The suspending hook leaves a task in the queue, which must go before the next case tears
        // down the world.
        vesk_cases::release_queued_tasks();
    }
}

TEST_F(Tasks, AHookThatFailsTellsItsOwnTracebackThenTheTasks) {
    add_verb_or_fail(world::SYSTEM, "handle_uncaught_error rxd #1", "return args[99];\n");
    EXPECT_EQ(run("1 / 0;\n", true), OUTCOME_ABORTED);
    Lines told = notified_to(world::WIZARD);
    // Each traceback has two lines, the hook's first and the task's second. The assertion stops
    // the test before a missing line is indexed.
    ASSERT_EQ(told.size(), 4u);
    EXPECT_NE(told[0].find("#0:handle_uncaught_error"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("Range error"), std::string::npos) << told[0];
    EXPECT_EQ(told[2], "#5:go (this == #5), line 1:  Division by zero");
}

TEST_F(Tasks, ATimeOutGoesToItsHookWithTheKindAndTraceback) {
    // The first argument names the limit that was hit and the third is the traceback as a list of
    // lines. Returning 1 keeps that traceback from the player.
    add_verb_or_fail(world::SYSTEM, "handle_task_timeout rxd #1",
                    "keep({args[1], args[3]});\nreturn 1;\n");
    option("fg_ticks", int_var(100));
    EXPECT_EQ(run("while (1)\nendwhile\n", true), OUTCOME_ABORTED);
    EXPECT_EQ(kept_text(), "{{\"ticks\", {\"#5:go (this == #5), line 1:  Task ran out of ticks\", "
                           "\"(End of traceback)\"}}}");
    EXPECT_TRUE(notified_to(world::WIZARD).empty());
}

TEST_F(Tasks, AKilledTaskCallsNoHookAndTellsNothing) {
    add_verb_or_fail(world::SYSTEM, "handle_uncaught_error rxd #1", "keep(1);\n");
    // Hooks are switched on here, so the empty results come from the kill itself and not from a
    // disabled hook.
    EXPECT_EQ(run("kill_task(task_id());\n", true), OUTCOME_ABORTED);
    EXPECT_EQ(kept_text(), "{}");
    EXPECT_TRUE(notified_to(world::WIZARD).empty());
}

TEST_F(Tasks, AHookRunsAfterTheTasksOwnRecordWithItsOwn) {
    add_verb_or_fail(world::SYSTEM, "handle_uncaught_error rxd #1", "return 1;\n");
    EXPECT_EQ(run("1 / 0;\n", true), OUTCOME_ABORTED);
    // One back from the newest is the task's own record, which shows that it is written before the
    // hook starts.
    EXPECT_EQ(newest("verb", 1), "\"go\"");
    EXPECT_EQ(newest("verb"), "\"handle_uncaught_error\"");
    EXPECT_EQ(newest("this"), "#0");
    EXPECT_EQ(newest("foreground"), "1");
}

} // namespace
