// The server built-ins that need files, connections or listeners, or end the process:
// db_disk_size() on the database files, panic(), and the connection and listener built-ins on
// players logged in over socketpairs and on loopback listeners.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database/db_file.h"
#include "database/stand_ins.h"
#include "interpreter/world.h"
#include "runtime/builtin_calls.h"
#include "server/fake_connections.h"
#include "server/network.h"
#include "server/server.h"
#include "server/tasks.h"
#include "support/connected_player.h"
#include "support/files.h"

namespace {

using builtin_calls::call;

// The number given to call() as the acting programmer where a test needs wizard rights. The death
// test has to grant those rights with set_wizard_stand_in() first, while the connection tests use
// the number right after world::build().
constexpr Objid WIZARD = 1;

// Database files are optional here. A test that needs them calls name_files() first; one that does
// not leaves dir empty, and TearDown() then has nothing to remove.
class ServerBuiltins : public builtin_calls::Builtins {
  protected:
    // dir doubles as the flag that files were named. in and out are members so that the buffers
    // whose pointers go to db_initialize() stay alive until TearDown().
    std::string dir, in, out;

    // Names the database files of a fresh directory; the input holds text.
    void name_files(const std::string &text) {
        // mkdtemp() writes the generated name over the six X's in place, so this must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/vantorel-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only once the directory exists: if mkdtemp() fails, the assertion returns with dir
        // still empty and TearDown() touches nothing.
        dir = pattern;
        in = dir + "/in.db";
        // This fixes only a name. The output file does not exist until a dump writes it, which is
        // why the first size test sees the input file.
        out = dir + "/out.db";
        write_file(in, text);
        // The vector holds just the two file names, with no program name in front, so argc is 2.
        // db_initialize() takes the count and the array by address, hence the named locals.
        std::vector<char *> args = {in.data(), out.data()};
        int argc = 2;
        char **argv = args.data();
        ASSERT_EQ(db_initialize(&argc, &argv), 1);
        dbpriv_dump_retry_seconds = 0;
    }

