// The emergency console, run in a child process of the test on the world fixture: transcripts
// with standard input and output on pipes (with and without a plain terminal's prompts) and
// on a pseudo-terminal driven from the test, with the child's exit status and the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "interpreter/functions.h"
#include "interpreter/world.h"
#include "language/disassemble.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "server/linenoise.h"
#include "server/server.h"
#include "server/tasks.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
constexpr auto TIME_LIMIT = 5s;

// How the child ended: the console's own exits are 1 (abort, end of input).
constexpr int CONTINUED = 10;
constexpr int QUIT = 11;
constexpr int STILL_IN_EMERGENCY_MODE = 12;

struct session {
    std::string transcript;
    int status = -1; // the child's exit status; -1 when it did not exit in time
};

using preparation = std::function<void()>;

// The child: runs the console after `prepare`, then tells how it ended. What it prints after
// the console must reach nobody, since the console closed standard output.
// The console's own exit ends the child at once with its status: the test process's state,
// alive in the child, is not the child's to release, nor for the sanitizer to report.
[[noreturn]] void run_console_in_child(const preparation &prepare) {
    on_exit([](int status, void *) {
        fflush(nullptr);
        _exit(status);
    }, nullptr);
    if (prepare) prepare();
    console_outcome outcome = emergency_mode();
    printf("printed after the console\n");
    fflush(nullptr);
    if (in_emergency_mode) _exit(STILL_IN_EMERGENCY_MODE);
    _exit(outcome == CONSOLE_CONTINUE ? CONTINUED : QUIT);
}

// Waits (bounded) for the child; kills it when it does not end in time.
int wait_for_child(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        poll(nullptr, 0, 1);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads fd until its end (or the time limit) into *out.
void read_until_end(int fd, std::string *out) {
    auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        out->append(buf, static_cast<size_t>(n));
    }
}

// The console with `input` waiting on a pipe whose writing end is then closed, its output on
// another pipe. TERM is set to `term` (unset for null) in the child.
session run_piped(const std::string &input, const char *term = nullptr,
                  const preparation &prepare = {}) {
    session s;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "no pipes";
        return s;
    }
    fflush(nullptr); // nothing buffered here may be written again by the child
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        if (term)
            setenv("TERM", term, 1);
        else
            unsetenv("TERM");
        run_console_in_child(prepare);
    }
    close(in[0]);
    close(out[1]);
    // The whole input fits in the pipe, so writing it cannot wait for the child.
    EXPECT_LT(input.size(), 60000u);
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    read_until_end(out[0], &s.transcript);
    close(out[0]);
    s.status = wait_for_child(pid);
    return s;
}

std::string starting_as(Objid wizard) {
    return "\nOstrevan Emergency Holographic Wizard Mode\n"
           "-------------------------------------------\n"
           "\"Please state the nature of the wizardly emergency...\"\n"
           "(Type `help' for assistance.)\n\n"
           "** Now running emergency commands as #" +
           std::to_string(wizard) + " ...\n\n";
}

const std::string CONTINUING = "Bye.  (continuing)\n\n";
const std::string SAVING = "Bye.  (saving database)\n\n";
const std::string NOT_SAVING = "Bye.  (NOT saving database)\n\n";
const std::string TYPE_CODE = "Type one or more lines of code, ending with `.' alone on a line.\n";
const std::string MALFORMED = "** Unknown or malformed command.\n";
const std::string DROPPED = "** Line longer than 4095 bytes dropped.\n";
const std::string HELP =
    ";EXPR                 Evaluate Vesk expression, print result.\n"
    ";;CODE                Execute whole Vesk verb, print result.\n"
    "    (For above, omitting EXPR or CODE lets you enter several lines\n"
    "     of input at once; type a period alone on a line to finish.)\n"
    "program OBJ:VERB      Set the Vesk code of an existing verb.\n"
    "list OBJ:VERB         List the Vesk code of an existing verb.\n"
    "disassemble OBJ:VERB  List the internal form of an existing verb.\n"
    "debug                 Toggle evaluation with(out) `d' bit.\n"
    "wizard #XX            Execute future commands as wizard #XX.\n"
    "continue              End emergency mode, continue start-up.\n"
    "quit                  Exit server normally, saving database.\n"
    "abort                 Exit server *without* saving database.\n"
    "help, ?               Print this text.\n\n"
    "NOTE: *NO* forked or suspended tasks will run until you exit this mode.\n\n";

