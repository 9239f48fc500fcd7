// Log lines to standard error, a file and a terminal; server_log(); the command history.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "builtin_calls.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/log_capture.h"

namespace {

// The log is pointed at the slave side of a raw pseudo-terminal; the test reads the master.
struct Log_To_Terminal {
    // Both descriptors stay at -1 until openpty() succeeds, so the destructor closes just what was
    // opened.
    int master = -1, slave = -1;
    FILE *file = nullptr;
    Log_To_Terminal() {
        // On failure the log keeps its previous destination and `file` stays null; the tests
        // assert on `file` before they write anything.
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw); // no newline translation: the bytes arrive as written
        tcsetattr(slave, TCSANOW, &raw);
        // The stream gets a duplicate of the slave descriptor, because fclose(file) closes the
        // descriptor under the stream and the destructor closes `slave` separately.
        file = fdopen(dup(slave), "w");
        set_log_file(file);
    }
    ~Log_To_Terminal() {
        // The log must let go of the stream before fclose(), or a later log line would write
        // through a closed FILE.
        set_log_file(nullptr);
        if (file) fclose(file);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Reads until `count` lines have arrived (each ends in the reset sequence) or nothing
    // comes for two seconds; returns the lines, each with its reset sequence removed.
    std::vector<std::string> read_lines(size_t count) {
        std::vector<std::string> lines;
        char buffer[1024];
        pollfd p{master, POLLIN, 0};
        while (lines.size() < count && poll(&p, 1, 2000) == 1) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, n);
            // One read may carry several lines or stop in the middle of one. Each complete line is
            // cut off the front of `pending`, and the unfinished rest waits there for the next
            // read or the next call.
            for (size_t end; (end = pending.find(reset)) != std::string::npos; pending.erase(0, end + reset.size()))
                lines.push_back(pending.substr(0, end));
        }
        return lines;
    }
    // Bytes received after the last reset sequence. A test that expects no stray output checks
    // that this is empty.
    std::string pending;
    const std::string reset = "\033[0m";
};

// ctime_r() yields text such as "Thu Jan  1 00:00:00 1970" and a newline. Skipping the four
// characters of the weekday and taking 15 leaves "Jan  1 00:00:00", with neither weekday nor year.
std::string ctime_stamp(time_t t) {
    char text[32];
    ctime_r(&t, text);
    return std::string(text + 4, 15);
}

// Checks that `line` starts with a time stamp of a second in [from, to] and ": "; returns
// what follows.
std::string after_stamp(const std::string &line, time_t from, time_t to) {
    bool stamped = false;
    // The clock may tick between the caller's `from` and the moment the line is written, so each
    // second up to `to` is tried.
    for (time_t t = from; t <= to && !stamped; ++t) stamped = line.compare(0, 15, ctime_stamp(t)) == 0;
    EXPECT_TRUE(stamped) << "no time stamp of " << ctime_stamp(from) << " in: " << line;
    EXPECT_EQ(line.substr(15, 2), ": ") << line;
    // The stamp takes 15 characters and ": " two more, so the logged text begins at index 17;
    // other tests here skip the same 17.
    return line.size() < 17 ? std::string() : line.substr(17);
}

// Each line keeps its newline, and a last piece without one is kept too: "a\nb" gives "a\n" and
// "b". A missing final newline therefore shows up in the comparisons.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl + 1 - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Elements of a list are numbered from 1. The items are stored without an added reference, so the
// list takes over the caller's.
Var arguments(std::initializer_list<Var> items) {
    Var l = new_list(static_cast<int>(items.size()));
    int i = 1;
    for (Var v : items) l.v.list[i++] = v;
    return l;
}

TEST(Log, WithoutDestinationLinesGoToStandardErrorUnstamped) {
    set_log_file(nullptr);
    FILE *capture = tmpfile();
    // Anything still buffered has to reach the real standard error before descriptor 2 is switched
    // to the capture file; the flush after the log calls does the same for the capture.
    fflush(stderr);
    int saved = dup(2);
    dup2(fileno(capture), 2);
    oklog("x\n");
    errlog("bad %d\n", 7);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(written_text(capture), "x\n*** bad 7\n");
    fclose(capture);
}

TEST(Log, StandardErrorAsDestinationIsStamped) {
    FILE *capture = tmpfile();
    fflush(stderr);
    int saved = dup(2);
    dup2(fileno(capture), 2);
    // Naming stderr explicitly differs from passing null: the lines go to the same place but now
    // carry a stamp.
    set_log_file(stderr);
    time_t from = time(nullptr);
    oklog("x\n");
    time_t to = time(nullptr);
    set_log_file(nullptr);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(after_stamp(written_text(capture), from, to), "x\n");
    fclose(capture);
}

// What a line of each level looks like: `prefix` is expected in a file, `colour` on a terminal.
struct level_case {
    int level;
    const char *prefix;
    const char *colour;
};

