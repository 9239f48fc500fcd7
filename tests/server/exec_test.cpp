// Child processes through the fixture executables directory: the argument and path checks,
// what a task gets back (exit codes, output, error, binary bytes), what the child inherits,
// input larger than a pipe, output past the string limit, a child that closes its output and
// runs on, and a task killed while its child runs.
#include "server/exec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "runtime/builtin_calls.h"
#include "runtime/storage.h"
#include "server/fixtures/task_fixture.h"
#include "support/log_capture.h"

namespace {

// What the SIGCHLD handler reaped: each pid and whether exec_complete claimed it.
constexpr int MAX_REAPED = 64;
// The handler writes these while a test reads them. The count is a volatile sig_atomic_t, so a
// pump predicate that polls it sees a fresh, whole value each time.
volatile sig_atomic_t reaped_count = 0;
pid_t reaped_pids[MAX_REAPED];
int reaped_claimed[MAX_REAPED];

// As the server's handler does: every exited child reaped, each offered to exec_complete.
void reap_children(int) {
    // waitpid sets errno to ECHILD once no children are left, and the handler can interrupt code
    // that is about to read errno, so the old value is put back before returning.
    int saved_errno = errno;
    int status;
    // Pending SIGCHLDs merge into one, so a single delivery may stand for several exits. The loop
    // runs until waitpid returns 0 (children still running) or -1 (none left), and WNOHANG keeps
    // it from blocking inside the handler.
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        int claimed = exec_complete(pid, exec_exit_code(status));
        // With the arrays full, children are still reaped and offered to exec_complete; only the
        // record for the tests is skipped.
        if (reaped_count >= MAX_REAPED) continue;
        reaped_pids[reaped_count] = pid;
        reaped_claimed[reaped_count] = claimed;
        // Raised last, so that an index below the count has both of its entries filled in.
        reaped_count = reaped_count + 1;
    }
    errno = saved_errno;
}

// Built from the path the compiler was given. If that path is relative it resolves only from the
// original working directory, which is why TearDown must change back before the next SetUp.
std::string fixtures_directory() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures";
}

// User plus system time of this process alone; RUSAGE_SELF leaves out the children. For example, 1
// s and 250000 us count as 1.25.
double cpu_seconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Exec : public task_fixture::Waiting_Tasks {
  protected:
    void SetUp() override {
        Waiting_Tasks::SetUp();
        // Cleared before the handler is installed, so each test counts only its own children.
        reaped_count = 0;
        struct sigaction reap {};
        reap.sa_handler = reap_children;
        // SA_RESTART resumes many system calls that the signal interrupts, and SA_NOCLDSTOP keeps
        // a merely stopped child from raising it.
        reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&reap.sa_mask);
        sigaction(SIGCHLD, &reap, &saved_chld);
        struct sigaction ignore {};
        // Writing to a child that has closed its input then fails with EPIPE instead of killing
        // the test process.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved_pipe);
        char *cwd = getcwd(nullptr, 0);
        saved_cwd = cwd;
        free(cwd);
        ASSERT_EQ(chdir(fixtures_directory().c_str()), 0);
    }
    void TearDown() override {
        // Waits while the reaping handler is still installed, since a child's exit is claimed
        // through it. A killed task is no longer listed, so a test that kills one has to wait for
        // that child itself.
        EXPECT_TRUE(pump_until([] { return external_statuses().empty(); }))
            << "a child still runs";
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        sigaction(SIGCHLD, &saved_chld, nullptr);
        sigaction(SIGPIPE, &saved_pipe, nullptr);
        Waiting_Tasks::TearDown();
    }

    // Runs `call` as a wizard's task that keeps its value, and pumps until it is kept.
    static std::string exec_result(const std::string &call) {
        // Starts from an empty list, so a count of one can only mean this call's value. That lets
        // a test call this repeatedly.
        free_var(task_fixture::kept);
        task_fixture::kept = new_list(0);
        EXPECT_EQ(run("keep(" + call + ");"), OUTCOME_SUSPENDED) << call;
        EXPECT_TRUE(pump_until([] { return kept_count() == 1; })) << call;
        // The first element sits at index 1. If nothing arrived, the whole kept list is returned,
        // so the caller's comparison fails and shows it.
        return kept_count() == 1 ? literal(task_fixture::kept.v.list[1]) : kept_text();
    }

    static bool all_reaped_were_claimed() {
        for (int i = 0; i < reaped_count; i++)
            if (!reaped_claimed[i]) return false;
        return true;
    }

    std::string saved_cwd;
    struct sigaction saved_chld {}, saved_pipe {};
};

