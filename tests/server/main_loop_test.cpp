// The main loop in the tests' world: what each recorded signal makes the next pass do, the
// checkpoint interval, checkpoints in a real child process (finished, failed, killed, not
// forked, overlapping, panicking) judged by that child's own exit, the finalization of
// anonymous objects and the recycling of waifs, and the panic routine in a child process of
// the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/garbage.h"
#include "database/waif.h"
#include "interpreter/functions.h"
#include "interpreter/world.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/package.h"
#include "server/server.h"
#include "server/stand_ins.h"
#include "server/tasks.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/values.h"

namespace {

// raise_signal(n) sends the signal to the server process while the task runs.
package bf_raise_signal(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    // raise returns only after the handler has run, so the signal is already recorded while the
    // calling task goes on.
    raise(static_cast<int>(args.num(1)));
    return make_var_pack(zero);
}
constexpr bf_spec loop_builtins[] = {{"raise_signal", 1, 1, bf_raise_signal, {TYPE_INT}}};

// The first line of a database file. It serves as the whole input file of the checkpoint tests,
// and as the beginning that a written dump must have.
constexpr char STARTER[] = "** Ostrevan Database, Format Version 17 **\n";

std::string fresh_directory(const char *name) {
    std::string pattern = std::string("/tmp/vantorel-") + name + "-XXXXXX";
    // mkdtemp fills in the X characters in place, so the string afterwards holds the real name.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

void remove_directory(const std::string &dir) {
    std::string command = "rm -rf " + dir;
    EXPECT_EQ(system(command.c_str()), 0);
}

// The world with hooks on #0 that note what they were called with in #0.calls;
// #0:handle_signal answers #0.answer. The server's handlers are installed.
class MainLoop : public ::testing::Test {
  protected:
    // The test's log; its text grows over the whole test, so checks on one step have to note the
    // length before it.
    Log_To_File *log = nullptr;

    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        world::register_builtins();
        register_builtins(loop_builtins);
        world::build();
        log = new Log_To_File;
        // The hooks below read and write these properties, so they are set up first.
        ASSERT_EQ(world::set_property("#0.calls", new_list(0)), "");
        ASSERT_EQ(world::set_property("#0.answer", int_var(0)), "");
        ASSERT_EQ(hook("checkpoint_started", "this.calls = {@this.calls, \"started\"};"), "");
        ASSERT_EQ(hook("checkpoint_finished", "this.calls = {@this.calls, {\"finished\", @args}};"), "");
        ASSERT_EQ(hook("handle_signal", "this.calls = {@this.calls, args[1]};\nreturn this.answer;"), "");
        // Last, once the world and the hooks that signals lead to are in place.
        install_signal_handlers();
    }
    void TearDown() override {
        // First, so that a late signal does not reach the server's handlers while the world is
        // taken down.
        restore_default_signal_handlers();
        clear_server_options_stand_in();
        clear_task_queues();
        delete log;
        world::tear_down();
        unregister_bi_functions();
    }

    // Replaces the verb on #0, or only removes it when the code is empty. The old one is deleted
    // first so that there are never two of the same name; the answer is empty on success.
    static std::string hook(const char *verb, const std::string &code) {
        if (db_verb_handle h = db_find_defined_verb(obj_var(world::SYSTEM), verb, 0)) db_delete_verb(h);
        return code.empty() ? "" : world::add_verb(world::SYSTEM, verb, code);
    }
    // The calls as a literal, so that a test compares their order and arguments as one text.
    static std::string calls() {
        Var v = none;
        db_find_property(obj_var(world::SYSTEM), "calls", &v);
        return literal(v);
    }
    std::string logged() const { return log->text(); }
    bool logged(const std::string &line) const { return logged().find(line) != std::string::npos; }

    // Runs passes until done() holds, at most five seconds; whether it came to hold.
    static bool passes_until(const std::function<bool()> &done) {
        // The limit is looked at only between passes, so one long wait inside a pass can exceed
        // it. The answer of the pass is ignored here: a requested shutdown does not end the loop.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            main_loop_pass();
        }
        return true;
    }
    // Shuts down as the server would, consuming the request; the shutdown line logged.
    std::string shut_down() {
        shutdown_server(SHUTDOWN_FROM_START);
        std::string text = logged();
        // Cut from the marker to the end of its line, so the reasons can be compared exactly.
        size_t at = text.find("SHUTDOWN: ");
        return at == std::string::npos ? "no shutdown line" : text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(MainLoop, AUserSignalGoesToTheHookWhoseFalseAnswerTakesTheDefaultAction) {
    // A true answer stops the default action and so does a handler that raises an error; only a
    // false answer or a missing hook leads to the checkpoint.
    struct row {
        const char *handler; // "" for none
        const char *expected;
    } rows[] = {
        {"this.calls = {@this.calls, args[1]};\nreturn 1;", "{\"SIGUSR2\"}"},
        {"this.calls = {@this.calls, args[1]};\nreturn 0;", "{\"SIGUSR2\", \"started\", {\"finished\", 0}}"},
        {"this.calls = {@this.calls, args[1]};\nraise(E_PERM);", "{\"SIGUSR2\"}"},
        {"", "{\"started\", {\"finished\", 0}}"},
    };
    for (const row &r : rows) {
        ASSERT_EQ(world::set_property("#0.calls", new_list(0)), "");
        ASSERT_EQ(hook("handle_signal", r.handler), "");
        // The log keeps the lines of earlier rows, so the search below starts from here.
        size_t before = logged().size();
        // The handler only records the signal; the hook is run by the next pass.
        raise(SIGUSR2);
        EXPECT_TRUE(main_loop_pass());
        EXPECT_EQ(calls(), r.expected) << r.handler;
        // No file names here: the checkpoint cannot start, and is reported failed at once.
        bool checkpointed = std::string(r.expected).find("started") != std::string::npos;
        EXPECT_EQ(logged().find("CHECKPOINTING due to remote request signal.", before) != std::string::npos,
                  checkpointed)
            << r.handler;
    }
}

TEST_F(MainLoop, SigusrOneReopensTheLogUnderItsName) {
    std::string dir = fresh_directory("reopen");
    FILE *first = fopen((dir + "/first.log").c_str(), "a");
    ASSERT_NE(first, nullptr);
    // The log goes to one file while the name points to another, so the test can see that
    // reopening goes by the name.
    set_log_file(first);
    set_log_file_name((dir + "/second.log").c_str());
    raise(SIGUSR1);
    EXPECT_TRUE(main_loop_pass());
    FILE *now = get_log_file();
    EXPECT_NE(now, first) << "the old log is closed";
    oklog("later\n");
    // The lines may still be in the stream's buffer, and read_file sees only what has been written
    // out.
    fflush(now);
    // The closing line goes to the old file and the reopening line to the new one, so each file
    // tells its half of the switch.
    EXPECT_NE(read_file(dir + "/first.log").find("LOGFILE: Closing due to remote request signal."), std::string::npos);
    std::string second = read_file(dir + "/second.log");
    EXPECT_NE(second.find("LOGFILE: Reopening due to remote request signal."), std::string::npos) << second;
    EXPECT_NE(second.find("later"), std::string::npos) << second;
    // The fixture's log is put back before this stream is closed, so the log never points to a
    // closed stream.
    set_log_file(log->file);
    fclose(now);
    set_log_file_name(nullptr);
    remove_directory(dir);
}

TEST_F(MainLoop, ALogThatCannotBeReopenedStaysAndTheFailureGoesToStandardError) {
    std::string dir = fresh_directory("reopen");
    // Both cases end with the same error text, and the log stays where it was.
    const char *names[] = {nullptr, "/no/such/dir/log"}; // no name: the log is standard error
    for (const char *name : names) {
        set_log_file_name(name);
        std::string errors_file = dir + "/errors";
        int errors = open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Kept so that standard error can be put back after the pass; meanwhile what the server
        // writes there lands in the file.
        int saved_stderr = dup(STDERR_FILENO);
        dup2(errors, STDERR_FILENO);
        raise(SIGUSR1);
        EXPECT_TRUE(main_loop_pass());
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        close(errors);
        EXPECT_EQ(read_file(errors_file), "Error reopening log file.: No such file or directory\n")
            << (name ? name : "no name");
        // The failure leaves the old stream in use: the closing line is in it, and no reopening
        // line follows.
        EXPECT_EQ(get_log_file(), log->file);
        EXPECT_TRUE(logged("LOGFILE: Closing due to remote request signal."));
        EXPECT_FALSE(logged("LOGFILE: Reopening"));
    }
    set_log_file_name(nullptr);
    remove_directory(dir);
}

TEST_F(MainLoop, AShutdownSignalEndsTheLoopAtTheNextPass) {
    raise(SIGTERM);
    // The answer false means that the server is to shut down.
    EXPECT_FALSE(main_loop_pass());
    EXPECT_FALSE(main_loop_pass()) << "the request stands until the shutdown runs";
    EXPECT_EQ(shut_down(), "SHUTDOWN: shutdown signal received");
}

TEST_F(MainLoop, EveryShutdownReasonStandsInOrder) {
    request_shutdown("first reason");
    request_shutdown("second reason");
    raise(SIGINT);
    EXPECT_FALSE(main_loop_pass());
    // The reasons are joined in the order they came, with nothing between them.
    EXPECT_EQ(shut_down(), "SHUTDOWN: first reasonsecond reasonshutdown signal received");
}

TEST_F(MainLoop, SigintWhileATaskRunsLetsTheTaskAndThePassFinish) {
    // Signal 2 is SIGINT, raised in the middle of the task. The note "after" shows that the task
    // was not cut off, and the true answer keeps SIGUSR1 from reopening the log.
    ASSERT_EQ(hook("handle_signal", "raise_signal(2);\nthis.calls = {@this.calls, \"after\"};\nreturn 1;"), "");
    raise(SIGUSR1);
    // The shutdown request came during this pass, so this one still answers true and the next one
    // false.
    EXPECT_TRUE(main_loop_pass());
    EXPECT_EQ(calls(), "{\"after\"}");
    EXPECT_FALSE(main_loop_pass());
    EXPECT_EQ(shut_down(), "SHUTDOWN: shutdown signal received");
}

TEST_F(MainLoop, ASignalDuringTheWaitEndsItAtOnce) {
    // A task due in 100 seconds makes the network pass wait about nine.
    Program *prog = compile_source("suspend(100);");
    ASSERT_NE(prog, nullptr);
    // The task suspends itself at once, which leaves it as the next one due.
    run_server_program_task(obj_var(world::ROOT), "go", new_list(0), obj_var(world::ROOT), "go", prog,
                            world::PROGRAMMER, 1, world::WIZARD, "", nullptr);
    free_program(prog);
    // Makes sure that the wait would be a long one; otherwise the time check at the end would
    // prove nothing.
    ASSERT_GT(next_task_start(), 5000000u);
    ASSERT_EQ(hook("handle_signal", "this.calls = {@this.calls, args[1]};\nreturn 1;"), "");
    // Sent to the process with kill, since raise in this thread would signal only the thread
    // itself. The delay gives the main thread time to enter its wait.
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGUSR2);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(passes_until([] { return calls() == "{\"SIGUSR2\"}"; }));
    sender.join();
    // Far below the wait of about nine seconds, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the wait was not cut short";
}

TEST_F(MainLoop, AnAnonymousObjectWhoseLastReferenceWentIsRecycledThenDestroyed) {
    // Notes that the object is anonymous and still valid while its verb runs, so it is destroyed
    // only after that.
    ASSERT_EQ(world::add_verb(world::ROOT, "recycle",
                              "#0.calls = {@#0.calls, {\"recycled\", typeof(this) == ANON, valid(this)}};"),
              "");
    // x holds the only reference, which goes when the task ends.
    Program *prog = compile_source("x = test_anon(#5);\nreturn 1;");
    ASSERT_NE(prog, nullptr);
    run_server_program_task(obj_var(world::ROOT), "go", new_list(0), obj_var(world::ROOT), "go", prog,
                            world::PROGRAMMER, 1, world::WIZARD, "", nullptr);
    free_program(prog);
    EXPECT_TRUE(main_loop_pass());
    EXPECT_EQ(calls(), "{{\"recycled\", 1, 1}}");
    // Nothing is left waiting, so the one pass both ran the verb and finished with the object.
    EXPECT_TRUE(take_queued_anonymous_stand_in().empty());
}

// Runs code as a verb of the programmer, on #5.
void run_as_programmer(const char *code) {
    Program *prog = compile_source(code);
    // ASSERT leaves only this function, so the calling test goes on after a failed compile.
    ASSERT_NE(prog, nullptr) << code;
    run_server_program_task(obj_var(world::ROOT), "go", new_list(0), obj_var(world::ROOT), "go", prog,
                            world::PROGRAMMER, 1, world::WIZARD, "", nullptr);
    free_program(prog);
}

// A pass whose network wait ends at once: the SIGCHLD handler wakes it and finds no child.
void pass_without_waiting() {
    raise(SIGCHLD);
    main_loop_pass();
}

// The record of a finished task holds its `this`, so a recycled waif stays until the record
// goes: with one record kept, the next task lets go of it.
class WaifRecycling : public MainLoop {
  protected:
    void SetUp() override {
        MainLoop::SetUp();
        set_server_option_stand_in("finished_tasks_limit", int_var(1));
    }
    // Its own record takes the one place there is, so the record of the task before, and what it
    // held, is let go.
    static void replace_finished_record() { run_as_programmer("return 0;"); }
    // The waif is held by a local variable alone, so it has no holder once the task is over.
    static void drop_a_waif() { run_as_programmer("x = test_waif(#4);\nreturn 1;"); }
};

TEST_F(WaifRecycling, ADroppedWaifHasItsClasssRecycleVerbRunOnceAndIsFreedWhenNothingHoldsIt) {
    // Notes the type, the class, the arguments and the player: the server calls the verb without
    // arguments and with #-1 as the player.
    ASSERT_EQ(world::add_verb(world::WAIF_CLASS, ":recycle",
                              "#0.calls = {@#0.calls, {typeof(this) == WAIF, this.class, args, player}};"),
              "");
    drop_a_waif();
    // Dropping the last reference does not free the waif at once; it waits for a pass to run its
    // verb.
    EXPECT_EQ(live_waif_count(), 1);
    pass_without_waiting();
    EXPECT_EQ(calls(), "{{1, #4, {}, #-1}}");
    EXPECT_EQ(live_waif_count(), 1) << "the verb's finished record holds it";
    replace_finished_record();
    pass_without_waiting();
    EXPECT_EQ(calls(), "{{1, #4, {}, #-1}}") << "the verb runs once";
    EXPECT_EQ(live_waif_count(), 0);
    // Nothing is left on the list of waifs whose verb has run but which are still held.
    EXPECT_EQ(destroyed_waif_count(), 0u);

    // Without the verb the waif goes in the same pass.
    db_delete_verb(db_find_defined_verb(obj_var(world::WAIF_CLASS), ":recycle", 0));
    // With no verb to run there is no finished record to hold the waif, so one pass is enough.
    drop_a_waif();
    pass_without_waiting();
    EXPECT_EQ(live_waif_count(), 0);
}

TEST_F(WaifRecycling, AWaifItsRecycleVerbKeptIsFreedOnceLetGoWithoutASecondRun) {
    ASSERT_EQ(world::set_property("#0.kept", int_var(0)), "");
    // Storing this in a property gives the waif a new holder while it is being recycled.
    ASSERT_EQ(world::add_verb(world::WAIF_CLASS, ":recycle", "#0.calls = {@#0.calls, \"recycled\"};\n#0.kept = this;"),
              "");
    drop_a_waif();
    pass_without_waiting();
    // Removes the hold of the finished record, so that #0.kept is the only one left when the next
    // pass looks.
    replace_finished_record();
    pass_without_waiting();
    EXPECT_EQ(calls(), "{\"recycled\"}");
    EXPECT_EQ(live_waif_count(), 1);
    EXPECT_EQ(destroyed_waif_count(), 1u) << "the kept waif stays listed, its verb run";
    // Overwriting the property drops the last reference. The waif was marked as run, so the pass
    // frees it without calling the verb again.
    ASSERT_EQ(world::set_property("#0.kept", int_var(0)), "");
    pass_without_waiting();
    EXPECT_EQ(calls(), "{\"recycled\"}");
    EXPECT_EQ(live_waif_count(), 0);
    EXPECT_EQ(destroyed_waif_count(), 0u);
}

// A waif that a recycle verb makes and drops is not freed before its own verb has run.
TEST_F(WaifRecycling, AWaifDroppedByARecycleVerbHasItsOwnVerbRunInTheNextPass) {
    // The length is 1 only during the first run, so just one more waif is made; without the test
    // each run would make another and it would never end.
    ASSERT_EQ(world::add_verb(world::WAIF_CLASS, ":recycle",
                              "#0.calls = {@#0.calls, \"recycled\"};\n"
                              "if (length(#0.calls) == 1)\n  test_waif(#4);\nendif"),
              "");
    drop_a_waif();
    pass_without_waiting();
    EXPECT_EQ(calls(), "{\"recycled\"}");
    EXPECT_EQ(live_waif_count(), 2) << "one held by the finished record, one waiting for its verb";
    // The second waif was dropped while the first one's verb ran, and its turn comes only now.
    pass_without_waiting();
    EXPECT_EQ(calls(), "{\"recycled\", \"recycled\"}");
    // Lets go of the second waif, which the record of its own verb holds.
    replace_finished_record();
    pass_without_waiting();
    EXPECT_EQ(calls(), "{\"recycled\", \"recycled\"}");
    EXPECT_EQ(live_waif_count(), 0);
    EXPECT_EQ(destroyed_waif_count(), 0u);
}

// An interval under 60, a negative one or a value that is not an integer gives the default of
// 3600; 59 and 60 are the two sides of the limit.
TEST(CheckpointInterval, TakesDumpIntervalWhenItIsAnIntegerOfAtLeastSixty) {
    struct row {
        Var option; // NONE: not set
        unsigned expected;
    } rows[] = {
        {none, 3600},
        {int_var(30), 3600},
        {int_var(59), 3600},
        {int_var(60), 60},
        {int_var(86400), 86400},
        {int_var(-100), 3600},
        {int_var((Num(1) << 32) + 120), 120},
        {float_var(120.0), 3600},
    };
    for (const row &r : rows) {
        // Each row starts with no option set, which is also the whole setup of the first row.
        clear_server_options_stand_in();
        if (r.option.type != TYPE_NONE) set_server_option_stand_in("dump_interval", r.option);
        EXPECT_EQ(checkpoint_interval(), r.expected) << literal(r.option);
    }
    // A string of digits is not an integer either.
    set_server_option_stand_in("dump_interval", str_dup_var("120"));
    EXPECT_EQ(checkpoint_interval(), 3600u);
    clear_server_options_stand_in();
}

// ---- checkpoints in a child process ----

// What the checkpoint child does at its first step: write the file, fail the rename, die by
// a signal, wait for the release file, or panic.
enum child_behaviour { CHILD_WRITES, CHILD_FAILS_RENAME, CHILD_IS_KILLED, CHILD_WAITS, CHILD_PANICS };
// The child takes a copy of this at the fork, so a test has to set it before the pass that starts
// the checkpoint.
child_behaviour behaviour = CHILD_WRITES;
// A waiting child writes its process id to pid_file, then waits until release_file exists.
std::string release_file, pid_file;

// Polls for at most five seconds; whether done() came to hold.
bool comes_to_hold(const std::function<bool()> &done) {
    // Unlike passes_until this runs no pass of the main loop, so it can be used inside a child, or
    // where the server must not move on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The dump calls this through dbpriv_dump_fault before its steps. A result of 0 lets the step go
// ahead, and an error number makes it fail with that error.
int checkpoint_child_step(dump_step step) {
    switch (behaviour) {
    case CHILD_WRITES: return 0;
    // The steps before the rename succeed, so the new file is complete but never takes the place
    // of the old one.
    case CHILD_FAILS_RENAME: return step == DUMP_STEP_RENAME ? EIO : 0;
    // SIGKILL cannot be caught, so the process ends here without reporting anything.
    case CHILD_IS_KILLED: raise(SIGKILL); return 0;
    // panic_vesk does not return, so this case does not run on into the next.
    case CHILD_PANICS: panic_vesk("checkpoint trouble");
    case CHILD_WAITS:
        // Waits before the file is opened, so nothing has been written yet while the child is
        // held.
        if (step != DUMP_STEP_OPEN) return 0;
        write_file(pid_file, std::to_string(getpid()));
        // The result is not looked at: after five seconds the child goes on even without the
        // release file, so a failed test cannot leave it hanging.
        comes_to_hold([] { return access(release_file.c_str(), F_OK) == 0; });
        return 0;
    }
    return 0;
}

// Ended: no such process, or a zombie that whoever adopted it has not reaped yet.
bool process_gone(pid_t pid) {
    // Signal 0 only asks whether the process exists.
    if (kill(pid, 0) != 0) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may contain some itself, so the last one is
    // searched for; the state letter follows it.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

class Checkpoints : public MainLoop {
  protected:
    // Holds the input, the output, and the two files by which the test and a waiting child talk to
    // each other.
    std::string dir;
    void SetUp() override {
        MainLoop::SetUp();
        dir = fresh_directory("checkpoint");
        release_file = dir + "/release";
        pid_file = dir + "/child.pid";
        write_file(dir + "/in.db", STARTER);
        std::string names[] = {dir + "/in.db", dir + "/out.db"};
        // Only the two file names, without a program name in front; db_initialize gets pointers to
        // local copies that it may change.
        char *words[] = {names[0].data(), names[1].data()};
        int argc = 2;
        char **argv = words;
        ASSERT_EQ(db_initialize(&argc, &argv), 1);
        behaviour = CHILD_WRITES;
        dbpriv_dump_fault = checkpoint_child_step;
        // A dump that fails is not held up by a pause before another attempt.
        dbpriv_dump_retry_seconds = 0;
    }
    void TearDown() override {
        // The faults are switched off first, so that nothing done during the cleanup meets them.
        dbpriv_dump_fault = nullptr;
        fork_server_fault = nullptr;
        db_shutdown(); // forgets the names; stops a checkpoint still running
        // Only after db_shutdown, since a child still running could write into the directory.
        remove_directory(dir);
        MainLoop::TearDown();
    }
    // Counts the word in the text of all calls, so a test can wait for a number of reports before
    // it compares them exactly.
    static bool finished_count_is(int n) {
        std::string text = calls();
        int seen = 0;
        for (size_t at = text.find("finished"); at != std::string::npos; at = text.find("finished", at + 1)) seen++;
        return seen == n;
    }
};

TEST_F(Checkpoints, TheHookHearsHowTheChildEnded) {
    struct row {
        child_behaviour child;
        const char *expected;
    } rows[] = {
        {CHILD_WRITES, "{\"started\", {\"finished\", 1}}"},
        {CHILD_FAILS_RENAME, "{\"started\", {\"finished\", 0}}"},
        {CHILD_IS_KILLED, "{\"started\", {\"finished\", 0}}"},
    };
    // The checkpoint that succeeds runs first, so the two failing ones have a good file that they
    // could damage.
    for (const row &r : rows) {
        ASSERT_EQ(world::set_property("#0.calls", new_list(0)), "");
        behaviour = r.child;
        request_checkpoint();
        EXPECT_TRUE(passes_until([] { return finished_count_is(1); })) << r.expected;
        EXPECT_EQ(calls(), r.expected);
    }
    // rfind from position 0 asks whether the text begins with this line.
    EXPECT_EQ(read_file(dir + "/out.db").rfind(STARTER, 0), 0u) << "the good checkpoint's file stays";
}

TEST_F(Checkpoints, AFailingForkIsReportedInTheSamePass) {
    // The pass gets this error in place of a fork, so there is no child to wait for.
    fork_server_fault = [] { return EAGAIN; };
    request_checkpoint();
    EXPECT_TRUE(main_loop_pass());
    EXPECT_EQ(calls(), "{\"started\", {\"finished\", 0}}");
    EXPECT_TRUE(logged("Forking checkpointer: Resource temporarily unavailable"));
}

TEST_F(Checkpoints, OnlyTheCheckpointChildsOwnExitReportsIt) {
    // The child stays alive until the release file exists, so an early report can only come from a
    // mix-up with the other child.
    behaviour = CHILD_WAITS;
    request_checkpoint();
    EXPECT_TRUE(main_loop_pass());
    pid_t other = fork();
    // Exit status 0 looks just like a checkpoint that went well. _exit keeps the copy from running
    // the test program's own cleanup.
    if (other == 0) _exit(0);
    // The handler reaps the other child; its success must not pass for the checkpoint's.
    EXPECT_TRUE(passes_until([&] { return kill(other, 0) != 0; }));
    // One more pass after the other child was reaped, so that a wrong report would have had its
    // chance to appear.
    EXPECT_TRUE(main_loop_pass());
    EXPECT_EQ(calls(), "{\"started\"}");
    write_file(release_file, "");
    EXPECT_TRUE(passes_until([] { return finished_count_is(1); }));
    EXPECT_EQ(calls(), "{\"started\", {\"finished\", 1}}");
}

TEST_F(Checkpoints, ACheckpointAskedForWhileOneRunsFollowsIt) {
    behaviour = CHILD_WAITS;
    request_checkpoint();
    EXPECT_TRUE(main_loop_pass());
    request_checkpoint();
    // The second request finds the child still waiting, so it is put off and not started beside
    // it.
    EXPECT_TRUE(main_loop_pass());
    EXPECT_TRUE(logged("A checkpoint is still being written; this one will follow it"));
    EXPECT_FALSE(finished_count_is(1));
    write_file(release_file, "");
    EXPECT_TRUE(passes_until([] { return finished_count_is(2); }));
    // The hook is told "started" twice for the second request: once when it was put off and again
    // when it really begins after the first has finished.
    EXPECT_EQ(calls(), "{\"started\", \"started\", {\"finished\", 1}, \"started\", {\"finished\", 1}}");
}

TEST_F(Checkpoints, ACheckpointChildThatPanicsShutsTheServerDown) {
    behaviour = CHILD_PANICS;
    request_checkpoint();
    // The condition runs a pass itself and holds when that pass asks for the shutdown.
    EXPECT_TRUE(passes_until([] { return !main_loop_pass(); }));
    EXPECT_TRUE(logged("PANIC (in child): checkpoint trouble"));
    // The child signals its parent with SIGINT, which is why the reason below reads like an
    // ordinary shutdown signal.
    EXPECT_TRUE(logged("Child shutting down parent via INT signal"));
    dbpriv_dump_fault = nullptr; // the final dump is this process's own
    EXPECT_EQ(shut_down(), "SHUTDOWN: shutdown signal received");
    EXPECT_EQ(read_file(dir + "/out.db").rfind(STARTER, 0), 0u);
}

TEST_F(Checkpoints, ShutdownStopsARunningCheckpointAndWritesItsOwnDump) {
    behaviour = CHILD_WAITS;
    request_checkpoint();
    EXPECT_TRUE(main_loop_pass());
    // Waits until the child has reached its step and written its id; otherwise there would be no
    // process number to compare with the log.
    ASSERT_TRUE(comes_to_hold([&] { return !read_file(pid_file).empty(); }));
    pid_t child = atoi(read_file(pid_file).c_str());
    request_shutdown("test");
    EXPECT_FALSE(main_loop_pass());
    // The final dump runs in this process, which would otherwise wait at the open step for a
    // release file that nobody writes.
    dbpriv_dump_fault = nullptr;
    EXPECT_EQ(shut_down(), "SHUTDOWN: test");
    EXPECT_TRUE(logged("Stopping the checkpoint in progress (process " + std::to_string(child) + ")"));
    // A child that had ended but was not reaped would still answer signal 0, so this proves both.
    EXPECT_NE(kill(child, 0), 0) << "the child is gone and reaped";
    EXPECT_EQ(read_file(dir + "/out.db").rfind(STARTER, 0), 0u);
}

TEST_F(Checkpoints, ACheckpointWhoseServerDiedNeverReplacesTheFile) {
    behaviour = CHILD_WAITS;
    // Output still in the buffers would be copied by the fork and could be written twice.
    fflush(nullptr);
    // This process plays the server: it starts the checkpoint, waits until the child is at its
    // step and then ends without any shutdown.
    pid_t server = fork();
    if (server == 0) {
        request_checkpoint();
        main_loop_pass();
        comes_to_hold([] { return !read_file(pid_file).empty(); });
        _exit(0);
    }
    int status = 0;
    // Only holds the test until that process is gone; its status is not used.
    waitpid(server, &status, 0);
    ASSERT_FALSE(read_file(pid_file).empty());
    pid_t child = atoi(read_file(pid_file).c_str());
    // The child is no longer ours to wait for after its parent has ended, so it is looked for by
    // its number.
    EXPECT_TRUE(comes_to_hold([&] { return process_gone(child); })) << "the checkpoint died with its server";
    // Were the child still alive, this would let it go on and write the output file.
    write_file(release_file, "");
    EXPECT_EQ(read_file(dir + "/out.db"), "");
}

// ---- the panic routine, in a child process of the test ----

class Panic : public ::testing::Test {
  protected:
    // Holds a copy of the fixture world, so the panic files are written here and not beside the
    // original.
    std::string dir;
    Log_To_File *log = nullptr;
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        dir = fresh_directory("panic");
        write_file(dir + "/in.db", read_file(VANTOREL_SOURCE_ROOT "/tests/server/fixtures/world.db"));
        // Opened before the fork, so what the child logs can be read here after its end.
        log = new Log_To_File;
    }
    void TearDown() override {
        delete log;
        remove_directory(dir);
        unregister_bi_functions();
    }
    // Opens dir/name as the input, with dir/out.db as the output.
    void name_files(const std::string &name) {
        std::string names[] = {dir + "/" + name, dir + "/out.db"};
        char *words[] = {names[0].data(), names[1].data()};
        int argc = 2;
        char **argv = words;
        ASSERT_EQ(db_initialize(&argc, &argv), 1);
    }
    // Loads the world in a child process, runs panic_at there and answers how the child ended.
    int panic_in_child(const std::function<void()> &panic_at) {
        // Flushed so that buffered output is not written by both processes.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            name_files("in.db");
            // Status 3 tells a world that did not load from 4, with which panic_at came back
            // instead of ending the process. A panic shows as the signal SIGABRT.
            if (!db_load()) _exit(3);
            dbpriv_dump_retry_seconds = 0;
            panic_at();
            _exit(4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    bool logged(const std::string &line) const { return log->text().find(line) != std::string::npos; }
};

TEST_F(Panic, APanicWritesAPanicFileThatLoads) {
    int status = panic_in_child([] { panic_vesk("test panic %d", 7); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_TRUE(logged("PANIC: test panic 7"));
    EXPECT_TRUE(logged("PANIC-DUMPING"));
    // The panic file has the output's name with .PANIC added. The parent has loaded no world so
    // far, so what is valid afterwards comes from this file.
    name_files("out.db.PANIC");
    EXPECT_EQ(db_load(), 1);
    EXPECT_TRUE(valid(1)) << "the world came back";
    // This fixture does not tear down a world, so the test empties the store that it filled.
    dbpriv_clear_store();
    db_shutdown();
}

// A panic on a thread other than the main one aborts without a dump. One inside the panic's own
// dump is noticed as recursive and aborts, after the dump was announced. Signal 3 is SIGQUIT,
// which goes the normal way with a dump.
TEST_F(Panic, EachKindOfPanicLogsAndAborts) {
    struct row {
        const char *name;
        std::function<void()> panic_at;
        const char *line;
        bool dumps;
    } rows[] = {
        {"on a worker", [] { std::thread([] { panic_vesk("from a worker"); }).join(); }, "PANIC: from a worker",
         false},
        {"while dumping",
         [] {
             // Each step of the dump that the first panic starts would panic again, so without the
             // check for recursion this would not end.
             dbpriv_dump_fault = [](dump_step) -> int { panic_vesk("again"); };
             panic_vesk("first");
         },
         "RECURSIVE PANIC: aborting", true},
        {"by a signal",
         [] {
             install_signal_handlers();
             raise(SIGQUIT);
         },
         "PANIC: Caught signal 3", true},
    };
    for (const row &r : rows) {
        // The children all log to the same file, so only what is added from here on belongs to
        // this row.
        size_t before = log->text().size();
        int status = panic_in_child(r.panic_at);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << r.name << " " << status;
        std::string text = log->text().substr(before);
        EXPECT_NE(text.find(r.line), std::string::npos) << r.name << "\n" << text;
        EXPECT_EQ(text.find("PANIC-DUMPING") != std::string::npos, r.dumps) << r.name << "\n" << text;
    }
}

TEST_F(Panic, AHangUpPanicsUnlessItWasIgnoredAtTheStart) {
    int status = panic_in_child([] {
        install_signal_handlers();
        // Signal 1; with the handler installed it ends in a panic like SIGQUIT.
        raise(SIGHUP);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_TRUE(logged("PANIC: Caught signal 1"));
    status = panic_in_child([] {
        // As when a program is started so that it outlives its terminal: install_signal_handlers
        // has to leave an ignored SIGHUP ignored.
        signal(SIGHUP, SIG_IGN);
        install_signal_handlers();
        raise(SIGHUP);
    });
    // Status 4 is reached only when raise came back and panic_at returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "the child went on: " << status;
}

} // namespace