const char ENTERING_LOG[] = "EMERGENCY_MODE: Entering mode...";
const char INPUT_ENDED_LOG[] = "EMERGENCY_MODE: Input ended; leaving without saving...";
const char ENTRY_DROPPED_LOG[] =
    "EMERGENCY_MODE: Input ended (the unfinished entry is dropped); leaving without saving...";

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        world::build();
        // Uncaught errors other than E_INVARG are handled here: their tracebacks stay out of
        // the transcript.
        ASSERT_EQ(world::add_verb(world::SYSTEM, "handle_uncaught_error rxd #1",
                                  "return args[1] != E_INVARG;"),
                  "");
        ASSERT_EQ(world::add_verb(world::ROOT, "double rxd #1", "return args[1] * 2;"), "");
        ASSERT_EQ(world::add_verb(world::ROOT, "perms rxd #1", "return caller_perms();"), "");
        log = std::make_unique<Log_To_File>();
    }
    void TearDown() override {
        log.reset();
        clear_task_queues();
        world::tear_down();
        unregister_bi_functions();
    }
    std::string log_text() const { return log->text(); }
    // The old capture goes first: each restores the destination it found.
    void fresh_log() {
        log.reset();
        log = std::make_unique<Log_To_File>();
    }
    std::unique_ptr<Log_To_File> log;
};

// Input after the banner and the choice of the first wizard, the output that follows it, and
// how the child ends.
struct transcript_case {
    const char *id;
    std::string input;
    std::string output;
    int status;
};

const transcript_case CODE_CASES[] = {
    {"an expression and a verb body", ";1 + 1\n;;return 3;\ncontinue\n", "=> 2\n=> 3\n" + CONTINUING,
     CONTINUED},
    {"spaces after the semicolons", ";   \"a\"\n;;  return {1};\ncontinue\n",
     "=> \"a\"\n=> {1}\n" + CONTINUING, CONTINUED},
    {"a body that returns nothing", ";;x = 1;\ncontinue\n", "=> 0\n" + CONTINUING, CONTINUED},
    {"the task's variables", ";;return {this, player, #5:perms(), verb, args, argstr};\ncontinue\n",
     "=> {#-1, #1, #1, \"emergency_mode\", {}, \"\"}\n" + CONTINUING, CONTINUED},
    {"verbs of the world are called", ";#5:double(21)\ncontinue\n", "=> 42\n" + CONTINUING,
     CONTINUED},
    {"an expression on several lines", ";\n1 +\n2\n.\ncontinue\n", TYPE_CODE + "=> 3\n" + CONTINUING,
     CONTINUED},
    {"a body on several lines, with empty ones", ";;\nx = 4;\n\nreturn x * 2;\n.\ncontinue\n",
     TYPE_CODE + "=> 8\n" + CONTINUING, CONTINUED},
    {"a line with a period and more is code", ";;\nreturn \".\";\n. \n.\ncontinue\n",
     TYPE_CODE + "** 1 errors during parsing:\n  Line 2:  syntax error\n" + CONTINUING, CONTINUED},
    {"syntax errors are listed and nothing runs", ";1 +\n;;return 1 +\ncontinue\n",
     "** 1 errors during parsing:\n  Line 3:  syntax error\n"
     "** 1 errors during parsing:\n  Line 2:  syntax error\n" +
         CONTINUING,
     CONTINUED},
    {"an aborted task", ";;raise(E_PERM);\ncontinue\n", "=> *Aborted*\n" + CONTINUING, CONTINUED},
    {"a suspended task", ";;suspend(5);\ncontinue\n", "=> *Suspended*\n" + CONTINUING, CONTINUED},
    {"a traceback told to the player is printed", ";;raise(E_INVARG);\ncontinue\n",
     "#1 <- #-1:emergency_mode (this == #-1), line 1:  Invalid argument\n"
     "#1 <- (End of traceback)\n=> *Aborted*\n" +
         CONTINUING,
     CONTINUED},
    {"without the debug flag errors are values", ";1 / 0\ndebug\n;1 / 0\ndebug\n;1 / 0\ncontinue\n",
     "=> *Aborted*\n=> E_DIV\n=> *Aborted*\n" + CONTINUING, CONTINUED},
};