TEST_F(Exec, ArgumentAndPathChecks) {
    const std::vector<builtin_calls::call_case> cases = {
        {"no command", "exec({})", "raises E_INVARG \"Invalid argument\" 0"},
        {"a command that is no string", "exec({1})", "raises E_INVARG \"Invalid argument\" 0"},
        {"an argument that is no string", "exec({\"report\", 2})",
         "raises E_INVARG \"Invalid argument\" 0"},
        {"no list", "exec(\"report\")",
         "raises E_TYPE \"Type mismatch (args[1] of exec() expected list; got string)\" 0"},
        {"empty name", "exec({\"\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"absolute", "exec({\"/bin/sh\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"parent", "exec({\"../exec_test\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"two dots first", "exec({\"..report\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"slash dot", "exec({\"sub/../report\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"hidden in a directory", "exec({\"sub/.tool\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"dot slash", "exec({\"./report\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"dot slash inside", "exec({\"sub./tool\"})", "raises E_INVARG \"Invalid path\" 0"},
        {"one leading dot is a name", "exec({\".report\"})",
         "raises E_INVARG \"Does not exist\" 0"},
        {"missing", "exec({\"missing\"})", "raises E_INVARG \"Does not exist\" 0"},
        {"a directory", "exec({\"sub\"})", "raises E_INVARG \"Is not a file\" 0"},
        {"input that is no binary string", "exec({\"report\"}, \"~ZZ\")",
         "raises E_INVARG \"Invalid argument\" 0"},
        {"an environment entry that is no string", "exec({\"report\"}, \"\", {1})",
         "raises E_INVARG \"Invalid argument\" 0"},
        {"four arguments", "exec({\"report\"}, \"\", {}, 1)",
         "raises E_ARGS \"Incorrect number of arguments (expected 1-3; got 4)\" 0"},
    };
    // Run as a wizard, so that the permission check cannot hide the error under test.
    for (const auto &c : cases)
        EXPECT_EQ(builtin_calls::call(c.call, world::WIZARD, true), c.expected)
            << c.id << ": " << c.call;
    // The path rules come before the permission check.
    EXPECT_EQ(builtin_calls::call("exec({\"/bin/sh\"})", world::PROGRAMMER, true),
              "raises E_INVARG \"Invalid path\" 0");
    // The same name gets past the path rules here, so the refusal comes from the permission check.
    EXPECT_EQ(builtin_calls::call("exec({\"report\"})", world::PROGRAMMER, true),
              "raises E_PERM \"Permission denied\" 0");
}

TEST_F(Exec, TheTaskGetsTheExitCodeOutputAndError) {
    const std::vector<builtin_calls::call_case> cases = {
        {"an exit code", "exec({\"exit_with\", \"3\"})", "{3, \"\", \"\"}"},
        {"arguments and environment", "exec({\"report\", \"a b\", \"c\"}, \"\", {\"GREETING=hi\"})",
         "{0, \"a b|c|\", \"hi\"}"},
        {"bytes outside printable ASCII", "exec({\"binary_out\"})",
         "{0, \"a~0Ab~01~7E\", \"\"}"},
        {"input", "exec({\"echo_input\"}, \"line~0Aend\")", "{0, \"line~0Aend\", \"\"}"},
        {"a program in a subdirectory", "exec({\"sub/tool\"})", "{0, \"sub~0A\", \"\"}"},
        {"killed by a signal: 128 + SIGTERM", "exec({\"signal_self\"})", "{143, \"\", \"\"}"},
        {"a program that cannot be run", "exec({\"not_executable\"})",
         "{255, \"\", \"execve: Permission denied~0A\"}"},
    };
    // The last two cases show failures that come back as values, not raised errors: SIGTERM is 15,
    // giving 128 + 15 = 143, and a failed execve yields code 255 with its message in the error
    // text.
    for (const auto &c : cases) EXPECT_EQ(exec_result(c.call), c.expected) << c.id;
    EXPECT_TRUE(all_reaped_were_claimed());
}

TEST_F(Exec, AWaitingTaskIsListedWrittenAsInterruptedAndItsStartLogged) {
    std::string log = log_of([] {
        EXPECT_EQ(run("keep(exec({\"report\", \"x\"}, \"\", {\"GREETING=hi\"}));"),
                  OUTCOME_SUSPENDED);
    });
    EXPECT_NE(log.find("EXEC: executables/report ("), std::string::npos) << log;
    // The environment's names only: its values may be secrets.
    EXPECT_NE(log.find(") [PATH] [GREETING]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("=hi"), std::string::npos) << log;
    // Checked before any pumping, while the task is still waiting for its result.
    EXPECT_EQ(external_statuses(), std::vector<std::string>{"executables/report"});
    std::string section = written_task_section();
    EXPECT_NE(section.find("1 interrupted tasks\n"), std::string::npos) << section;
    EXPECT_NE(section.find(" executables/report\n"), std::string::npos) << section;
    ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
    EXPECT_EQ(kept_text(), "{{0, \"x|\", \"hi\"}}");
}

// SIGPIPE is ignored here and SIGCHLD blocked around the fork, as in the server; descriptor
// 50 is left open across exec on purpose.
TEST_F(Exec, TheChildStartsWithDefaultSignalsAndNoOtherDescriptors) {
    // dup2 leaves close-on-exec clear on the copy, so descriptor 50 would reach the program unless
    // it is closed on the way.
    int fifty = dup2(0, 50);
    ASSERT_EQ(fifty, 50);
    // An ignored signal stays ignored across exec and a blocked one stays blocked, so both masks
    // read zero only if the child resets them before running the program.
    EXPECT_EQ(exec_result("exec({\"inherited\"})"),
              "{0, \"fd 50 closed~0ASigBlk:~090000000000000000~0ASigIgn:~090000000000000000~0A\", "
              "\"\"}");
    close(fifty);
}

TEST_F(Exec, InputLargerThanAPipeIsFedAsTheChildReads) {
    // Twenty doublings of one character give 2^20 = 1048576 bytes, far more than a default Linux
    // pipe holds (65536), so the input cannot be written in one go before the child reads.
    ASSERT_EQ(run("s = \"a\";\nfor i in [1..20]\n  s = s + s;\nendfor\n"
                  "keep(exec({\"echo_input\"}, s));"),
              OUTCOME_SUSPENDED);
    ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
    EXPECT_EQ(kept_text(), "{{0, \"" + std::string(1 << 20, 'a') + "\", \"\"}}");
}

TEST_F(Exec, EightMegabytesOfOutputArrive) {
    std::string result = exec_result("exec({\"write_8mb\"})");
    EXPECT_EQ(result, "{0, \"" + std::string(8 << 20, 'x') + "\", \"\"}");
}

TEST_F(Exec, OutputPastTheStringLimitIsDroppedWithOneLogLine) {
    // The limit takes effect at load_server_options, and it is cleared and reloaded before the
    // checks, so a failed assertion cannot leave it set for later tests.
    set_server_option_stand_in("max_string_concat", int_var(100000));
    load_server_options();
    std::string result;
    std::string log = log_of([&] { result = exec_result("exec({\"write_8mb\"})"); });
    clear_server_options_stand_in();
    load_server_options();
    EXPECT_EQ(result.substr(0, 4), "{0, ") << "the child was drained to its end";
    // The output begins at index 5, after the characters {0, " and so the index of the closing
    // quote less 5 is its length.
    size_t kept_x = result.find('"', 5) - 5;
    EXPECT_LE(kept_x, 100000u);
    // The kept length may fall somewhat short of the limit but not far below it.
    EXPECT_GT(kept_x, 90000u);
    size_t first = log.find("wrote more than");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("wrote more than", first + 1), std::string::npos) << "one line only";
}

TEST_F(Exec, AChildThatClosesItsOutputCostsNoTimeWhileItRuns) {
    ASSERT_EQ(run("keep(exec({\"closes_output\"}));"), OUTCOME_SUSPENDED);
    double before = cpu_seconds();
    // The predicate is never true, so this pumps for the full timeout. A pipe whose other end is
    // closed reports ready at once, so polling it would turn the wait into a busy loop that shows
    // up as CPU time.
    pump_until([] { return false; }, 2000);
    double spent = cpu_seconds() - before;
    EXPECT_LT(spent, 0.5) << "the closed pipes are still being polled";
    ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
    EXPECT_EQ(kept_text(), "{{0, \"\", \"\"}}");
}

// The slow child outlives its killed task and a second child's exit; its own exit must still
// be claimed, and nothing is resumed for it.
TEST_F(Exec, AKilledTasksChildRunsOnAndItsRecordWaitsForItsExit) {
    ASSERT_EQ(run("keep(exec({\"slow\"}));"), OUTCOME_SUSPENDED);
    ASSERT_TRUE(kill_first_external_task());
    EXPECT_TRUE(external_statuses().empty()) << "the killed task is no longer listed";
    // A second child exits while the slow one runs, so the killed task's record has to survive
    // another child's completion.
    ASSERT_EQ(run("keep(exec({\"exit_with\", \"0\"}));"), OUTCOME_SUSPENDED);
    ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
    EXPECT_EQ(kept_text(), "{{0, \"\", \"\"}}");
    ASSERT_TRUE(pump_until([] { return reaped_count == 2; }));
    // Pumps a little past the second exit, so that a wrongly resumed task would have time to add a
    // value and raise the count above one.
    pump_until([] { return false; }, 50);
    EXPECT_TRUE(all_reaped_were_claimed()) << "the slow child's record was freed before its exit";
    EXPECT_EQ(kept_count(), 1);
}

} // namespace
