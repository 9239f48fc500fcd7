// Background jobs: the job table and its numbering; tasks that wait on jobs in thread mode
// (suspension, resumption by the main loop, the job and task limits, kills); the private
// copies jobs work on and the shared empty values they may make; the replacement of the main
// pool; and the built-ins threads(), thread_info() and thread_pool().
#include "server/background.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "extensions/call_file.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "server/fixtures/task_fixture.h"
#include "server/thpool.h"
#include "support/log_capture.h"

namespace {

using call_file::call;
using call_file::PROGRAMMER;
using call_file::WIZARD;

// ---- the table and the built-ins, without tasks ----

void describe_args(Var args, Var *result) {
    *result = str_dup_var(("done with " + std::to_string(args.v.num)).c_str());
}

// Enters a job in the table without handing it to a pool, so describe_args does not run and the
// entry stays until the test deallocates it.
background_waiter *make_job(const char *title, Num arg = 0) {
    return make_background_waiter(describe_args, int_var(arg), str_dup(title), nullptr);
}

class Background : public call_file::Wizard_Builtins {};

TEST_F(Background, HandlesCountUpAndStartAgainWhenTheTableEmpties) {
    std::vector<background_waiter *> jobs;
    for (const char *title : {"first", "second", "third"})
        jobs.push_back(make_job(title));
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(jobs[i], nullptr);
        EXPECT_EQ(jobs[i]->handle, i + 1);
    }
    EXPECT_EQ(call("threads()", WIZARD), "{1, 2, 3}");
    // Takes out the middle job, so that the next handle shows whether gaps are filled: 4 means
    // that numbering goes on past the highest.
    deallocate_background_waiter(jobs[1]);
    EXPECT_EQ(call("threads()", WIZARD), "{1, 3}");

    background_waiter *fourth = make_job("fourth");
    EXPECT_EQ(fourth->handle, 4) << "a freed handle is not reused while others remain";
    for (background_waiter *job : {jobs[0], jobs[2], fourth})
        deallocate_background_waiter(job);
    EXPECT_EQ(call("threads()", WIZARD), "{}");

    background_waiter *fresh = make_job("fresh");
    // The table was empty just before, which is what sends numbering back to 1.
    EXPECT_EQ(fresh->handle, 1);
    deallocate_background_waiter(fresh);
}

TEST_F(Background, ThreadsAndThreadInfoAreForWizards) {
    background_waiter *job = make_job("sort: 3 elements");
    ASSERT_NE(job, nullptr);
    // 4294967297 is 2^32 + 1 and would become 1, a valid handle, if it were narrowed to 32 bits
    // before the check. The other cases rely on the one job having handle 1.
    std::vector<builtin_calls::call_case> cases = {
        {"info of a job not yet handed off", "thread_info(1)", "{\"sort: 3 elements\", 0}"},
        {"unknown handle", "thread_info(2)", "raises E_INVARG"},
        {"handle 0", "thread_info(0)", "raises E_INVARG"},
        {"handle past int32", "thread_info(4294967297)", "raises E_INVARG"},
        {"no arguments", "thread_info()", "raises E_ARGS"},
        {"a string handle", "thread_info(\"1\")", "raises E_TYPE"},
        {"threads", "threads()", "{1}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(builtin_calls::call(c.call, WIZARD), c.expected) << c.id << ": " << c.call;
    EXPECT_EQ(builtin_calls::call("threads()", PROGRAMMER), "raises E_PERM");
    // A programmer gets the same answer for this existing job as a wizard gets for an unknown
    // handle.
    EXPECT_EQ(builtin_calls::call("thread_info(1)", PROGRAMMER), "raises E_INVARG");
    deallocate_background_waiter(job);
}

TEST_F(Background, ThreadPoolReplacesTheMainPool) {
    ASSERT_NE(background_pool, nullptr);
    // The fixture's pool has two workers, which the tests of failed and refused calls count on as
    // well.
    EXPECT_EQ(thpool_threads_alive(background_pool), 2);
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\", 4)", WIZARD), "1");
    ASSERT_NE(background_pool, nullptr);
    EXPECT_EQ(thpool_threads_alive(background_pool), 4);
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\")", WIZARD), "1");
    // Leaving out the count removes the pool and still answers 1. The next call shows that a pool
    // can be made again from that state.
    EXPECT_EQ(background_pool, nullptr);
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\", 1)", WIZARD), "1");
    ASSERT_NE(background_pool, nullptr);
    EXPECT_EQ(thpool_threads_alive(background_pool), 1);
}