TEST_F(Console, EvaluatesCode) {
    for (const transcript_case &c : CODE_CASES) {
        session s = run_piped(c.input);
        EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + c.output) << c.id;
        EXPECT_EQ(s.status, c.status) << c.id;
    }
}

const transcript_case COMMAND_CASES[] = {
    {"help, with any words and in any case", "help\n? me\nHELP now please\ncontinue\n",
     HELP + HELP + HELP + CONTINUING, CONTINUED},
    {"commands with the wrong number of words",
     "quit now\ncontinue please\nabort x\ndebug on\nlist\nprogram #5:a b\nwizard\nfrobnicate\n"
     "continue\n",
     MALFORMED + MALFORMED + MALFORMED + MALFORMED + MALFORMED + MALFORMED + MALFORMED +
         MALFORMED + CONTINUING,
     CONTINUED},
    {"wizard arguments that are not # and a number",
     "wizard 5\nwizard #\nwizard #5x\nwizard #+5\nwizard #99999999999999999999\ncontinue\n",
     MALFORMED + MALFORMED + MALFORMED + MALFORMED + MALFORMED + CONTINUING, CONTINUED},
    {"lines without words", "\n   \n\"\"\ncontinue\n", MALFORMED + CONTINUING, CONTINUED},
    {"commands in any case", "DeBuG\n;1 / 0\nCONTINUE\n", "=> E_DIV\n" + CONTINUING, CONTINUED},
    {"a wizard that is not one", "wizard #5\n;player\ncontinue\n",
     "** Switching to wizard #5...\n** Object #5 is not a wizard...\n"
     "** Now running emergency commands as #1 ...\n\n=> #1\n" +
         CONTINUING,
     CONTINUED},
    {"a negative number is not told about", "wizard #-7\ncontinue\n",
     "** Switching to wizard #-7...\n** Now running emergency commands as #1 ...\n\n" + CONTINUING,
     CONTINUED},
    {"another wizard", ";;#2.wizard = 1;\nwizard #2\n;{player, #5:perms()}\ncontinue\n",
     "=> 0\n** Switching to wizard #2...\n=> {#2, #2}\n" + CONTINUING, CONTINUED},
    {"a verb that cannot be found", "list #5:nothing\ndisassemble #5:nothing\n",
     "That object does not have that verb definition.\n"
     "That object does not have that verb definition.\n" +
         NOT_SAVING,
     1},
    {"no verb to program: the next line is a command", "program #5:nothing\n;1\n.\ncontinue\n",
     "That object does not have that verb definition.\n=> 1\n" + MALFORMED + CONTINUING,
     CONTINUED},
    {"abort: nothing more is read", "abort\n;1\ncontinue\n", NOT_SAVING, 1},
    {"quit", "quit\n;1\n", SAVING, QUIT},
};

TEST_F(Console, Commands) {
    for (const transcript_case &c : COMMAND_CASES) {
        session s = run_piped(c.input);
        EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + c.output) << c.id;
        EXPECT_EQ(s.status, c.status) << c.id;
    }
}

const std::string PROGRAMMING = "Now programming Root:double.  Use \".\" to end.\n";