    void TearDown() override {
        // The files go before the directory because rmdir() removes only an empty one. unlink() on
        // an output file that was never written just fails, and that result is ignored.
        if (!dir.empty()) {
            unlink(in.c_str());
            unlink(out.c_str());
            rmdir(dir.c_str());
        }
        // The base class cleans up last, after this fixture's own files are gone.
        builtin_calls::Builtins::TearDown();
    }
};

// The input text is exactly twelve characters long, so the expected size can be written as a plain
// number.
TEST_F(ServerBuiltins, DbDiskSizeIsTheInputFilesBeforeAnyDump) {
    name_files("twelve bytes");
    EXPECT_EQ(call("db_disk_size()"), "12");
}

TEST_F(ServerBuiltins, DbDiskSizeIsTheOutputFilesOnceADumpWasWritten) {
    name_files("twelve bytes");
    ASSERT_EQ(dump_database(DUMPREASON_SHUTDOWN), 1);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The dump must differ in size from the twelve-byte input; otherwise the comparison below
    // would pass even if the input file were measured.
    EXPECT_NE(st.st_size, 12);
    EXPECT_EQ(call("db_disk_size()"), std::to_string(st.st_size));
}

// There are two ways to have no file: none named yet, and then names set but the input deleted and
// no dump written. The third argument of call() makes the answer include the error's message and
// value instead of the code alone.
TEST_F(ServerBuiltins, DbDiskSizeRaisesE_QUOTAWhenNeitherFileCanBeExamined) {
    EXPECT_EQ(call("db_disk_size()", 2, true), "raises E_QUOTA \"No database file(s) available\" 0");
    name_files("x");
    unlink(in.c_str());
    EXPECT_EQ(call("db_disk_size()", 2, true), "raises E_QUOTA \"No database file(s) available\" 0");
}

// The argument specifications of the server, task and system built-ins, as function_info()
// reports them: {name, min, max, types}.
TEST_F(ServerBuiltins, ArgumentSpecifications) {
    // The type list has one entry for each argument up to the maximum, optional ones included.
    // force_input, for example, needs two arguments, allows three and lists {1, 2, -1}. A maximum
    // of 0 goes with an empty list.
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

// GoogleTest runs suites whose name ends in DeathTest ahead of the others, which is the reason for
// the alias.
TEST_F(ServerBuiltinsDeathTest, PanicEndsTheServerWithTheMessage) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // death statement. A plain fork would copy only the calling thread, and a lock held by a
    // worker at that moment would stay locked in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the worker pool runs
    set_wizard_stand_in(WIZARD, true);
    EXPECT_DEATH(call("panic(\"out of luck\")", WIZARD), "PANIC: out of luck");
    // With no argument nothing may stand between the prefix and the line end, so the pattern
    // includes the newline.
    EXPECT_DEATH(call("panic()", WIZARD), "PANIC: \n");
    // An ordinary programmer gets an error and the process lives on, so this call can run in the
    // test process itself.
    EXPECT_EQ(call("panic(\"x\")", 2), "raises E_PERM");
    // The wizard mark outlasts the fixture object, so it is taken back for the tests that follow.
    set_wizard_stand_in(WIZARD, false);
}

// ---- connections and listeners ----

constexpr Objid PROGRAMMER = 2;

// Each test starts with a freshly built world and makes its own connections or listeners, since
// the teardown drops all of them.
class ConnectionBuiltins : public builtin_calls::Builtins {
  protected:
    void SetUp() override {
        builtin_calls::Builtins::SetUp();
        // The world is built after the base set-up and taken down before the base teardown, so it
        // exists only while the base fixture is ready.
        world::build();
    }
    void TearDown() override {
        // Connections are dropped while the network and the world still exist, then the network,
        // the task queues and the world follow.
        forget_connections();
        network_shutdown();
        // One test sets the budget to 0 to keep output queued. The setting belongs to the network
        // and not to the fixture, so it is put back here for the next test.
        network_set_write_budget(-1);
        clear_task_queues();
        world::tear_down();
        builtin_calls::Builtins::TearDown();
    }
};

TEST_F(ConnectionBuiltins, ConnectedPlayersAreTheLoggedInOnesUnlessAllAreAsked) {
    Player_Connection player(PROGRAMMER);
    // A second connection that never logs in. The network takes over fds[1]; the test keeps fds[0]
    // and closes only that one at the end.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    network_adopt_socket(fds[1], nullptr);
    // New connections go to the front of the list, so the head is the one just adopted. The
    // expected list below shows the same order, with the negative number ahead of #2.
    Objid unlogged = all_connections()->player;
    ASSERT_LT(unlogged, 0);
    EXPECT_EQ(call("connected_players()"), "{#2}");
    EXPECT_EQ(call("connected_players(1)"), "{#" + std::to_string(unlogged) + ", #2}");
    EXPECT_EQ(call("connected_seconds(#2)"), "0");
    EXPECT_EQ(call("idle_seconds(#2)"), "0");
    std::string unlogged_text = "(#" + std::to_string(unlogged) + ")";
    // A connection that has not logged in is listed by connected_players(1), yet the two time
    // built-ins refuse it just as they refuse #1, which has no connection at all.
    EXPECT_EQ(call("connected_seconds" + unlogged_text), "raises E_INVARG");
    EXPECT_EQ(call("idle_seconds" + unlogged_text), "raises E_INVARG");
    EXPECT_EQ(call("connected_seconds(#1)"), "raises E_INVARG");
    close(fds[0]);
}

TEST_F(ConnectionBuiltins, NotifySendsALineToThePlayersConnection) {
    Player_Connection player(PROGRAMMER);
    EXPECT_EQ(call("notify(#2, \"hello\")"), "1");
    // The fourth argument leaves off the line end, so the next notify() continues the same line
    // and the player reads two lines from three calls.
    EXPECT_EQ(call("notify(#2, \"no end\", 0, 1)"), "1");
    EXPECT_EQ(call("notify(#2, \" and then\")"), "1");
    EXPECT_EQ(player.lines(), (std::vector<std::string>{"hello", "no end and then"}));
    // Writing to another player needs wizard rights. With them, a player without a connection is
    // no error and the answer is still 1.
    EXPECT_EQ(call("notify(#1, \"not yours\")"), "raises E_PERM");
    EXPECT_EQ(call("notify(#1, \"nobody hears\")", WIZARD), "1") << "no connection";
}

TEST_F(ConnectionBuiltins, NotifyInTheEmergencyConsolePrintsTheLine) {
    // No connection is made in this test: in emergency mode the line goes to standard output with
    // the player's number in front. The flag is global, so it is reset before the answers are
    // checked.
    in_emergency_mode = true;
    testing::internal::CaptureStdout();
    std::string answer = call("notify(#2, \"to the console\")");
    std::string printed = testing::internal::GetCapturedStdout();
    in_emergency_mode = false;
    EXPECT_EQ(answer, "1");
    EXPECT_EQ(printed, "#2 <- to the console\n");
}

TEST_F(ConnectionBuiltins, NotifyOnAFullQueueRefusesWithNoFlushAndElseDropsOldOutput) {
    Player_Connection player(PROGRAMMER);
    // With a budget of 0 nothing leaves the queue, so the lengths below depend on notify() alone.
    network_set_write_budget(0);
    // The limit is 65536, so the filler is 65534 characters and its two-byte line end brings the
    // queue exactly to the limit.
    std::string filler(MAX_QUEUED_OUTPUT - 2, 'f'); // with its line end, the whole queue
    EXPECT_EQ(call("notify(#2, \"" + filler + "\")"), "1");
    EXPECT_EQ(call("buffered_output_length(#2)"), std::to_string(MAX_QUEUED_OUTPUT));
    // A third argument of 1 forbids dropping old output: the line is refused with 0 and the queue
    // keeps its length. Without it, the same line is accepted at the cost of what was queued.
    EXPECT_EQ(call("notify(#2, \"x\", 1)"), "0");
    EXPECT_EQ(call("buffered_output_length(#2)"), std::to_string(MAX_QUEUED_OUTPUT));
    EXPECT_EQ(call("notify(#2, \"x\")"), "1");
    // Without an argument the built-in answers the limit itself, written here as a number so that
    // a changed constant shows up.
    EXPECT_EQ(call("buffered_output_length()"), "65536");
}

TEST_F(ConnectionBuiltins, ABinaryConnectionTakesBinaryStringsAsTheirBytes) {
    Player_Connection player(PROGRAMMER);
    // The option name is matched without regard to case: it is set in capitals and read back in
    // small letters.
    EXPECT_EQ(call("set_connection_option(#2, \"BINARY\", 1)"), "0");
    EXPECT_EQ(call("connection_options(#2, \"binary\")"), "1");
    // ~0D~0A stands for the bytes of a carriage return and a line feed, so one call yields two
    // lines. The malformed ~ZZ is refused and sends nothing, as the final list shows.
    EXPECT_EQ(call("notify(#2, \"one~0D~0Atwo~0D~0A\")"), "1");
    EXPECT_EQ(call("notify(#2, \"bad ~ZZ\")"), "raises E_INVARG");
    EXPECT_EQ(player.lines(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ConnectionBuiltins, ConnectionOptionsComeFromTheRecordTheQueueAndTheNetwork) {
    Player_Connection player(PROGRAMMER);
    EXPECT_EQ(call("connection_options(#2)"),
              "{{\"binary\", 0}, {\"flush-command\", \".flush\"}, {\"hold-input\", 0}, "
              "{\"disable-oob\", 0}, {\"intrinsic-commands\", {\".program\", \"PREFIX\", "
              "\"SUFFIX\", \"OUTPUTPREFIX\", \"OUTPUTSUFFIX\"}}, {\"client-echo\", 1}}");
    // The rows run in order and build on each other: each read back sees the value set in the row
    // before. hold-input is set to 1 but reads back as -1, so it should be tested for truth and
    // not compared with 1.
    builtin_calls::run_calls({
        {"queue option", "set_connection_option(#2, \"hold-input\", 1)", "0"},
        {"read back", "connection_options(#2, \"Hold-Input\")", "-1"},
        {"network option", "set_connection_option(#2, \"client-echo\", 0)", "0"},
        {"network read back", "connection_options(#2, \"client-echo\")", "0"},
        {"unknown option", "set_connection_option(#2, \"colour\", 1)", "raises E_INVARG"},
        {"unknown read", "connection_options(#2, \"colour\")", "raises E_INVARG"},
        {"no connection", "connection_options(#1)", "raises E_INVARG"},
        {"no connection to set", "set_connection_option(#1, \"binary\", 1)", "raises E_PERM"},
    });
    // Setting an option checks permission first: the programmer got E_PERM for #1, while a wizard
    // gets as far as the missing connection and E_INVARG.
    EXPECT_EQ(call("set_connection_option(#1, \"binary\", 1)", WIZARD), "raises E_INVARG");
}

TEST_F(ConnectionBuiltins, NamesAndInfoOfAConnection) {
    Player_Connection player(PROGRAMMER);
    std::string full = call("connection_name(#2, 0)");
    // rfind() with position 0 looks only at the start of the text, so this is a prefix test. The
    // rest of the name varies from run to run.
    EXPECT_EQ(full.rfind("\"port ", 0), 0u) << full;
    // A second argument of 1 selects the numeric address; 7 gives the same full name as 0.
    EXPECT_EQ(call("connection_name(#2, 7)"), full);
    EXPECT_EQ(call("connection_name(#2, 1)"), "\"" + network_ip_address(all_connections()->nhandle) + "\"");
    // A socketpair has no internet address, so the protocol is "unknown" and the other entries are
    // checked by key only.
    std::string info = call("connection_info(#2)");
    for (const char *key : {"\"destination_address\"", "\"destination_ip\"", "\"destination_port\"",
                            "\"protocol\" -> \"unknown\"", "\"source_address\"", "\"source_ip\"",
                            "\"source_port\""})
        EXPECT_NE(info.find(key), std::string::npos) << key << " in " << info;
    builtin_calls::run_calls({
        {"another's name, connected", "connection_name(#2)", "\">>unknown address<<\""},
        {"another's name, not connected", "connection_name(#1)", "raises E_PERM"},
        {"another's info", "connection_info(#1)", "raises E_INVARG"},
    });
    // Programmer 3 may not ask about #2, though it is connected. The wizard passes that check for
    // #1 and then meets the missing connection.
    EXPECT_EQ(call("connection_name(#2)", 3), "raises E_PERM");
    EXPECT_EQ(call("connection_name(#1)", WIZARD), "raises E_INVARG");
}

TEST_F(ConnectionBuiltins, BootPlayerMarksTheConnectionForTheSweep) {
    Player_Connection player(PROGRAMMER);
    EXPECT_EQ(call("boot_player(#1)"), "raises E_PERM");
    EXPECT_EQ(call("boot_player(#2)"), "0");
    // Booting only marks the record, and the built-ins differ in how they treat it until the
    // sweep: connected_players() and connection_name() act as if it were gone, while notify()
    // still answers 1 but queues nothing.
    EXPECT_EQ(call("connected_players()"), "{}");
    EXPECT_EQ(call("notify(#2, \"gone\")"), "1");
    EXPECT_EQ(call("buffered_output_length(#2)"), "0") << "a booted record still counts here";
    EXPECT_EQ(call("connection_name(#2)"), "raises E_INVARG");
    EXPECT_EQ(call("boot_player(#1)", WIZARD), "0") << "no connection: nothing happens";
}

TEST_F(ConnectionBuiltins, NameLookupOfAConnectionAndOfNone) {
    Player_Connection player(PROGRAMMER);
    EXPECT_EQ(call("connection_name_lookup(#2)"), "\">>unknown address<<\"");
    EXPECT_EQ(call("connection_name_lookup(#2, 1)"), "\">>unknown address<<\"");
    EXPECT_EQ(call("connection_name_lookup(#1)"), "raises E_PERM");
    // A wizard's lookup of a missing connection does not raise: the error comes back as a map. The
    // missing permission above is raised.
    EXPECT_EQ(call("connection_name_lookup(#1)", WIZARD),
              "[\"error\" -> E_INVARG, \"message\" -> \"Invalid connection\"]");
    // One reference is the connection's own. A higher count would mean that a finished lookup
    // still holds the handle.
    EXPECT_EQ(nhandle_refcount(all_connections()->nhandle), 1) << "the job gave its reference back";
}

TEST_F(ConnectionBuiltins, ListenersAreMadeListedAndRemoved) {
    Var desc;
    const char *words[] = {"-4", "127.0.0.1", "0"};
    ASSERT_EQ(network_initialize(3, const_cast<char **>(words), &desc), 1);
    free_var(desc);
    // The port is chosen at run time, so the calls and the expected answers are built from this
    // text.
    std::string port = std::to_string(free_loopback_port());
    EXPECT_EQ(call("listen(#5, " + port + ")"), "raises E_PERM");
    // listen() answers the port. The third argument, 1, returns in the listing as print_messages,
    // and the omitted IPv6 argument as ipv6 0.
    ASSERT_EQ(call("listen(#5, " + port + ", 1)", WIZARD), port);
    std::string listing = "{[\"ipv6\" -> 0, \"object\" -> #5, \"port\" -> " + port + ", \"print_messages\" -> 1]}";
    builtin_calls::run_calls({
        {"all", "listeners()", listing},
        {"by object", "listeners(#5)", listing},
        {"by point", "listeners(" + port + ")", listing},
        {"another object", "listeners(#6)", "{}"},
    });
    EXPECT_EQ(call("listen(#6, " + port + ")", WIZARD), "raises E_INVARG") << "the point is taken";
    EXPECT_EQ(call("listen(#100, 0)", WIZARD), "raises E_INVARG");
    EXPECT_EQ(call("listen(#6, \"x\")", WIZARD), "raises E_TYPE");
    // The second argument asks for the IPv6 listener on that port, and the only one there is IPv4,
    // so nothing matches and the listener stays for the next calls.
    EXPECT_EQ(call("unlisten(" + port + ", 1)", WIZARD), "raises E_INVARG") << "not the IPv6 one";
    EXPECT_EQ(call("unlisten(" + port + ")"), "raises E_PERM");
    EXPECT_EQ(call("unlisten(" + port + ")", WIZARD), "0");
    EXPECT_EQ(call("listeners()"), "{}");
    // A listener can be removed only once; the second attempt finds nothing.
    EXPECT_EQ(call("unlisten(" + port + ")", WIZARD), "raises E_INVARG");
}

TEST_F(ConnectionBuiltins, AnOutboundConnectionGetsANegativeIdAndNoFirstLine) {
    Var desc;
    const char *words[] = {"-4", "127.0.0.1", "0"};
    ASSERT_EQ(network_initialize(3, const_cast<char **>(words), &desc), 1);
    free_var(desc);
    std::string port = std::to_string(free_loopback_port());
    // The server connects to its own listener, so the test needs no outside host. The system
    // completes a loopback connection from the listen queue before anything accepts it.
    ASSERT_EQ(call("listen(#5, " + port + ")", WIZARD), port);
    builtin_calls::run_calls({
        {"programmer", "open_network_connection(\"127.0.0.1\", " + port + ")", "raises E_PERM"},
    });
    // run_calls() uses the ordinary programmer, who would be stopped by the permission check.
    // These rows need a wizard to reach the argument checks, so they have their own loop.
    struct { const char *id; std::string call; const char *expected; } refused[] = {
        {"no port", "open_network_connection(\"127.0.0.1\")", "raises E_ARGS"},
        {"listener not an object", "open_network_connection(\"127.0.0.1\", " + port + ", 0, 5)", "raises E_TYPE"},
        {"too many", "open_network_connection(\"127.0.0.1\", " + port + ", 0, #5, 1)", "raises E_ARGS"},
        {"port not an integer", "open_network_connection(\"127.0.0.1\", \"7\")", "raises E_TYPE"},
    };
    for (auto &c : refused) EXPECT_EQ(call(c.call, WIZARD), c.expected) << c.id;
    std::string id = call("open_network_connection(\"127.0.0.1\", " + port + ", 0, #8)", WIZARD);
    ASSERT_EQ(id.rfind("#-", 0), 0u) << id;
    // The new connection is at the head of the list, and its listener is the object given as the
    // fourth argument.
    EXPECT_EQ(all_connections()->listener, 8);
    // Position 1 is right after the opening brace, so the new connection is listed first.
    EXPECT_EQ(call("connected_players(1)").find(id), 1u);
    EXPECT_EQ(call("buffered_output_length(" + id + ")", WIZARD), "0") << "no messages";
}

} // namespace
