// The server built-ins that need files or end the process: db_disk_size() on the database
// files, and panic().
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/stand_ins.h"
#include "runtime/builtin_calls.h"
#include "support/files.h"

namespace {

using builtin_calls::call;

constexpr Objid WIZARD = 1;

class ServerBuiltins : public builtin_calls::Builtins {
  protected:
    std::string dir, in, out;

    // Names the database files of a fresh directory; the input holds text.
    void name_files(const std::string &text) {
        char pattern[] = "/tmp/vantorel-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        in = dir + "/in.db";
        out = dir + "/out.db";
        write_file(in, text);
        std::vector<char *> args = {in.data(), out.data()};
        int argc = 2;
        char **argv = args.data();
        ASSERT_EQ(db_initialize(&argc, &argv), 1);
        dbpriv_dump_retry_seconds = 0;
    }

    void TearDown() override {
        if (!dir.empty()) {
            unlink(in.c_str());
            unlink(out.c_str());
            rmdir(dir.c_str());
        }
        builtin_calls::Builtins::TearDown();
    }
};

TEST_F(ServerBuiltins, DbDiskSizeIsTheInputFilesBeforeAnyDump) {
    name_files("twelve bytes");
    EXPECT_EQ(call("db_disk_size()"), "12");
}

TEST_F(ServerBuiltins, DbDiskSizeIsTheOutputFilesOnceADumpWasWritten) {
    name_files("twelve bytes");
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_NE(st.st_size, 12);
    EXPECT_EQ(call("db_disk_size()"), std::to_string(st.st_size));
}

TEST_F(ServerBuiltins, DbDiskSizeRaisesE_QUOTAWhenNeitherFileCanBeExamined) {
    EXPECT_EQ(call("db_disk_size()", 2, true), "raises E_QUOTA \"No database file(s) available\" 0");
    name_files("x");
    unlink(in.c_str());
    EXPECT_EQ(call("db_disk_size()", 2, true), "raises E_QUOTA \"No database file(s) available\" 0");
}

// The argument specifications of the server, task and system built-ins, as function_info()
// reports them: {name, min, max, types}.
TEST_F(ServerBuiltins, ArgumentSpecifications) {
    builtin_calls::run_calls({
        {"server", "function_info(\"server_version\")", "{\"server_version\", 0, 1, {-1}}"},
        {"server", "function_info(\"renumber\")", "{\"renumber\", 1, 1, {1}}"},
        {"server", "function_info(\"reset_max_object\")", "{\"reset_max_object\", 0, 0, {}}"},
        {"server", "function_info(\"memory_usage\")", "{\"memory_usage\", 0, 0, {}}"},
        {"server", "function_info(\"usage\")", "{\"usage\", 0, 0, {}}"},
        {"server", "function_info(\"panic\")", "{\"panic\", 0, 1, {2}}"},
        {"server", "function_info(\"shutdown\")", "{\"shutdown\", 0, 1, {2}}"},
        {"server", "function_info(\"dump_database\")", "{\"dump_database\", 0, 0, {}}"},
        {"server", "function_info(\"db_disk_size\")", "{\"db_disk_size\", 0, 0, {}}"},
        {"tasks", "function_info(\"task_id\")", "{\"task_id\", 0, 0, {}}"},
        {"tasks", "function_info(\"queued_tasks\")", "{\"queued_tasks\", 0, 1, {0}}"},
        {"tasks", "function_info(\"finished_tasks\")", "{\"finished_tasks\", 0, 0, {}}"},
        {"tasks", "function_info(\"kill_task\")", "{\"kill_task\", 1, 1, {0}}"},
        {"tasks", "function_info(\"output_delimiters\")", "{\"output_delimiters\", 1, 1, {1}}"},
        {"tasks", "function_info(\"queue_info\")", "{\"queue_info\", 0, 1, {1}}"},
        {"tasks", "function_info(\"resume\")", "{\"resume\", 1, 2, {0, -1}}"},
        {"tasks", "function_info(\"force_input\")", "{\"force_input\", 2, 3, {1, 2, -1}}"},
        {"tasks", "function_info(\"flush_input\")", "{\"flush_input\", 1, 2, {1, -1}}"},
        {"tasks", "function_info(\"set_task_local\")", "{\"set_task_local\", 1, 1, {-1}}"},
        {"tasks", "function_info(\"task_local\")", "{\"task_local\", 0, 0, {}}"},
        {"tasks", "function_info(\"switch_player\")", "{\"switch_player\", 2, 2, {1, 1}}"},
        {"tasks", "function_info(\"set_thread_mode\")", "{\"set_thread_mode\", 0, 1, {0}}"},
        {"system", "function_info(\"getenv\")", "{\"getenv\", 1, 1, {2}}"},
    });
}

using ServerBuiltinsDeathTest = ServerBuiltins;

TEST_F(ServerBuiltinsDeathTest, PanicEndsTheServerWithTheMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the worker pool runs
    set_wizard_stand_in(WIZARD, true);
    EXPECT_DEATH(call("panic(\"out of luck\")", WIZARD), "PANIC: out of luck");
    EXPECT_DEATH(call("panic()", WIZARD), "PANIC: \n");
    EXPECT_EQ(call("panic(\"x\")", 2), "raises E_PERM");
    set_wizard_stand_in(WIZARD, false);
}

} // namespace