// #5:double is "return args[1] * 2;".
const transcript_case VERB_CASES[] = {
    {"list", "list #5:double\ncontinue\n", "return args[1] * 2;\n" + CONTINUING, CONTINUED},
    {"program, then call and list",
     "program #5:double\nif (args)\nreturn args[1] * 3;\nendif\n.\n;#5:double(2)\nlist #5:double\n"
     "continue\n",
     PROGRAMMING + "Verb programmed.\n=> 6\nif (args)\n  return args[1] * 3;\nendif\n" + CONTINUING,
     CONTINUED},
    {".program in any case", ".PROGRAM #5:double\nreturn 7;\n.\n;#5:double(2)\ncontinue\n",
     PROGRAMMING + "Verb programmed.\n=> 7\n" + CONTINUING, CONTINUED},
    {"an empty program", "program #5:double\n.\n;#5:double(2)\ncontinue\n",
     PROGRAMMING + "Verb programmed.\n=> 0\n" + CONTINUING, CONTINUED},
    {"errors leave the verb as it was",
     "program #5:double\nreturn nosuch1();\nreturn nosuch2();\n.\n;#5:double(2)\ncontinue\n",
     PROGRAMMING + "** 2 errors during parsing:\n  Line 1:  Unknown built-in function: nosuch1\n" +
         "  Line 2:  Unknown built-in function: nosuch2\n" +
         "Verb not programmed.\n=> 4\n" + CONTINUING,
     CONTINUED},
    {"no such object", "list nosuch:double\nprogram nosuch:double\n;1\ncontinue\n",
     "I don't see \"nosuch\" here.\nI don't see \"nosuch\" here.\n=> 1\n" + CONTINUING, CONTINUED},
    {"an invalid object", "disassemble $nosuch:double\ncontinue\n",
     "\"$nosuch\" is not a valid object.\n" + CONTINUING, CONTINUED},
    {"no verb named", "list #5\nlist #5:\ncontinue\n",
     "You must specify a verb; use the format object:verb.\n"
     "You must specify a verb; use the format object:verb.\n" +
         CONTINUING,
     CONTINUED},
};

TEST_F(Console, ListsAndProgramsVerbs) {
    for (const transcript_case &c : VERB_CASES) {
        session s = run_piped(c.input);
        EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + c.output) << c.id;
        EXPECT_EQ(s.status, c.status) << c.id;
    }
}

void add_line(const char *line, void *text) { *static_cast<std::string *>(text) += line + std::string("\n"); }

TEST_F(Console, DisassemblesAVerb) {
    std::string listing;
    disassemble(db_verb_program(db_find_defined_verb(obj_var(world::ROOT), "double", 0)), add_line,
                &listing);
    ASSERT_NE(listing.find("Main code vector:"), std::string::npos);
    session s = run_piped("disassemble #5:double\ncontinue\n");
    EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + listing + CONTINUING);
}

// The log of each ending, and nothing printed once the console has closed standard output.
TEST_F(Console, EndingsAreLogged) {
    struct ending {
        const char *input;
        const char *leaving; // null: no line
        int status;
    };
    const ending endings[] = {
        {"continue\n", "EMERGENCY_MODE: Leaving mode; will continue...", CONTINUED},
        {"quit\n", "EMERGENCY_MODE: Leaving mode; won't continue...", QUIT},
        {"abort\n", nullptr, 1},
    };
    for (const ending &e : endings) {
        fresh_log();
        session s = run_piped(e.input);
        EXPECT_EQ(s.status, e.status) << e.input;
        EXPECT_EQ(s.transcript.find("printed after the console"), std::string::npos) << e.input;
        std::string logged = log_text();
        EXPECT_NE(logged.find(ENTERING_LOG), std::string::npos) << e.input;
        EXPECT_EQ(count_of(logged, "Leaving mode"), e.leaving ? 1u : 0u) << e.input;
        if (e.leaving) {
            EXPECT_NE(logged.find(e.leaving), std::string::npos) << e.input;
        }
        EXPECT_EQ(logged.find("Input ended"), std::string::npos) << e.input;
    }
}

// The input ends without "quit": whatever was being typed is dropped, one line is logged, and
// the server ends as with "abort".
TEST_F(Console, EndOfInputAborts) {
    struct eof_case {
        const char *id;
        std::string input;
        std::string output;
        const char *logged;
    };
    const eof_case cases[] = {
        {"at the prompt", "", NOT_SAVING, INPUT_ENDED_LOG},
        {"after a command", ";1\n", "=> 1\n" + NOT_SAVING, INPUT_ENDED_LOG},
        {"a last line without its line end", ";1", "=> 1\n" + NOT_SAVING, INPUT_ENDED_LOG},
        {"inside code on several lines", ";;\nreturn 1;\n", TYPE_CODE + NOT_SAVING,
         ENTRY_DROPPED_LOG},
        {"inside a program", "program #5:double\nreturn 0;\n", PROGRAMMING + NOT_SAVING,
         ENTRY_DROPPED_LOG},
    };
    for (const eof_case &c : cases) {
        fresh_log();
        session s = run_piped(c.input);
        EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + c.output) << c.id;
        EXPECT_EQ(s.status, 1) << c.id;
        std::string logged = log_text();
        EXPECT_EQ(count_of(logged, "EMERGENCY_MODE: Input ended"), 1u) << c.id;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << c.id << ": " << logged;
        EXPECT_EQ(logged.find("Leaving mode"), std::string::npos) << c.id;
    }
}

