// Start-up: the options of the command line, the process's argument area, the start-up
// scripts with their outcomes, and the real binary's exits before it serves anyone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "interpreter/functions.h"
#include "interpreter/world.h"
#include "runtime/list.h"
#include "server/background.h"
#include "server/server.h"
#include "server/tasks.h"
#include "server/version.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/values.h"

namespace {

// ---- the options ----

// Runs the parser on the words (the program name first); "usage" when it refuses, else the
// options it read and the words it left, as text.
std::string parsed(std::vector<const char *> words) {
    words.insert(words.begin(), "vantorel");
    words.push_back(nullptr);
    // The closing null stays out of the count, as in a real main: for {"-l"} the vector holds
    // three entries and argc is 2.
    int argc = static_cast<int>(words.size()) - 1;
    // argv points into the storage of words, so words must not grow or shrink from here on.
    char **argv = const_cast<char **>(words.data());
    startup_options o;
    // The parser gets the addresses of argc and argv so that it can step past what it has read.
    // The program name goes too, since the loop below starts at index 0 and the expected texts
    // don't show it.
    if (!parse_startup_options(&argc, &argv, &o)) return "usage";
    std::string text;
    auto add = [&](const std::string &item) { text += (text.empty() ? "" : " ") + item; };
    if (o.version) add("version");
    if (o.emergency) add("e");
    if (o.script_file) add(std::string("f=") + o.script_file);
    if (o.script_line) add(std::string("c=") + o.script_line);
    if (o.script_file && o.script_line) add(o.file_first ? "file-first" : "line-first");
    if (o.log_file) add(std::string("l=") + o.log_file);
    if (o.clear_last_move) add("m");
    // 13 is what the options hold when no -w is given, so "-w 13" and no -w at all read the same
    // here.
    if (o.waif_type != 13) add("w=" + std::to_string(o.waif_type));
    add("|");
    for (int i = 0; i < argc; i++) add(argv[i]);
    return text;
}

// Rows worth knowing before changing the parser: letters behind the option letter are ignored
// ("-cx line" is -c with "line"), a repeated option keeps its last value, and -v ends the parsing
// at once and stays among the words left. So "-v -x" is accepted, while "-x -v" fails at its first
// word. A -w value must be a whole number that fits, without a leading blank.
TEST(StartupOptions, ParseAsTheCommandLineGivesThem) {
    struct row {
        std::vector<const char *> words;
        const char *expected;
    } rows[] = {
        {{"in.db", "out.db", "7777"}, "| in.db out.db 7777"},
        {{"-f", "a", "-c", "b", "in", "out"}, "f=a c=b file-first | in out"},
        {{"-c", "b", "-f", "a", "in", "out"}, "f=a c=b line-first | in out"},
        {{"-c", "a", "-c", "b", "in", "out"}, "c=b | in out"},
        {{"-c", "b", "-f", "a", "-f", "z", "in", "out"}, "f=z c=b line-first | in out"},
        {{"-cx", "line", "-mq", "in", "out"}, "c=line m | in out"},
        {{"-e", "-l", "log", "in", "out", "-4", "1.2.3.4"}, "e l=log | in out -4 1.2.3.4"},
        {{"-w", "10", "in", "out"}, "w=10 | in out"},
        {{"-w", "13", "in", "out"}, "| in out"},
        {{"-v", "-x"}, "version | -v -x"},
        {{"-x", "in", "out"}, "usage"},
        {{"-", "in", "out"}, "usage"},
        {{"--", "in", "out"}, "usage"},
        {{"in", "out", "-l"}, "| in out -l"}, // the network words are the TCP layer's
        {{"-l"}, "usage"},
        {{"-e", "-f", "x", "in", "out"}, "usage"},
        {{"-c", "x", "-e", "in", "out"}, "usage"},
        {{"-w", "1x", "in", "out"}, "usage"},
        {{"-w", "", "in", "out"}, "usage"},
        {{"-w", " 5", "in", "out"}, "usage"},
        {{"-w", "99999999999", "in", "out"}, "usage"},
        {{"-x", "-v"}, "usage"},
    };
    for (const row &r : rows) {
        std::string words;
        for (const char *w : r.words) words += std::string(w) + " ";
        EXPECT_EQ(parsed(r.words), r.expected) << words;
    }
}

// A family is switched off when an address option names only the other one; with both or neither,
// both listen. In the row "-O -p -4" the "-4" is taken as the word of -p, so it restricts nothing,
// whereas a lone "-4" counts even with no address behind it.
TEST(InitialListeners, ExactlyOneBindAddressMakesOnlyThatFamilyListen) {
    struct row {
        std::vector<const char *> words; // after the database file names
        bool ipv4, ipv6;
    } rows[] = {
        {{"7777"}, true, true},
        {{"-4", "127.0.0.1", "7777"}, true, false},
        {{"-6", "::1"}, false, true},
        {{"-6", "::1", "-4", "127.0.0.1"}, true, true},
        {{"-O", "-p", "-4"}, true, true}, // a port word, however odd, is no bind address
        {{"-4"}, true, false},
    };
    for (const row &r : rows) {
        std::vector<const char *> words = r.words;
        listener_families f = initial_listener_families(static_cast<int>(words.size()), const_cast<char **>(words.data()));
        EXPECT_EQ(f.ipv4, r.ipv4) << words.size() << " " << words[0];
        EXPECT_EQ(f.ipv6, r.ipv6) << words.size() << " " << words[0];
    }
}

// ---- the argument area ----

TEST(ArgumentArea, TheCommandLineTextFillsTheContiguousArgumentsAndNoMore) {
    // The three arguments take 5 + 3 + 2 = 10 bytes, and the last must remain a NUL, so nine
    // characters fit. "(ck)" is therefore padded with five blanks, and "1234567890abc" is cut
    // after the 9.
    struct row {
        const char *text;
        const char *expected; // the area of "prog\0ab\0c\0" afterwards, NULs shown as '|'
    } rows[] = {
        {"(ck)", "(ck)     |"},
        {"123456789", "123456789|"},
        {"1234567890abc", "123456789|"},
        {"", "         |"},
    };
    for (const row &r : rows) {
        char area[] = "prog\0ab\0c\0" "extra";
        // The fourth pointer follows the third without a gap, yet the count passed is 3. This
        // checks that the count, and not just adjacency, ends the area.
        char *argv[] = {area, area + 5, area + 8, area + 10, nullptr};
        record_argument_area(3, argv);
        set_server_cmdline(r.text);
        // Built with an explicit length, because the area holds NULs at which a plain C string
        // would stop. The minus one drops the terminator of the literal itself.
        std::string seen(area, sizeof area - 1);
        for (char &c : seen)
            if (c == '\0') c = '|';
        EXPECT_EQ(seen.substr(0, 10), r.expected) << r.text;
        EXPECT_EQ(seen.substr(10), "extra") << "bytes past the area stay: " << r.text;
    }
    // An argument that lies elsewhere ends the area.
    char first[] = "prog";
    char other[] = "elsewhere";
    char *argv[] = {first, other, nullptr};
    record_argument_area(2, argv);
    // Only the five bytes of first belong to the area, so four letters and the NUL remain of the
    // text.
    set_server_cmdline("checkpointer");
    EXPECT_STREQ(first, "chec");
    EXPECT_STREQ(other, "elsewhere");
    record_argument_area(0, argv); // no area: later calls change nothing
    set_server_cmdline("again");
    EXPECT_STREQ(first, "chec");
}

// ---- the start-up scripts ----

// Runs fn in a child process of the test; its wait status.
template <typename F> int status_of_child(F fn) {
    // Text still waiting in stdio buffers would be copied into the child and could be written
    // twice, so it is flushed before the fork.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // Leaves without exit handlers or static destructors, and keeps the child from returning
        // into the test runner and running the remaining tests a second time.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Each test gets a new world in which #0:do_start_script appends its arguments to #0.runs and
// returns how many there were. A run can thus be checked twice: by the property, which keeps the
// calls in order, and by the log, which shows the returned count.
class Scripts : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        // Clears whatever an earlier test may have left registered, so that the registration below
        // starts from nothing.
        unregister_bi_functions();
        register_bi_functions();
        world::build();
        // A writable array, since mkdtemp puts the directory's real name in place of the Xs.
        char pattern[] = "/tmp/vantorel-scripts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The property has to exist before a script runs, because the verb reads this.runs in
        // order to extend it.
        ASSERT_EQ(world::set_property("#0.runs", new_list(0)), "");
        ASSERT_EQ(world::add_verb(world::SYSTEM, "do_start_script",
                                  "this.runs = {@this.runs, args};\nreturn length(args);"),
                  "");
    }
    void TearDown() override {
        // A test can leave a suspended task behind, as the suspend(100) row does, so the queues
        // are emptied while the world still stands.
        clear_task_queues();
        world::tear_down();
        unregister_bi_functions();
        std::string command = "rm -rf " + dir;
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Runs the scripts of the options; the argument lists #0:do_start_script received, and
    // the log's SCRIPT lines.
    static std::string run(const startup_options &o, std::string *log = nullptr) {
        Log_To_File captured;
        run_start_scripts(o);
        if (log) *log = script_lines(captured.text());
        Var v = none;
        db_find_property(obj_var(world::SYSTEM), "runs", &v);
        return literal(v);
    }
    static std::string script_lines(const std::string &text) {
        std::string lines;
        // Each piece runs from "SCRIPT: " to the end of its line, which drops anything the log
        // puts in front, and gets a ";" behind it. Two lines come out as "SCRIPT: => 4;SCRIPT: =>
        // 1;". A last line without a newline is taken to the end of the text, because substr clips
        // an overlong count.
        for (size_t at = text.find("SCRIPT: "); at != std::string::npos; at = text.find("SCRIPT: ", at + 1))
            lines += text.substr(at, text.find('\n', at) - at) + ";";
        return lines;
    }
    std::string script_file(const std::string &text) {
        std::string name = dir + "/script";
        write_file(name, text);
        return name;
    }
};

TEST_F(Scripts, FileAndLineRunInTheirCommandLineOrderEachInOneCall) {
    // Covers three points of the line splitting: the control byte inside "second" is dropped, the
    // empty line stays as an empty string, and "last" counts although no newline follows. That
    // makes four arguments, hence "=> 4" in the log.
    std::string file = script_file("first\nsec\x01ond\n\nlast");
    startup_options o;
    o.script_file = file.c_str();
    o.script_line = "a \x02line";
    o.file_first = true;
    std::string log;
    EXPECT_EQ(run(o, &log), "{{\"first\", \"second\", \"\", \"last\"}, {\"a line\"}}");
    EXPECT_EQ(log, "SCRIPT: => 4;SCRIPT: => 1;");
}

TEST_F(Scripts, TheLineRunsFirstWhenItCameFirst) {
    // The closing newline ends the line "one" and does not start an empty second one. file_first
    // is left at its default, which means the line came first.
    std::string file = script_file("one\n");
    startup_options o;
    o.script_file = file.c_str();
    o.script_line = "line";
    EXPECT_EQ(run(o), "{{\"line\"}, {\"one\"}}");
}

// The verb is still called, with an empty argument list, so runs holds one empty list instead of
// being empty itself.
TEST_F(Scripts, AnEmptyFileIsOneCallWithNoLines) {
    std::string file = script_file("");
    startup_options o;
    o.script_file = file.c_str();
    EXPECT_EQ(run(o), "{{}}");
}

TEST_F(Scripts, EachOutcomeIsLogged) {
    struct row {
        const char *code; // of #0:do_start_script; null: no such verb
        const char *expected;
    } rows[] = {
        {"return {args[1], 1.5};", "SCRIPT: => {\"go\", 1.5};"},
        {"raise(E_PERM);", "SCRIPT: *Aborted*;"},
        {"suspend(100);", "SCRIPT: *Suspended*;"},
        {nullptr, "SCRIPT: => 0;"},
    };
    for (const row &r : rows) {
        // Removes the verb of SetUp or of the row before, so that the row's own code is the one
        // found. For the null row nothing replaces it, and the missing verb is logged like a
        // return of 0.
        if (db_verb_handle h = db_find_defined_verb(obj_var(world::SYSTEM), "do_start_script", 0)) db_delete_verb(h);
        if (r.code) {
            EXPECT_EQ(world::add_verb(world::SYSTEM, "do_start_script", r.code), "");
        }
        startup_options o;
        o.script_line = "go";
        std::string log;
        run(o, &log);
        EXPECT_EQ(log, r.expected) << (r.code ? r.code : "no verb");
    }
}

TEST_F(Scripts, AFileThatCannotBeReadPanicsWithTheSystemsError) {
    // The capture begins before the fork, so the child inherits the log's destination and the
    // parent can read what the child logged before it died.
    Log_To_File captured;
    std::string missing = dir + "/missing";
    startup_options o;
    o.script_file = missing.c_str();
    int status = status_of_child([&] { run_start_scripts(o); });
    // The terminating signal has a meaning only once WIFSIGNALED holds, so that is tested first.
    // The panic aborts the child alone, and the test process goes on.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(captured.text().find("PANIC: No such file or directory"), std::string::npos) << captured.text();
    o.script_file = dir.c_str(); // a directory opens but does not read
    status = status_of_child([&] { run_start_scripts(o); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(captured.text().find("PANIC: Is a directory"), std::string::npos) << captured.text();
}

// ---- the real binary ----

struct exit_report {
    int status = -1; // the exit status, or -1 when it did not exit by itself in time
    std::string output; // what it wrote to standard output and error
};

// Polls for at most ten seconds; whether done() came to hold.
bool comes_to_hold(const std::function<bool()> &done) {
    // The steady clock keeps the limit at ten seconds even if the system time is changed
    // meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done() is called at least once and not again after it has returned true. wait_for_binary
    // depends on this, since its condition reaps the child and cannot be repeated.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Starts the server binary with the words in dir, its standard output and error going to
// dir/output. With input, standard input is a pipe that holds it and then ends.
pid_t start_binary(const std::string &dir, std::vector<std::string> words, const std::string *input = nullptr) {
    std::string out = dir + "/output";
    // The path is both what execv runs and the program name the server sees, which is why the
    // expected usage text contains the same macro.
    words.insert(words.begin(), VANTOREL_BINARY);
    std::vector<char *> argv;
    // These pointers lead into the strings of words, so words must stay unchanged until execv has
    // run.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2] = {-1, -1};
    if (input) { // small enough for the pipe to hold it whole
        EXPECT_EQ(pipe(in), 0);
        // Written before any reader exists. Input larger than the pipe's capacity would block here
        // for good, so the texts must stay short.
        EXPECT_EQ(write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
        // The writing end is closed before the fork. If the child inherited it, the pipe would
        // never report its end to the server, and a console without "quit" or "abort" would wait
        // forever.
        close(in[1]);
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Truncating discards the output of an earlier start in the same directory, so a report
        // shows one run only.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 stands for a failed preparation and 127, below, for a failed execv, so neither can
        // be mistaken for the server's own exit status 0 or 1.
        if (fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (input) dup2(in[0], STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (input) close(in[0]);
    return pid;
}

// Waits at most ten seconds for the binary to end (killing it after that).
exit_report wait_for_binary(const std::string &dir, pid_t pid) {
    exit_report r;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, which keeps the polling
    // going; the call that reaps the child also fills in status.
    if (!comes_to_hold([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
        kill(pid, SIGKILL);
        // The killed child is still reaped, but r.status keeps its -1, so a hang differs from any
        // real exit.
        waitpid(pid, &status, 0);
    } else {
        // Death by a signal is reported as 128 plus its number, in the manner of the shells: an
        // abort, signal 6 on Linux, gives 134.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.output = read_file(dir + "/output");
    return r;
}

exit_report run_binary(const std::string &dir, const std::vector<std::string> &words) {
    return wait_for_binary(dir, start_binary(dir, words));
}

class Binary : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char pattern[] = "/tmp/vantorel-binary-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        write_file(dir + "/in.db", read_file(VANTOREL_SOURCE_ROOT "/tests/server/fixtures/world.db"));
    }
    void TearDown() override {
        std::string command = "rm -rf " + dir;
        EXPECT_EQ(system(command.c_str()), 0);
    }
};

constexpr char USAGE_START[] = "Usage: " VANTOREL_BINARY
                               " [-e] [-f script-file] [-c script-line] [-l log-file] [-m] [-w waif-type] "
                               "input-db-file output-db-file [+O|-O] [-4 ipv4_address] [-6 ipv6_address] "
                               "[[-p] port]\nOptions:\n";

TEST_F(Binary, UsageErrorsPrintTheUsageAfterTheBannerAndExitOne) {
    // The last four rows pass the option parser's part and fail later: one database name instead
    // of two, an input file that does not exist, -p without its port, and a port above 65535.
    const std::vector<std::string> cases[] = {
        {"-x", "in.db", "out.db"},
        {"-l"},
        {"-e", "-f", "x", "in.db", "out.db"},
        {"-w", "1x", "in.db", "out.db"},
        {"in.db"},
        {"missing.db", "out.db"},
        {"in.db", "out.db", "-p"},
        {"in.db", "out.db", "70000"},
    };
    for (const auto &words : cases) {
        exit_report r = run_binary(dir, words);
        std::string shown;
        for (const std::string &w : words) shown += w + " ";
        EXPECT_EQ(r.status, 1) << shown;
        size_t usage = r.output.find(USAGE_START);
        EXPECT_NE(usage, std::string::npos) << shown << "\n" << r.output;
        EXPECT_NE(r.output.find("version "), std::string::npos) << "the banner comes first: " << shown;
        EXPECT_LT(r.output.find("version "), usage) << shown;
        EXPECT_NE(r.output.find("Examples: \n\t" VANTOREL_BINARY " "), std::string::npos)
            << "the examples name the program: " << shown;
    }
    EXPECT_NE(run_binary(dir, {"missing.db", "out.db"}).output.find("Cannot open input database file: missing.db"),
              std::string::npos);
}

TEST_F(Binary, VersionIsAllThatIsWritten) {
    exit_report r = run_binary(dir, {"-v", "in.db", "out.db"});
    EXPECT_EQ(r.status, 1);
    // Compares the whole output, so a banner or usage text beside the version line would fail the
    // test.
    EXPECT_EQ(r.output, std::string("Vantorel version ") + server_version_string() + "\n");
}

TEST_F(Binary, ALogFileThatCannotBeOpenedEndsTheStart) {
    exit_report r = run_binary(dir, {"-l", "no/such/dir/log", "in.db", "out.db"});
    EXPECT_EQ(r.status, 1);
    // Equality, not a search: the error is the only output, and no banner precedes it.
    EXPECT_EQ(r.output, "Error opening specified log file: No such file or directory\n");
}

// Holds a port bound on both families, so that the server can make no listener on it.
struct taken_port {
    // -1 marks a socket that was not made, which the destructor must not close.
    int fds[2] = {-1, -1};
    int port = 0;
    taken_port() {
        fds[0] = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        socklen_t length = sizeof v4;
        // Port 0 in the zeroed address lets the kernel choose a free port. getsockname then puts
        // the chosen one into v4, in network byte order.
        EXPECT_EQ(bind(fds[0], reinterpret_cast<sockaddr *>(&v4), sizeof v4), 0);
        getsockname(fds[0], reinterpret_cast<sockaddr *>(&v4), &length);
        port = ntohs(v4.sin_port);
        fds[1] = socket(AF_INET6, SOCK_STREAM, 0);
        // Without this the IPv6 socket would claim the port for IPv4 as well, and its bind would
        // collide with the first socket.
        int only = 1;
        setsockopt(fds[1], IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        bind(fds[1], reinterpret_cast<sockaddr *>(&v6), sizeof v6); // absent without IPv6
    }
    ~taken_port() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    std::string text() const { return std::to_string(port); }
};

TEST_F(Binary, WithoutAnyListenerTheStartEndsAfterTheStartLines) {
    taken_port taken;
    exit_report r = run_binary(dir, {"-w", "10", "-l", "server.log", "in.db", "out.db", taken.text()});
    std::string log = read_file(dir + "/server.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "") << "with a log file the standard streams stay quiet";
    for (const char *line : {"STARTING: Version ", "(Using BSD/TCP protocol)", "(Process id ",
                             "(Using type '10' for waifs; will convert to '13' at next checkpoint)",
                             "Error creating IPv4 listener.", "Error creating IPv6 listener.",
                             "Can't create initial connection point!"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(read_file(dir + "/out.db"), "") << "no database file is written";
    // The same start without -w, to show that the waif line in the log depends on the option.
    run_binary(dir, {"-l", "plain.log", "in.db", "out.db", taken.text()});
    EXPECT_EQ(read_file(dir + "/plain.log").find("for waifs"), std::string::npos);
}

std::string link_of(int fd) {
    char target[256];
    // readlink adds no terminator, so the string is built from the returned length. /proc/self is
    // the calling process, so this must run inside the child whose streams are in question.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n < 0 ? "closed" : std::string(target, static_cast<size_t>(n));
}

// In a child process of the test, whose standard output is a pipe and whose standard error is
// /dev/null: server_main with the options up to the listeners, which the port refuses. Then
// "status|standard output|standard error|next descriptor opened".
std::string streams_after_start(const std::string &dir, std::vector<std::string> words) {
    // The child's standard output is a pipe that nobody reads, so its findings go back through a
    // file.
    std::string report = dir + "/streams";
    words.insert(words.begin(), "vantorel");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        int pipe_fds[2];
        if (chdir(dir.c_str()) != 0 || pipe(pipe_fds) != 0) _exit(2);
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        background_pool = nullptr; // the workers of the test's pool did not come into this child
        int status = server_main(static_cast<int>(words.size()), argv.data());
        // open returns the lowest free descriptor. Had the server closed standard output, this
        // call would get 1, and link_of, which runs afterwards, would show a harmless-looking
        // /dev/null there. The fourth field reveals it: 1 instead of 3, which stands for any
        // descriptor above standard error.
        int next = open("/dev/null", O_RDONLY);
        write_file(report, std::to_string(status) + "|" + link_of(STDOUT_FILENO) + "|" + link_of(STDERR_FILENO) +
                               "|" + std::to_string(next > STDERR_FILENO ? 3 : next));
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return read_file(report);
}

TEST_F(Binary, TheStandardStreamsArePointedAtDevNullNotClosed) {
    taken_port taken;
    struct row {
        std::vector<std::string> options;
        const char *expected; // the pipe shows as "pipe"
    } rows[] = {
        {{"-l", "server.log"}, "1|/dev/null|/dev/null|3"},
        {{}, "1|/dev/null|/dev/null|3"}, // standard error was /dev/null already, and stays open
        {{"-e", "-l", "server.log"}, "1|pipe|/dev/null|3"},
    };
    for (const row &r : rows) {
        std::vector<std::string> words = r.options;
        words.insert(words.end(), {"in.db", "out.db", taken.text()});
        std::string seen = streams_after_start(dir, words);
        size_t pipe_at = seen.find("pipe:[");
        // The number in the link differs from run to run, so the whole link becomes "pipe". In
        // "1|pipe:[4711]|" it starts at 2 and its bracket closes at 12, so 12 + 1 - 2 = 11
        // characters are replaced.
        if (pipe_at != std::string::npos) seen.replace(pipe_at, seen.find(']', pipe_at) + 1 - pipe_at, "pipe");
        EXPECT_EQ(seen, r.expected) << words[0];
    }
}

// A port that was free a moment ago.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t length = sizeof a;
    // The zero port again leaves the choice to the kernel. The socket neither listens nor
    // connects, so closing it leaves no lingering state that would keep the server from binding
    // the port.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// A connected socket to the loopback address of the family on port, or -1.
int connect_loopback(int family, int port) {
    int fd = socket(family, SOCK_STREAM, 0);
    // Large enough for the address of either family; length then tells connect how much of it
    // counts. On success the caller owns the socket and has to close it.
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// What the peer sends until it closes, waiting at most ten seconds.
std::string read_until_closed(int fd) {
    std::string text;
    char buffer[512];
    // The limit applies to each read. A read that times out returns -1 and ends the loop just as
    // the peer's close does, and the text received so far is returned.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST_F(Binary, AShutdownSignalEndsTheServingServerWithItsFinalDump) {
    for (int sig : {SIGTERM, SIGINT}) {
        int port = free_port();
        std::string log = dir + "/server.log";
        // The second signal reuses the directory. The first round's log would satisfy the wait for
        // "now listening" before the new server is ready, and its out.db would pass for the new
        // dump.
        unlink(log.c_str());
        unlink((dir + "/out.db").c_str());
        pid_t pid = start_binary(dir, {"-l", "server.log", "in.db", "out.db", "-4", "127.0.0.1", std::to_string(port)});
        ASSERT_TRUE(comes_to_hold([&] { return read_file(log).find("LISTEN: #0 now listening") != std::string::npos; }))
            << read_file(log);
        int client = connect_loopback(AF_INET, port);
        EXPECT_GE(client, 0);
        EXPECT_EQ(connect_loopback(AF_INET6, port), -1) << "-4 alone keeps the server off IPv6";
        std::string fd1 = "/proc/" + std::to_string(pid) + "/fd/";
        // Zeroed and read one byte short, because readlink does not terminate what it writes and
        // the comparison needs a C string.
        char target[64] = {};
        EXPECT_GT(readlink((fd1 + "1").c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null");
        // The signal must find the connection taken, not still waiting in the backlog.
        EXPECT_TRUE(comes_to_hold([&] { return read_file(log).find("ACCEPT: ") != std::string::npos; }))
            << read_file(log);
        kill(pid, sig);
        std::string received = client >= 0 ? read_until_closed(client) : "";
        if (client >= 0) close(client);
        exit_report r = wait_for_binary(dir, pid);
        // 0 shows an orderly shutdown; a server simply killed by SIGTERM would be reported as 128
        // + 15 = 143.
        EXPECT_EQ(r.status, 0) << sig << "\n" << read_file(log);
        EXPECT_NE(received.find("*** Shutting down: shutdown signal received ***"), std::string::npos) << received;
        EXPECT_NE(read_file(log).find("SHUTDOWN: shutdown signal received"), std::string::npos);
        // rfind with position 0 can match only at the very start, so this asks whether the file
        // begins with the header line.
        EXPECT_EQ(read_file(dir + "/out.db").rfind("** Ostrevan Database, Format Version 17 **\n", 0), 0u);
    }
}

// The console's three endings: "quit" writes the world as the console left it and exits 0;
// "abort" and the end of its input exit 1 and write nothing.
TEST_F(Binary, TheConsoleQuitsWithTheFinalDumpAndAbortsWithout) {
    const std::string change = ";#0.name = \"Changed\"\n";
    struct row {
        std::string input;
        int status;
        const char *bye; // "" for none
        bool written;
    } rows[] = {
        {change + "quit\n", 0, "Bye.  (saving database)", true},
        {change + "abort\n", 1, "Bye.  (NOT saving database)", false},
        {change, 1, "", false},
    };
    for (const row &r : rows) {
        std::string out = dir + "/out.db";
        // Removed before each row, since the dump left by the "quit" row would otherwise make the
        // later rows look as if they had written one.
        unlink(out.c_str());
        unlink((dir + "/server.log").c_str());
        exit_report e = wait_for_binary(
            dir, start_binary(dir, {"-e", "-l", "server.log", "in.db", "out.db", std::to_string(free_port())}, &r.input));
        std::string log = read_file(dir + "/server.log");
        EXPECT_EQ(e.status, r.status) << r.input << e.output << log;
        // The reply is looked for in the standard output although a log file is given: with -e the
        // console keeps that stream.
        EXPECT_NE(e.output.find("=> \"Changed\""), std::string::npos) << r.input << e.output;
        if (*r.bye) {
            EXPECT_NE(e.output.find(r.bye), std::string::npos) << r.input << e.output;
        }
        EXPECT_EQ(log.find("now listening"), std::string::npos) << r.input << log;
        EXPECT_EQ(access(out.c_str(), F_OK) == 0, r.written) << r.input << log;
        if (!r.written) continue;
        std::string saved = read_file(out);
        EXPECT_EQ(saved.rfind("** Ostrevan Database, Format Version 17 **\n", 0), 0u) << saved;
        // The name follows the line "#0" in the dump, so finding the new one there proves that the
        // console's change was saved, not the world as loaded.
        EXPECT_NE(saved.find("\n#0\nChanged\n"), std::string::npos) << saved;
        EXPECT_NE(log.find("DUMPING"), std::string::npos) << log;
    }
}

TEST_F(Binary, ADatabaseThatCannotBeLoadedEndsTheStart) {
    // The header is the one the tests expect of a good dump, so the load has to fail on what
    // follows it.
    write_file(dir + "/in.db", "** Ostrevan Database, Format Version 17 **\nnonsense\n");
    exit_report r = run_binary(dir, {"-l", "server.log", "in.db", "out.db", std::to_string(free_port())});
    EXPECT_EQ(r.status, 1);
    std::string log = read_file(dir + "/server.log");
    EXPECT_NE(log.find("DB_LOAD: Cannot load database!"), std::string::npos) << log;
    EXPECT_EQ(log.find("now listening"), std::string::npos) << log;
    EXPECT_EQ(read_file(dir + "/out.db"), "");
}

TEST_F(Binary, StartUpScriptsRunBeforeListeningAndAnUnreadableFilePanics) {
    int port = free_port();
    pid_t pid = start_binary(dir, {"-c", "a line", "-l", "server.log", "in.db", "out.db", std::to_string(port)});
    std::string log;
    // The lambda keeps the text it read last in log, which serves both the failure message and the
    // order check below.
    ASSERT_TRUE(comes_to_hold([&] { return (log = read_file(dir + "/server.log")).find("now listening") != std::string::npos; }))
        << log;
    // Also fails when the script line is absent, because npos is greater than any position.
    EXPECT_LT(log.find("SCRIPT: => 0"), log.find("now listening")) << "the world has no do_start_script: " << log;
    kill(pid, SIGTERM);
    // The first server has to be gone before the next start, which uses the same port and output
    // name.
    EXPECT_EQ(wait_for_binary(dir, pid).status, 0);

    exit_report r = run_binary(dir, {"-f", "missing.vesk", "-l", "panic.log", "in.db", "out.db", std::to_string(port)});
    EXPECT_EQ(r.status, 128 + SIGABRT);
    log = read_file(dir + "/panic.log");
    EXPECT_NE(log.find("PANIC: No such file or directory"), std::string::npos) << log;
    EXPECT_EQ(log.find("now listening"), std::string::npos) << log;
    // The panic leaves its dump under the output name with ".PANIC" added. That it begins with the
    // database header shows that a world was written there.
    EXPECT_EQ(read_file(dir + "/out.db.PANIC").rfind("** Ostrevan Database, Format Version 17 **\n", 0), 0u);
}

} // namespace