TEST_F(Background, APoolThatCannotStartLeavesTheOldOne) {
    thpool_ *old = background_pool;
    // Makes the start of the thread with index 2 fail, so a pool of 3 cannot be completed. The
    // hook is global and must be cleared before another pool is started.
    thpool_start_fault = [](int index) { return index == 2; };
    testing::internal::CaptureStderr();
    std::string answer = call("thread_pool(\"INIT\", \"MAIN\", 3)", WIZARD);
    testing::internal::GetCapturedStderr();
    thpool_start_fault = nullptr;
    EXPECT_EQ(answer, "raises E_QUOTA \"Resource limit exceeded\" 0");
    // The same pointer and two live workers show that the old pool is given up only once a new one
    // stands.
    EXPECT_EQ(background_pool, old);
    EXPECT_EQ(thpool_threads_alive(background_pool), 2);
}

TEST_F(Background, ThreadPoolRefusals) {
    // 4294967296 is 2^32, which would narrow to 0, a count that means no pool at all; it has to be
    // refused before any narrowing. Where a value is at fault, the error carries that value as
    // given.
    const std::vector<builtin_calls::call_case> cases = {
        {"pool in lower case", "thread_pool(\"INIT\", \"main\", 4)",
         "raises E_INVARG \"Invalid thread pool\" \"main\""},
        {"both wrong: the pool is checked first", "thread_pool(\"init\", \"other\")",
         "raises E_INVARG \"Invalid thread pool\" \"other\""},
        {"function in lower case", "thread_pool(\"init\", \"MAIN\", 4)",
         "raises E_INVARG \"Invalid function\" \"init\""},
        {"negative count", "thread_pool(\"INIT\", \"MAIN\", -1)",
         "raises E_INVARG \"Invalid number of threads\" -1"},
        {"count past any thread count", "thread_pool(\"INIT\", \"MAIN\", 4294967296)",
         "raises E_INVARG \"Invalid number of threads\" 4294967296"},
        {"a count that is no number", "thread_pool(\"INIT\", \"MAIN\", \"4\")",
         "raises E_TYPE \"Type mismatch (args[3] of thread_pool() expected integer; got "
         "string)\" 0"},
        {"too few arguments", "thread_pool(\"INIT\")",
         "raises E_ARGS \"Incorrect number of arguments (expected 2-3; got 1)\" 0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call(c.call, WIZARD), c.expected) << c.id << ": " << c.call;
    EXPECT_EQ(call("thread_pool(\"INIT\", \"MAIN\", 4)", PROGRAMMER),
              "raises E_PERM \"Permission denied\" 0");
    EXPECT_EQ(thpool_threads_alive(background_pool), 2) << "a refused call keeps the pool";
}

// ---- private copies ----

// Every string, list and map block reachable from v (map keys included), and how often.
std::vector<const void *> blocks_of(Var v) {
    std::vector<const void *> blocks;
    // An explicit stack of values still to visit replaces recursion, so deep nesting costs heap
    // and not call stack.
    std::vector<Var> work{v};
    while (!work.empty()) {
        Var x = work.back();
        work.pop_back();
        if (x.type != TYPE_STR && x.type != TYPE_LIST && x.type != TYPE_MAP) continue;
        // Added at each visit without looking for repeats, so a block reached by two paths is
        // listed twice.
        blocks.push_back(x.v.ptr);
        if (x.type == TYPE_LIST)
            work.insert(work.end(), x.v.list + 1, x.v.list + 1 + list_length(x));
        // The callback captures nothing and reaches the work stack through the data pointer.
        // Returning 0 lets the walk go on to the next entry.
        if (x.type == TYPE_MAP)
            mapforeach(
                x,
                [](Var key, Var value, void *data, int) {
                    static_cast<std::vector<Var> *>(data)->push_back(key);
                    static_cast<std::vector<Var> *>(data)->push_back(value);
                    return 0;
                },
                &work);
    }
    return blocks;
}

TEST_F(Background, APrivateCopySharesNoBlockButKeepsItsOwnSharing) {
    Var shared = builtin_calls::read_value("{\"x\", {1.5, \"y\"}}");
    Var map = builtin_calls::read_value("[\"key\" -> \"value\", 3 -> {\"z\"}, #4 -> [\"inner\" -> {}]]");
    Var original = new_list(5);
    // The list needs a hold for each of its two slots: var_ref makes one, and the next line hands
    // over the hold that `shared` already had.
    original.v.list[1] = var_ref(shared);
    original.v.list[2] = shared;
    original.v.list[3] = map;
    original.v.list[4] = str_dup_var("text");
    original.v.list[5] = builtin_calls::read_value("{E_PERM, #-1, 7, true, \"\"}");

    Var copy = background_private_copy(original);
    EXPECT_TRUE(equality(copy, original, 1));
    // Comparing the two block addresses within the copy shows that sharing inside a value survives
    // the copying.
    EXPECT_EQ(copy.v.list[1].v.list, copy.v.list[2].v.list) << "a list met twice is copied once";
    std::unordered_set<const void *> before;
    for (const void *b : blocks_of(original)) before.insert(b);
    // The empty string and list are the process's shared ones, immortal, whose headers no
    // thread writes.
    for (Var empty : {str_var(empty_string()), new_list(0)}) {
        // Without this the shared empty blocks, which both values may rightly contain, would be
        // reported as leaks of the original into the copy. The hold taken on each is dropped
        // again.
        before.erase(empty.v.ptr);
        free_var(empty);
    }
    // Both values are still alive here, so an address found in both sets can only mean a shared
    // block, not memory freed and used again.
    for (const void *b : blocks_of(copy))
        EXPECT_EQ(before.count(b), 0u) << "the copy shares a block with the original";
    free_var(copy);
    free_var(original);
}

TEST_F(Background, APrivateCopyOfADeepValueUsesNoStackPerLevel) {
    constexpr int depth = 100000;
    Var deep = str_dup_var("bottom");
    for (int i = 0; i < depth; i++) {
        // Each new list takes over the value built so far, so the text ends up under 100000 lists
        // and one release frees them all.
        Var outer = new_list(1);
        outer.v.list[1] = deep;
        deep = outer;
    }
    Var copy = background_private_copy(deep);
    EXPECT_TRUE(equality(copy, deep, 1));
    // Equal content alone would also hold for a second reference to the same list, so the
    // addresses are compared too.
    EXPECT_NE(copy.v.list, deep.v.list);
    free_var(copy);
    free_var(deep);
}

// ---- tasks waiting on jobs ----

// A job that holds its worker until released, so that tests can keep a pool busy.
struct hold_gate {
    // The mutex guards both fields below, and the one condition variable serves both directions:
    // workers wait on it for `open`, tests wait on it for `holding`.
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    // Counts jobs that have reached the gate since the last reset. It is not lowered when a job
    // leaves.
    int holding = 0;
};
// One gate for all tests, since a job's function receives only its argument and a place for the
// result. It must be closed and its count cleared before it is used again.
hold_gate gate;

void open_gate() {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    // Wakes all waiters, as several held jobs may be waiting at once.
    gate.cond.notify_all();
}

void hold_until_released(Var, Var *result) {
    std::unique_lock lock(gate.mutex);
    // The arrival is counted and announced under the lock before the wait begins, so
    // some_job_holds cannot miss it.
    gate.holding++;
    gate.cond.notify_all();
    // The wait gives up the mutex, so other jobs can arrive and the test can open the gate. After
    // 5 seconds the job goes on anyway and answers 1 just the same, so a gate left shut cannot
    // block its worker for good.
    gate.cond.wait_for(lock, std::chrono::seconds(5), [] { return gate.open; });
    *result = int_var(1);
}

bool some_job_holds() {
    std::unique_lock lock(gate.mutex);
    // Looks at the count before waiting, so a job that arrived earlier is seen at once. After 5
    // seconds without one the answer is false.
    return gate.cond.wait_for(lock, std::chrono::seconds(5), [] { return gate.holding > 0; });
}

// Makes, measures and drops the shared empty values many times over, as jobs and the main
// thread do.
void churn_empty_values() {
    for (int i = 0; i < 20000; i++) {
        // Each value made in a round is dropped in the same round, so when the loop ends this
        // function holds none of them.
        for (Var empty : {new_list(0), new_map(), str_var(str_dup(""))}) {
            (void)value_bytes(empty);
            free_var(empty);
        }
    }
}

// Churns the empty values on a worker and answers an error map.
void churn_on_a_worker(Var, Var *result) {
    // The churning comes first, so the result reaches the main loop only after the worker has gone
    // through all its rounds.
    churn_empty_values();
    make_error_map(E_INVARG, "made on a worker", result);
}

// The counts of the blocks its job was handed: its list argument and that list's first
// element.
void count_handed_blocks(Var job, Var *result) {
    // Slot 1 holds the list that bf_handed_counts packed. Its first element must be a string, list
    // or map, since the count is read from that element's block.
    Var list = job.v.list[1];
    // The counts go into a fresh list, so making the result leaves the handed blocks as they were.
    Var counts = new_list(2);
    counts.v.list[1] = int_var(refcount_of(list.v.ptr));
    counts.v.list[2] = int_var(refcount_of(list.v.list[1].v.ptr));
    *result = counts;
}

package bf_handed_counts(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var job = new_list(1);
    // This adds a hold on the caller's list and copies nothing. Counts of 1 inside the job
    // therefore show that background_thread handed over a private copy.
    job.v.list[1] = args.ref(1);
    return background_thread(count_handed_blocks, job, str_dup("counts"));
}

package bf_held(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // The callback ignores its argument, so a plain zero is passed. The title is what
    // thread_info() reports for this job.
    return background_thread(hold_until_released, zero, str_dup("held"));
}

package bf_churn(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return background_thread(churn_on_a_worker, zero, str_dup("churn"));
}

// The two numbers are the fewest and the most arguments allowed. Only handed_counts takes one, and
// it must be a list because the job reads it as one.
constexpr bf_spec job_builtins[] = {
    {"handed_counts", 1, 1, bf_handed_counts, {TYPE_LIST}},
    {"held", 0, 0, bf_held},
    {"churn", 0, 0, bf_churn},
};

class Background_Tasks : public task_fixture::Waiting_Tasks {
  protected:
    void SetUp() override {
        Waiting_Tasks::SetUp();
        register_builtins(job_builtins);
        // The gate outlives each test, and the previous TearDown left it open, so it is shut here
        // before a job can reach it.
        std::lock_guard lock(gate.mutex);
        gate.open = false;
        gate.holding = 0;
    }
    void TearDown() override {
        // Held jobs have to be let go first, or the pump below would wait on them. Jobs leave the
        // table only as the main loop sees their end, so it is pumped until the table is empty and
        // before the base fixture is taken down.
        open_gate();
        EXPECT_TRUE(pump_until([] { return threads() == "{}"; })) << "jobs left over";
        Waiting_Tasks::TearDown();
    }

    // Static, so that the condition lambdas given to pump_until can call it without capturing the
    // test.
    static std::string threads() { return builtin_calls::call("threads()", world::WIZARD); }
    static std::string wizard_call(const std::string &text) {
        return builtin_calls::call(text, world::WIZARD, true);
    }
};

TEST_F(Background_Tasks, AJobInThreadModeSuspendsItsTaskUntilTheMainLoopSeesItsEnd) {
    for (const char *pool : {"2 workers", "no pool"}) {
        SCOPED_TRACE(pool);
        if (std::string(pool) == "no pool") {
            // With a count of 0 there are no workers at all, yet the task must be suspended and
            // resumed in the same way as with two.
            ASSERT_EQ(wizard_call("thread_pool(\"INIT\", \"MAIN\", 0)"), "1");
        }
        // The kept values are global to the fixture, so each pass releases the last list and
        // starts with an empty one.
        free_var(task_fixture::kept);
        task_fixture::kept = new_list(0);
        ASSERT_EQ(run("keep(sort({\"b\", \"c\", \"a\"}));"), OUTCOME_SUSPENDED);
        EXPECT_EQ(threads(), "{1}");
        // The second element is 1 while a task waits for the job; it is 0 for a job not handed off
        // or one whose task was killed.
        EXPECT_EQ(wizard_call("thread_info(1)"), "{\"sorting 3 element list\", 1}");
        EXPECT_EQ(external_statuses(), std::vector<std::string>{"waiting on thread 1"});
        // The job may well have finished by now, but its result waits for the main loop, which has
        // not run since the task was suspended.
        EXPECT_EQ(kept_text(), "{}") << "resumed only by the main loop";
        ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
        EXPECT_EQ(kept_text(), "{{\"a\", \"b\", \"c\"}}");
        EXPECT_EQ(threads(), "{}");
        EXPECT_TRUE(external_statuses().empty());
    }
}

// The task's variable keeps its list while the job runs: a job given that very list would see
// a count of at least 2 on it and on its string.
TEST_F(Background_Tasks, AJobIsHandedValuesNothingElseHolds) {
    // x is used again after the call, so the task keeps its hold on the list while the job reads
    // the counts. The last keep shows that x came through unchanged.
    ASSERT_EQ(run("x = {\"shared\", 2};\nkeep(handed_counts(x));\nkeep(x);"), OUTCOME_SUSPENDED);
    ASSERT_TRUE(pump_until([] { return kept_count() == 2; }));
    EXPECT_EQ(kept_text(), "{{1, 1}, {\"shared\", 2}}");
}

TEST_F(Background_Tasks, ATaskWaitingOnAJobIsWrittenAsInterrupted) {
    // held() keeps the job unfinished, so the task is still waiting when the section is written.
    // TearDown opens the gate afterwards.
    ASSERT_EQ(run("keep(held());"), OUTCOME_SUSPENDED);
    std::string section = written_task_section();
    EXPECT_NE(section.find("1 interrupted tasks\n"), std::string::npos) << section;
    EXPECT_NE(section.find(" waiting on thread 1\n"), std::string::npos) << section;
}

TEST_F(Background_Tasks, WithThreadModeOffTheWorkRunsAtOnce) {
    // The same built-in that suspends a task in thread mode finishes within the run here, with no
    // job in the table and no pumping.
    EXPECT_EQ(run("thread_mode_off();\nkeep(sort({3, 1, 2}));"), OUTCOME_FINISHED);
    EXPECT_EQ(kept_text(), "{{1, 2, 3}}");
    EXPECT_EQ(threads(), "{}");
}

TEST_F(Background_Tasks, TheJobLimitCountsTheJobsInTheTable) {
    // A limit of n allows n + 1 jobs: with 1, the table holds 0 and then 1 when the first two are
    // made, and the third finds 2, which is over. The default of 21 jobs thus matches a limit of
    // 20.
    const struct {
        const char *id;
        Var option; // NONE: the default
        int allowed;
    } cases[] = {
        {"0 still allows one", int_var(0), 1},
        {"1 allows two", int_var(1), 2},
        {"the default allows 21", none, 21},
        {"a negative option sets no limit", int_var(-1), 40},
    };
    // The program catches the refusal and keeps its code, so a refused job ends as a finished task
    // and an accepted one as a suspended task.
    const std::string source = "try\n  keep(sort({2, 1}));\nexcept e (ANY)\n  keep(e[1]);\nendtry";
    for (const auto &c : cases) {
        clear_server_options_stand_in();
        if (c.option.type != TYPE_NONE)
            set_server_option_stand_in("max_background_threads", c.option);
        free_var(task_fixture::kept);
        task_fixture::kept = new_list(0);
        // The main loop is not pumped between these runs. Jobs whose work is already done
        // therefore stay in the table and still count, so the number allowed does not depend on
        // how fast the workers are.
        for (int i = 0; i < c.allowed; i++)
            EXPECT_EQ(run(source), OUTCOME_SUSPENDED) << c.id << ": job " << i + 1;
        // With a negative option there is no limit to run into, so no refusal is tried.
        if (c.option.type != TYPE_INT || c.option.v.num >= 0) {
            std::string log = log_of([&] { EXPECT_EQ(run(source), OUTCOME_FINISHED) << c.id; });
            EXPECT_NE(log.find("Can't create a new thread"), std::string::npos) << c.id;
            EXPECT_EQ(kept_text(), "{E_QUOTA}") << c.id;
        }
        // The table must be empty before the next case, or its leftover jobs would count against
        // that case's limit.
        ASSERT_TRUE(pump_until([] { return threads() == "{}"; })) << c.id;
        int resumed = 0;
        // The kept list may also hold the E_QUOTA from the refused run, so only sorted results are
        // counted.
        for (Num i = 1; i <= list_length(task_fixture::kept); i++)
            resumed += literal(task_fixture::kept.v.list[i]) == "{1, 2}";
        EXPECT_EQ(resumed, c.allowed) << c.id;
    }
}

TEST_F(Background_Tasks, AUserAtTheQueuedTaskLimitGetsNoJob) {
    // With room for no queued tasks the program cannot be suspended. The error is raised in the
    // task itself, and no job is left in the table.
    set_server_option_stand_in("queued_task_limit", int_var(0));
    EXPECT_EQ(run("try\n  keep(sort({2, 1}));\nexcept e (ANY)\n  keep(e[1]);\nendtry"),
              OUTCOME_FINISHED);
    EXPECT_EQ(kept_text(), "{E_QUOTA}");
    EXPECT_EQ(threads(), "{}");
}

TEST_F(Background_Tasks, AKilledTaskIsForgottenWhileItsJobRunsToItsEnd) {
    ASSERT_EQ(run("keep(held());"), OUTCOME_SUSPENDED);
    // Makes sure that a worker is already inside the job, so the kill meets a running job and not
    // one still in the queue.
    ASSERT_TRUE(some_job_holds());
    ASSERT_TRUE(kill_first_external_task());
    EXPECT_TRUE(external_statuses().empty()) << "gone from the queued tasks at once";
    // The entry outlives its task, because the worker still uses it. The 0 shows that no task
    // waits for it any more.
    EXPECT_EQ(wizard_call("thread_info(1)"), "{\"held\", 0}");
    open_gate();
    ASSERT_TRUE(pump_until([] { return threads() == "{}"; }));
    EXPECT_EQ(kept_text(), "{}") << "nothing is resumed";
}

// One job holds the only worker while a second waits in the queue; the pool is then replaced.
TEST_F(Background_Tasks, ReplacingThePoolKeepsQueuedJobsAndDoesNotWaitForBusyOnes) {
    for (const char *count : {"2", "0"}) {
        SCOPED_TRACE(count);
        // A single worker is needed: once held() occupies it, the sort that follows has to stay in
        // the queue.
        ASSERT_EQ(wizard_call("thread_pool(\"INIT\", \"MAIN\", 1)"), "1");
        {
            // On the second pass the gate is still open and its count is above zero from the
            // first, so held() would not block and some_job_holds would answer at once.
            std::lock_guard lock(gate.mutex);
            gate.open = false;
            gate.holding = 0;
        }
        free_var(task_fixture::kept);
        task_fixture::kept = new_list(0);
        ASSERT_EQ(run("keep(held());"), OUTCOME_SUSPENDED);
        ASSERT_TRUE(some_job_holds());
        ASSERT_EQ(run("keep(sort({2, 1}));"), OUTCOME_SUSPENDED);
        // Returns although the old pool's worker is still held.
        EXPECT_EQ(wizard_call("thread_pool(\"INIT\", \"MAIN\", " + std::string(count) + ")"),
                  "1");
        // The gate is still shut, so the sort cannot have run on the old worker. It must have
        // moved to the new pool or, with a count of 0, been run without one.
        ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
        EXPECT_EQ(kept_text(), "{{1, 2}}") << "the queued job ran after the replacement";
        open_gate();
        // The held job belongs to a pool that has been replaced, yet its result still reaches its
        // task. It is kept second, after the sort that started later.
        ASSERT_TRUE(pump_until([] { return kept_count() == 2; }));
        EXPECT_EQ(kept_text(), "{{1, 2}, 1}");
    }
}

// The shared empty string, list and map are made and dropped on another thread and on this
// one at once; their header words must not change (the thread checker sees any write), and
// their holders, counted on both threads, come out as they went in.
TEST_F(Background_Tasks, EmptyValuesMayBeMadeOnTwoThreadsAtOnce) {
    // These three holds last until the end of the test, so the counts are taken and compared while
    // the test itself holds each value.
    std::vector<Var> empties = {str_var(empty_string()), new_list(0), new_map()};
    std::vector<uint32_t> holders;
    // Read before the other thread starts, so the later comparison covers the churning of both
    // threads.
    for (Var empty : empties) holders.push_back(refcount_of(empty.v.ptr));
    std::thread other(churn_empty_values);
    churn_empty_values();
    other.join();
    const char *names[] = {"string", "list", "map"};
    for (size_t i = 0; i < empties.size(); i++) {
        SCOPED_TRACE(names[i]);
        Var empty = empties[i];
        // The count in the header stays at its ceiling, while refcount_of reports the holders,
        // which are tracked elsewhere for these shared values.
        EXPECT_TRUE(refcount_saturated(empty.v.ptr)) << "the header's count is not the holders";
        EXPECT_EQ(gc_get_color(empty.v.ptr), GC_GREEN);
        // The empty list is never counted down, so its holders only grow.
        if (empty.type != TYPE_LIST) {
            // Both threads dropped as many holds as they took, so a lost update on either side
            // would leave a different number.
            EXPECT_EQ(refcount_of(empty.v.ptr), holders[i]);
        }
        // 17 is the 16 of the Var and the closing null; 32 is the Var and an empty header of 16.
        EXPECT_EQ(value_bytes(empty), empty.type == TYPE_STR ? 17 : 32);
    }
    // Drops the three holds taken at the start of the test.
    for (Var empty : empties) free_var(empty);
}

// A job may make them too, beside the main thread.
TEST_F(Background_Tasks, JobsMayMakeEmptyValuesBesideTheMainThread) {
    ASSERT_EQ(run("keep(churn());"), OUTCOME_SUSPENDED);
    // Runs while the worker may be doing the same, so both threads take and drop the same shared
    // values at once.
    churn_empty_values();
    ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
    // The map was built on the worker and is read here after the main loop handed it to the task,
    // so it has to arrive whole, key by key.
    EXPECT_EQ(kept_text(), "{[\"error\" -> E_INVARG, \"message\" -> \"made on a worker\"]}");
}

} // namespace