// A line longer than the reader holds is dropped whole: none of it runs as a command, and an
// entry that lost one is not used.
TEST_F(Console, OverLongLinesAreDropped) {
    const std::string long_word(5000, 'x');
    const std::string at_limit = ";1" + std::string(4093, ' '); // 4095 bytes
    const transcript_case cases[] = {
        {"at the prompt", long_word + "\n;1\ncontinue\n", DROPPED + "=> 1\n" + CONTINUING,
         CONTINUED},
        {"a long command's tail is not a command", std::string(4095, ' ') + "abort\n;1\ncontinue\n",
         DROPPED + "=> 1\n" + CONTINUING, CONTINUED},
        {"a line of the limit is kept", at_limit + "\ncontinue\n", "=> 1\n" + CONTINUING, CONTINUED},
        {"inside an entry", ";;\nreturn 1;\n" + long_word + "\nreturn 2;\n.\n;3\ncontinue\n",
         TYPE_CODE + DROPPED + "** This entry lost an over-long line, so it is not used.\n=> 3\n" +
             CONTINUING,
         CONTINUED},
        {"inside a program", "program #5:double\nreturn 9;\n" + long_word + "\n.\n;#5:double(2)\ncontinue\n",
         PROGRAMMING + DROPPED + "** This entry lost an over-long line, so it is not used.\n" +
             "Verb not programmed.\n=> 4\n" + CONTINUING,
         CONTINUED},
        {"the last line, without a line end", ";2\n" + long_word, "=> 2\n" + DROPPED + NOT_SAVING,
         1},
    };
    for (const transcript_case &c : cases) {
        session s = run_piped(c.input);
        EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + c.output) << c.id;
        EXPECT_EQ(s.status, c.status) << c.id;
    }
}

TEST_F(Console, ChoosesAWizard) {
    struct choice_case {
        const char *id;
        preparation prepare;
        std::string start;
        Objid wizard;
    };
    const std::string chosen = "** Now running emergency commands as #0 ...\n\n";
    const choice_case cases[] = {
        {"no wizard: the first valid object is made one",
         [] { db_clear_object_flag(world::WIZARD, OBJFLAG_WIZARD); },
         "** No wizards in database; wizzed #0.\n" + chosen, 0},
        {"no objects: one is made",
         [] {
             FILE *log = get_log_file(); // the world's own capture gives the log back to stderr
             world::tear_down();
             set_log_file(log);
         },
         "** No objects in database; created #0.\n** No wizards in database; wizzed #0.\n" + chosen,
         0},
    };
    for (const choice_case &c : cases) {
        session s = run_piped(";{player, valid(player), player.wizard, parents(player)}\ncontinue\n",
                              nullptr, c.prepare);
        std::string banner = starting_as(world::WIZARD);
        banner.erase(banner.find("** Now running"));
        EXPECT_EQ(s.transcript, banner + c.start + "=> {#0, 1, 1, {}}\n" + CONTINUING) << c.id;
        EXPECT_EQ(s.status, CONTINUED) << c.id;
    }
}

// A terminal that takes no cursor control: the prompts are printed before plain reading.
TEST_F(Console, PromptsOnAPlainTerminal) {
    session s = run_piped("debug\n;;\nreturn 1;\n.\ndebug\ncontinue\n", "dumb");
    EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + "(#1): (#1)[!d]: " + TYPE_CODE +
                                "  => 1\n(#1)[!d]: (#1): " + CONTINUING);
    EXPECT_EQ(s.status, CONTINUED);
}