// Entry i must describe level i, because the tests use a level as an index both into this table
// and into the lines they logged from it.
constexpr level_case level_cases[] = {
    {0, "", ""},
    {1, "", "\033[1m"},
    {2, "", "\033[36;1m"},
    {3, "", "\033[35;1m"},
    {4, "", "\033[34;1m"},
    {5, "!!! ", "\033[32;1m"},
    {6, "### ", "\033[33;1m"},
    {7, "*** ", "\033[31;1m"},
};

TEST(Log, FileLinesCarryStampAndLevelPrefix) {
    Log_To_File log;
    time_t from = time(nullptr);
    for (const level_case &c : level_cases) applog(c.level, "level %d\n", c.level);
    oklog("ok\n");
    errlog("error\n");
    time_t to = time(nullptr);
    std::vector<std::string> lines = split_lines(log.text());
    ASSERT_EQ(lines.size(), std::size(level_cases) + 2);
    for (const level_case &c : level_cases)
        EXPECT_EQ(after_stamp(lines[c.level], from, to), c.prefix + ("level " + std::to_string(c.level) + "\n"));
    EXPECT_EQ(after_stamp(lines[8], from, to), "ok\n");
    EXPECT_EQ(after_stamp(lines[9], from, to), "*** error\n");
}

TEST(Log, TerminalLinesAreColouredAndReset) {
    Log_To_Terminal log;
    ASSERT_NE(log.file, nullptr) << "no pseudo-terminal";
    time_t from = time(nullptr);
    for (const level_case &c : level_cases) applog(c.level, "level %d\n", c.level);
    errlog("error\n");
    time_t to = time(nullptr);
    std::vector<std::string> lines = log.read_lines(std::size(level_cases) + 1);
    ASSERT_EQ(lines.size(), std::size(level_cases) + 1);
    // On a terminal the colour takes the place of the prefix: level 5 arrives as "\033[32;1mlevel
    // 5\n", without "!!! ". The newline comes before the reset sequence, so it is still part of
    // the line.
    for (const level_case &c : level_cases)
        EXPECT_EQ(after_stamp(lines[c.level], from, to), c.colour + ("level " + std::to_string(c.level) + "\n"));
    EXPECT_EQ(after_stamp(lines[8], from, to), "\033[31;1merror\n");
    EXPECT_TRUE(log.pending.empty()) << log.pending;
}

TEST(Log, LinesFromThreadsNeverInterleave) {
    Log_To_File log;
    constexpr int threads = 4, lines_each = 200;
    const std::string filler(300, 'w');
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([w, &filler] {
            for (int i = 0; i < lines_each; ++i) applog(6, "worker %d line %d %s\n", w, i, filler.c_str());
        });
    for (std::thread &t : workers) t.join();
    std::vector<std::string> lines = split_lines(log.text());
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * lines_each));
    // next[w] is the line number due from worker w. Workers may alternate in any order, but the
    // lines of one worker must arrive in the order it wrote them.
    std::vector<int> next(threads, 0);
    for (const std::string &line : lines) {
        int w = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str() + 17, "### worker %d line %d", &w, &i), 2) << line;
        ASSERT_TRUE(w >= 0 && w < threads) << line;
        EXPECT_EQ(i, next[w]++) << line;
        // The head was checked by sscanf() above; this checks that the last 301 characters are
        // still the filler and its newline, so text of another worker inside the tail would show.
        EXPECT_EQ(line.substr(line.size() - filler.size() - 1), filler + "\n") << line;
    }
}

// A log device that records when a line reaches it and then takes its time, so that the
// line is known to be half written while the test forks.
struct Slow_Device {
    // Set by the worker inside slow_write() and polled by the test's thread, hence atomic.
    std::atomic<bool> entered{false};
    // Taken in the parent before the fork. In the child getpid() differs, so a write there returns
    // at once instead of sleeping.
    pid_t owner = getpid();
};

ssize_t slow_write(void *cookie, const char *, size_t n) {
    auto *device = static_cast<Slow_Device *>(cookie);
    if (getpid() == device->owner) {
        // The flag goes up before the 300 ms pause, which leaves the test that long to fork while
        // the write is still in progress.
        device->entered = true;
        timespec pause{0, 300000000};
        nanosleep(&pause, nullptr);
    }
    return static_cast<ssize_t>(n);
}