// The console on a pseudo-terminal. A line is typed once the editor reads the next one: the
// line before it has ended (a line end has been shown since) and raw mode is on again, which
// keeps what is typed from then on (raw mode discards what was typed before it began).
class console_terminal {
  public:
    explicit console_terminal(const preparation &prepare = {}) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return;
        fcntl(master, F_SETFL, O_NONBLOCK);
        tcgetattr(slave, &original);
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            close(slave);
            close(master);
            setenv("TERM", "xterm", 1);
            run_console_in_child(prepare);
        }
    }
    ~console_terminal() {
        if (pid > 0 && status == -1) finish();
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    bool ready() const { return master >= 0 && pid > 0; }

    // Waits for the editor to read a line and types `keys`; false when the child ended first
    // or the time ran out.
    bool type_line(const std::string &keys) {
        if (!pump_until([&] { return exited() || (output.find('\n', mark) != std::string::npos &&
                                                  raw_mode_on()); }) ||
            exited())
            return false;
        // Raw mode is on, so the child has written every line end it will write before this
        // line is typed: read them all, or a late one would count as the next line's.
        drain();
        mark = output.size();
        pending += keys;
        return pump_until([&] { return sent == pending.size(); });
    }
    // Closes the master side: the console's input ends.
    void hang_up() {
        close(master);
        master = -1;
    }
    // Waits for the child to end; the transcript has "\r\n" as "\n".
    session finish() {
        pump_until([&] { return exited(); });
        if (raw_status == -1) wait_for_child(pid);
        drain();
        status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
        session s;
        for (size_t i = 0; i < output.size(); i++)
            if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n'))
                s.transcript += output[i];
        s.status = status;
        return s;
    }
    bool settings_restored() const {
        termios now{};
        tcgetattr(slave, &now);
        return now.c_lflag == original.c_lflag && now.c_iflag == original.c_iflag &&
               now.c_oflag == original.c_oflag;
    }

  private:
    bool raw_mode_on() const {
        termios now{};
        return tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON);
    }
    bool exited() {
        if (raw_status == -1 && waitpid(pid, &raw_status, WNOHANG) != pid) raw_status = -1;
        return raw_status != -1;
    }
    bool pump_until(const std::function<bool()> &condition) {
        auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (master < 0) {
                poll(nullptr, 0, 1);
                continue;
            }
            pollfd p{master, POLLIN, 0};
            if (sent < pending.size()) p.events |= POLLOUT;
            poll(&p, 1, 10);
            drain();
            send();
        }
        return true;
    }
    void drain() {
        char buf[4096];
        for (int i = 0; i < 64 && master >= 0; i++) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;
            output.append(buf, static_cast<size_t>(n));
        }
    }
    void send() {
        if (master < 0 || sent >= pending.size()) return;
        ssize_t n = write(master, pending.data() + sent, pending.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
    }

    int master = -1, slave = -1;
    pid_t pid = -1;
    int raw_status = -1, status = -1;
    termios original{};
    std::string output, pending;
    size_t sent = 0, mark = 0;
};

// Keys written as text: "^X" is Ctrl-X, "^[" Escape.
std::string keys(const char *notation) {
    std::string out;
    for (const char *p = notation; *p; p++) {
        if (*p == '^' && p[1])
            out += static_cast<char>(*++p & 0x1f);
        else
            out += *p;
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &input) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(input.substr(start, end - start));
    return lines;
}

// A terminal's transcript less each prompt with the line typed after it (given in order):
// what the same input shows on a pipe.
std::string without_typed_lines(const std::string &shown, const std::vector<std::string> &typed) {
    static const std::regex prompt(R"(^(\(#-?[0-9]+\)(\[!d\])?: | ))");
    std::string rest;
    size_t next = 0;
    for (const std::string &line : lines_of(shown)) {
        std::smatch m;
        if (next < typed.size() && std::regex_search(line, m, prompt) &&
            line.substr(m.length()) == typed[next]) {
            next++;
            continue;
        }
        rest += line + "\n";
    }
    return rest + shown.substr(shown.rfind('\n') + 1);
}