// A checkpoint child forked while a worker is in the middle of a line must still be able to log.
TEST(Log, ChildForkedWhileAWorkerWritesCanLog) {
    Slow_Device device;
    cookie_io_functions_t io{};
    io.write = slow_write;
    FILE *slow = fopencookie(&device, "w", io);
    ASSERT_NE(slow, nullptr);
    set_log_file(slow);
    std::thread worker([] { applog(6, "worker line\n"); });
    timespec nap{0, 1000000};
    // Waits in steps of 1 ms, 5000 at most, so a worker that does not reach the device fails the
    // test rather than hanging it.
    for (int i = 0; i < 5000 && !device.entered; ++i) nanosleep(&nap, nullptr);
    ASSERT_TRUE(device.entered);
    pid_t child = fork();
    // Only the forking thread exists in the child. If the worker's hold on the lock were simply
    // copied, nobody there could release it and this call would block. _exit() leaves without
    // running the parent's exit handlers or flushing its copied streams.
    if (child == 0) {
        set_log_file(nullptr); // takes the log's lock
        _exit(0);
    }
    worker.join();
    int status = 0;
    pid_t done = 0;
    // WNOHANG keeps the parent from blocking on a stuck child: `done` stays 0 while the child runs
    // and becomes its pid once it has exited. A child still running after the last try is killed
    // and reaped below.
    for (int i = 0; i < 5000 && child > 0 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i)
        nanosleep(&nap, nullptr);
    if (child > 0 && done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    set_log_file(nullptr);
    fclose(slow);
    // Checked after the cleanup, because a failing ASSERT returns at once and would leave the log
    // pointing at a stream whose device is on this stack frame.
    ASSERT_GT(child, 0);
    EXPECT_EQ(done, child) << "the child hung on the log's lock";
}

TEST(Log, PerrorAppendsTheErrnoText) {
    Log_To_File log;
    errno = ENOENT;
    log_perror("open db");
    EXPECT_EQ(log.text().substr(17), "*** open db: No such file or directory\n");
}

TEST(Log, FileNameIsRemembered) {
    set_log_file_name(nullptr);
    EXPECT_EQ(get_log_file_name(), nullptr);
    std::string name = "server.log";
    set_log_file_name(name.c_str());
    // Overwriting the caller's string shows that the log keeps a copy of the name and not the
    // pointer.
    name = "changed";
    EXPECT_STREQ(get_log_file_name(), "server.log");
    set_log_file_name(nullptr);
    EXPECT_EQ(get_log_file_name(), nullptr);
}

TEST(CommandHistory, LinesAreStampedAndResetEmptiesThem) {
    Log_To_File log;
    reset_command_history();
    time_t from = time(nullptr);
    add_command_to_history(12, "look");
    add_command_to_history(-3, "say hi there");
    log_command_history();
    time_t to = time(nullptr);
    std::vector<std::string> lines = split_lines(log.text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(after_stamp(lines[0], from, to), "*** COMMAND HISTORY:\n");
    EXPECT_EQ(after_stamp(lines[1], from, to), "#12: look\n");
    EXPECT_EQ(after_stamp(lines[2], from, to), "#-3: say hi there\n");

    reset_command_history();
    log_command_history();
    lines = split_lines(log.text());
    // The file still holds the three earlier lines, so a fourth that is just the heading proves
    // that the history was empty.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(after_stamp(lines[3], from, time(nullptr)), "*** COMMAND HISTORY:\n");
}

using ServerLogBuiltin = builtin_calls::Builtins;

TEST_F(ServerLogBuiltin, NonWizardGetsPermissionDeniedAndNothingIsWritten) {
    Log_To_File log;
    EXPECT_EQ(builtin_calls::call(R"(server_log("hi"))", 2), "raises E_PERM");
    EXPECT_EQ(log.text(), "");
}

struct server_log_case {
    const char *id;
    std::vector<Var> level; // empty: no second argument
    int expected_level;
};

// An INT from the table's levels is used as it is. Any other value counts by its truth, true
// giving 7 and false 0: 9 is out of range but true, so 7; 3.0 is no INT but true, so 7; 0.0, ""
// and {} are false, so 0.
TEST(ServerLog, LevelComesFromTheSecondArgument) {
    const server_log_case cases[] = {
        {"none", {}, 0},
        {"int 0", {int_var(0)}, 0},
        {"int 3", {int_var(3)}, 3},
        {"int 5", {int_var(5)}, 5},
        {"int 7", {int_var(7)}, 7},
        {"int 9 is true", {int_var(9)}, 7},
        {"int -1 is true", {int_var(-1)}, 7},
        {"str yes", {str_dup_var("yes")}, 7},
        {"str empty", {str_dup_var("")}, 0},
        {"float 3.0 is not an INT", {float_var(3.0)}, 7},
        {"float 0.0", {float_var(0.0)}, 0},
        {"list", {arguments({int_var(1)})}, 7},
        {"empty list", {new_list(0)}, 0},
    };
    Log_To_Terminal log;
    ASSERT_NE(log.file, nullptr) << "no pseudo-terminal";
    for (const server_log_case &c : cases) {
        // The case's level value goes into the list without a new reference and is released with
        // it by free_var(), so a case can be used just once.
        Var args = c.level.empty() ? arguments({str_dup_var("hi")}) : arguments({str_dup_var("hi"), c.level[0]});
        log_server_message(args);
        free_var(args);
        std::vector<std::string> lines = log.read_lines(1);
        ASSERT_EQ(lines.size(), 1u) << c.id;
        std::string expected = std::string(level_cases[c.expected_level].colour) + "> hi\n";
        EXPECT_EQ(lines[0].substr(std::min<size_t>(17, lines[0].size())), expected) << c.id;
    }
}

TEST(ServerLog, FileLineCarriesLevelPrefix) {
    Log_To_File log;
    Var args = arguments({str_dup_var("hi"), int_var(5)});
    time_t from = time(nullptr);
    log_server_message(args);
    free_var(args);
    EXPECT_EQ(after_stamp(log.text(), from, time(nullptr)), "!!! > hi\n");
}

} // namespace