// The same inputs typed on a terminal: prompts and echoes aside, the transcript is the pipe's.
// Input that ends without leaving the console ends with Ctrl-D on an empty line.
TEST_F(Console, CommandsOnATerminal) {
    using table = std::span<const transcript_case>;
    for (table cases : {table(CODE_CASES), table(COMMAND_CASES), table(VERB_CASES)}) {
        for (const transcript_case &c : cases) {
            console_terminal t;
            ASSERT_TRUE(t.ready());
            std::vector<std::string> typed;
            for (const std::string &line : lines_of(c.input)) {
                if (!t.type_line(line + "\r")) break;
                typed.push_back(line);
            }
            if (t.type_line(keys("^D"))) typed.push_back("");
            session s = t.finish();
            EXPECT_EQ(without_typed_lines(s.transcript, typed), starting_as(world::WIZARD) + c.output)
                << c.id << "\n" << s.transcript;
            EXPECT_EQ(s.status, c.status) << c.id;
        }
    }
}

TEST_F(Console, SessionOnATerminal) {
    console_terminal t;
    ASSERT_TRUE(t.ready());
    for (const char *line : {";1 + 1", "debug", ";;", "return 5;", ".", "debug", "continue"})
        ASSERT_TRUE(t.type_line(std::string(line) + "\r")) << line;
    session s = t.finish();
    EXPECT_EQ(s.transcript, starting_as(world::WIZARD) + "(#1): ;1 + 1\n=> 2\n(#1): debug\n" +
                                "(#1)[!d]: ;;\n" + TYPE_CODE + " return 5;\n .\n=> 5\n" +
                                "(#1)[!d]: debug\n(#1): continue\n" + CONTINUING);
    EXPECT_EQ(s.status, CONTINUED);
    EXPECT_TRUE(t.settings_restored());
}

// Lines edited with the editor's keys, and recalled from the history of earlier lines.
TEST_F(Console, EditingKeysOnATerminal) {
    struct key_case {
        const char *id;
        const char *typed;
        const char *result;
    };
    const key_case cases[] = {
        {"backspace", ";1 + 9^H2", "=> 3\n"},
        {"the start of the line and back", "1 + 3^A;^E0", "=> 31\n"},
        {"a word deleted", ";\"one two\" + \"three^W^W^Wx\"", "=> \"one x\"\n"},
        {"the line cleared and typed anew", "wrong^U;7", "=> 7\n"},
        {"the previous line recalled", "^P", "=> 7\n"},
        {"an older line recalled and changed", "^P^P^P^H^H^H^H^H^H^H\"two\"", "=> \"two\"\n"},
        {"arrows", ";12^[[D^[[D^[[C3", "=> 132\n"},
    };
    console_terminal t;
    ASSERT_TRUE(t.ready());
    for (const key_case &c : cases) ASSERT_TRUE(t.type_line(keys(c.typed) + "\r")) << c.id;
    ASSERT_TRUE(t.type_line("continue\r"));
    session s = t.finish();
    EXPECT_EQ(s.status, CONTINUED);
    size_t at = 0;
    for (const key_case &c : cases) {
        at = s.transcript.find(std::string("\n") + c.result, at);
        ASSERT_NE(at, std::string::npos) << c.id << "\n" << s.transcript;
        at++;
    }
}

// Ctrl-C gives an empty line; Ctrl-D on an empty line ends the input, here inside an entry.
TEST_F(Console, InterruptAndEndOfInputOnATerminal) {
    console_terminal t;
    ASSERT_TRUE(t.ready());
    for (const char *typed : {";1^C", ";\r", "1\r", "^D"}) ASSERT_TRUE(t.type_line(keys(typed)));
    session s = t.finish();
    EXPECT_EQ(s.transcript,
              starting_as(world::WIZARD) + "(#1): ;1\n(#1): ;\n" + TYPE_CODE + " 1\n \n" + NOT_SAVING);
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(t.settings_restored());
    EXPECT_NE(log_text().find(ENTRY_DROPPED_LOG), std::string::npos);
}

TEST_F(Console, TerminalHangingUpAborts) {
    console_terminal t;
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.type_line(""));
    t.hang_up();
    EXPECT_EQ(t.finish().status, 1);
    EXPECT_NE(log_text().find(INPUT_ENDED_LOG), std::string::npos);
}

} // namespace
