// The line editor on a pseudo-terminal driven from the test (keys typed on the master, what the
// editor writes read back), and its plain reading from pipes and terminals without cursor
// control.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/linenoise.h"

namespace {

using namespace std::chrono_literals;
constexpr auto TIME_LIMIT = 5s;

// Keys written as text: "^X" is Ctrl-X, "^?" Delete (127), "^[" Escape.
std::string keys(const char *notation) {
    std::string out;
    for (const char *p = notation; *p; p++) {
        if (*p == '^' && p[1]) {
            p++;
            out += *p == '?' ? '\x7f' : static_cast<char>(*p & 0x1f);
        } else {
            out += *p;
        }
    }
    return out;
}

// Sets TERM for the life of the object.
class term_setting {
  public:
    explicit term_setting(const char *value) {
        if (const char *old = getenv("TERM")) saved = old;
        put(value);
    }
    ~term_setting() { put(saved ? saved->c_str() : nullptr); }

  private:
    static void put(const char *value) {
        if (value)
            setenv("TERM", value, 1);
        else
            unsetenv("TERM");
    }
    std::optional<std::string> saved;
};

bool same_settings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

struct outcome {
    std::optional<std::string> line;
    int error_code = 0;
};

// A pseudo-terminal whose slave side the editor uses, on a thread of its own, while the test
// types on the master side and collects what the editor writes. Closing the master ends an
// editor that still waits, so no test can leave one behind.
class terminal {
  public:
    explicit terminal(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return;
        fcntl(master, F_SETFL, O_NONBLOCK);
        tcgetattr(slave, &original);
        linenoise_use_descriptors(slave, slave);
    }
    ~terminal() {
        hang_up();
        if (slave >= 0) close(slave);
        linenoise_use_descriptors(STDIN_FILENO, STDOUT_FILENO);
    }
    bool ready() const { return master >= 0; }
    const termios &original_settings() const { return original; }
    termios settings() const {
        termios now{};
        tcgetattr(slave, &now);
        return now;
    }

    // Starts the editor on a line and waits for its prompt: raw mode is then on, so no key
    // typed afterwards is discarded.
    bool start(const char *prompt) {
        mark = output.size();
        done = false;
        editor = std::thread([this, prompt] {
            std::optional<std::string> line = linenoise(prompt);
            result = outcome{line, errno};
            done = true;
        });
        return wait_for(prompt);
    }
    void type(const std::string &text) { pending += text; }
    bool wait_for(const std::string &text) {
        return pump_until([&] { return output.find(text, mark) != std::string::npos; });
    }
    // Waits for the editor to return; what it wrote since its start is then in written().
    bool finish() {
        if (!pump_until([&] { return done.load(); })) return false;
        editor.join();
        drain();
        return true;
    }
    // Types `text` on a new line and waits for the editor to return.
    outcome line(const std::string &text, const char *prompt = "> ") {
        if (!start(prompt)) ADD_FAILURE() << "no prompt";
        type(text);
        if (!finish()) ADD_FAILURE() << "the editor did not return";
        return result;
    }
    std::string written() const { return output.substr(mark); }
    // Closes the master side: the editor's input ends. Waits (bounded) for it to return.
    bool hang_up() {
        if (master < 0) return true;
        close(master);
        master = -1;
        if (!editor.joinable()) return true;
        auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (!done) return false;
        editor.join();
        return true;
    }
    outcome result;

  private:
    bool pump_until(const std::function<bool()> &condition) {
        auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
        while (!condition()) {
            if (master < 0 || std::chrono::steady_clock::now() >= deadline) return false;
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
        if (sent >= pending.size()) return;
        ssize_t n = write(master, pending.data() + sent, pending.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
    }

    int master = -1, slave = -1;
    termios original{};
    std::thread editor;
    std::atomic<bool> done{true};
    std::string pending, output;
    size_t sent = 0, mark = 0;
};

class LineEditor : public ::testing::Test {
  protected:
    void SetUp() override { linenoiseAtExit(); }
    void TearDown() override { linenoiseAtExit(); }
    term_setting term{"xterm"};
};

// The line, whatever keys produced it, is returned without its Enter.
struct edit_case {
    const char *id;
    const char *typed;
    const char *line;
};

constexpr edit_case EDIT_CASES[] = {
    {"plain text", "hello", "hello"},
    {"insert in the middle", "ad^Bbc", "abcd"},
    {"backspace and delete remove before the cursor", "abcd^H^?", "ab"},
    {"backspace in the middle", "abcd^B^?", "abd"},
    {"backspace at the start does nothing", "ab^A^?", "ab"},
    {"ctrl-a goes to the start", "world^Ahello ", "hello world"},
    {"ctrl-e goes to the end", "bc^Aa^Ed", "abcd"},
    {"ctrl-b and ctrl-f move by one, not past the end", "ac^Bb^F^Fd", "abcd"},
    {"left and right arrows", "ac^[[Db^[[C^[[Cd", "abcd"},
    {"ctrl-k cuts to the end", "abcdef^B^B^B^K", "abc"},
    {"ctrl-u clears the line", "abc^Uxyz", "xyz"},
    {"ctrl-w deletes the spaces, then the word", "foo bar  ^W", "foo "},
    {"ctrl-w twice", "one two^W^Wx", "x"},
    {"ctrl-w inside a word", "one two^B^B^W", "one wo"},
    {"ctrl-t swaps and moves right", "abc^A^F^TX", "baXc"},
    {"ctrl-t on the last character stays", "ab^B^TX", "bXa"},
    {"ctrl-t at either end does nothing", "ab^T^A^T", "ab"},
    {"ctrl-d deletes under the cursor", "abc^A^D", "bc"},
    {"ctrl-d at the end of a line does nothing", "abc^D", "abc"},
    {"the delete key, and the key after it is kept", "abc^A^[[3~X", "Xbc"},
    {"other sequences are ignored", "a^[[Hb^[[5~c^[OFd", "abcd"},
    {"escape and one key make a sequence", "a^[xb", "ab"},
    {"tab and other control bytes are text", "a\tb^G", "a\tb\a"},
    {"ctrl-l keeps the line", "ab^Lc", "abc"},
};

TEST_F(LineEditor, EditingKeys) {
    for (const edit_case &c : EDIT_CASES) {
        linenoiseAtExit();
        terminal t(80);
        ASSERT_TRUE(t.ready());
        outcome got = t.line(keys(c.typed) + "\r");
        EXPECT_EQ(got.line, std::optional<std::string>(c.line)) << c.id;
        EXPECT_TRUE(same_settings(t.settings(), t.original_settings())) << c.id;
    }
}

// What the editor writes after its prompt, up to the line end that follows Enter.
struct drawing_case {
    const char *id;
    unsigned short columns;
    const char *prompt;
    std::string typed;
    std::string shown;
};

const drawing_case DRAWING_CASES[] = {
    {"a character that fits is written alone", 80, "> ", "abc", "abc"},
    {"moving redraws the row", 80, "> ", keys("abc^B"),
     "abc\x1b[0G> abc\x1b[0K\x1b[0G\x1b[4C"},
    {"ctrl-l clears the screen first", 80, "> ", keys("ab^L"),
     "ab\x1b[H\x1b[2J\x1b[0G> ab\x1b[0K\x1b[0G\x1b[4C"},
    {"the row slides to keep the cursor on it and is cut where it ends", 10, "> ",
     keys("abcdefghi^A"),
     "abcdefg\x1b[0G> bcdefgh\x1b[0K\x1b[0G\x1b[9C\x1b[0G> cdefghi\x1b[0K\x1b[0G\x1b[9C"
     "\x1b[0G> abcdefgh\x1b[0K\x1b[0G\x1b[2C"},
    {"a prompt wider than the row", 10, "0123456789> ", "x",
     "\x1b[0G0123456789> \x1b[0K\x1b[0G\x1b[12C"},
    {"an unknown width counts as 80", 0, "> ", std::string(78, 'a'),
     std::string(77, 'a') + "\x1b[0G> " + std::string(77, 'a') + "\x1b[0K\x1b[0G\x1b[79C"},
};

TEST_F(LineEditor, Drawing) {
    for (const drawing_case &c : DRAWING_CASES) {
        terminal t(c.columns);
        ASSERT_TRUE(t.ready());
        ASSERT_TRUE(t.start(c.prompt)) << c.id;
        t.type(c.typed);
        t.type("\r");
        ASSERT_TRUE(t.finish()) << c.id;
        EXPECT_EQ(t.written(), std::string(c.prompt) + c.shown + "\r\n") << c.id;
    }
}

TEST_F(LineEditor, RawModeWhileReadingAndRestoredAfter) {
    terminal t(80);
    ASSERT_TRUE(t.ready());
    termios expected = t.original_settings();
    expected.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    expected.c_oflag &= ~OPOST;
    expected.c_cflag |= CS8;
    expected.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
    expected.c_cc[VMIN] = 1;
    expected.c_cc[VTIME] = 0;
    ASSERT_TRUE(t.start("> "));
    EXPECT_TRUE(same_settings(t.settings(), expected));
    t.type("ok\r");
    ASSERT_TRUE(t.finish());
    EXPECT_EQ(t.result.line, std::optional<std::string>("ok"));
    EXPECT_TRUE(same_settings(t.settings(), t.original_settings()));
}

// The process ends while a line is being read: the hook registered at the first use of raw mode
// gives the terminal its settings back.
TEST_F(LineEditor, ExitRestoresATerminalLeftInRawMode) {
    terminal t(80);
    ASSERT_TRUE(t.ready());
    EXPECT_EXIT(
        {
            if (t.start("> ")) exit(0);
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(same_settings(t.settings(), t.original_settings()));
}

// Lines in the history beforehand, the keys typed, the line returned.
struct browsing_case {
    const char *id;
    std::vector<const char *> history;
    const char *typed;
    const char *line;
};

const browsing_case BROWSING_CASES[] = {
    {"up shows the newest entry", {"first", "second"}, "^P", "second"},
    {"up stops at the oldest", {"first", "second"}, "^P^P^P^P", "first"},
    {"down comes back to the line being typed", {"first", "second"}, "draft^P^P^N^N^N", "draft"},
    {"the arrows browse too", {"first", "second"}, "^[[A^[[A^[[B", "second"},
    {"an entry changed while browsing keeps the change", {"first", "second"}, "^P!^P^N", "second!"},
    {"equal entries are each kept", {"a", "b", "b"}, "^P^P", "b"},
    {"a recalled entry can be edited", {"cat"}, "^P^Hr", "car"},
    {"nothing happens with no history", {}, "a^Pb^N", "ab"},
};

TEST_F(LineEditor, HistoryBrowsing) {
    for (const browsing_case &c : BROWSING_CASES) {
        linenoiseAtExit();
        for (const char *entry : c.history) linenoiseHistoryAdd(entry);
        terminal t(80);
        ASSERT_TRUE(t.ready());
        EXPECT_EQ(t.line(keys(c.typed) + "\r").line, std::optional<std::string>(c.line)) << c.id;
    }
}

TEST_F(LineEditor, BrowsingRedrawsWithTheCursorAtTheEnd) {
    linenoiseHistoryAdd("longer entry");
    terminal t(80);
    ASSERT_TRUE(t.ready());
    t.line(keys("^P\r"));
    EXPECT_EQ(t.written(), "> \x1b[0G> longer entry\x1b[0K\x1b[0G\x1b[14C\r\n");
}

// However a line ends, it leaves no entry of its own: the next line's first step back finds the
// entry that was there before.
struct ending_case {
    const char *id;
    const char *typed;
    std::optional<std::string> line;
    int error_code;
};

const ending_case ENDING_CASES[] = {
    {"enter", "typed\r", "typed", 0},
    {"ctrl-c", "typed^C", std::nullopt, EAGAIN},
    {"ctrl-c after browsing", "^Pchanged^C", std::nullopt, EAGAIN},
    {"ctrl-d on an empty line", "^D", std::nullopt, 0},
    {"ctrl-d on a line emptied", "x^H^D", std::nullopt, 0},
};

TEST_F(LineEditor, EndingALine) {
    for (const ending_case &c : ENDING_CASES) {
        linenoiseAtExit();
        linenoiseHistoryAdd("one");
        terminal t(80);
        ASSERT_TRUE(t.ready());
        outcome got = t.line(keys(c.typed));
        EXPECT_EQ(got.line, c.line) << c.id;
        if (c.error_code) {
            EXPECT_EQ(got.error_code, c.error_code) << c.id;
        }
        EXPECT_TRUE(t.written().ends_with("\r\n")) << c.id; // the line end, outside raw mode
        EXPECT_TRUE(same_settings(t.settings(), t.original_settings())) << c.id;
        EXPECT_EQ(t.line(keys("^P\r")).line, std::optional<std::string>("one")) << c.id;
    }
}

// The input ends (the terminal hangs up) with the line as it stands.
TEST_F(LineEditor, EndOfInput) {
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"abc", "abc"},
        {"", std::nullopt},
    };
    for (const auto &[typed, line] : cases) {
        terminal t(80);
        ASSERT_TRUE(t.ready());
        ASSERT_TRUE(t.start("> "));
        t.type(keys(typed));
        // Every typed key must be echoed before the hang-up, which may discard unread input.
        if (*typed) {
            ASSERT_TRUE(t.wait_for(typed)) << typed;
        }
        ASSERT_TRUE(t.hang_up()) << typed;
        EXPECT_EQ(t.result.line, line) << typed;
    }
}

TEST_F(LineEditor, HistoryKeepsTheNewestHundred) {
    for (int i = 0; i <= 100; i++) linenoiseHistoryAdd(("h" + std::to_string(i)).c_str());
    terminal t(80);
    ASSERT_TRUE(t.ready());
    // The line being typed takes a slot too, so h1 goes as well and h2 is the oldest.
    std::string up;
    for (int i = 0; i < 101; i++) up += keys("^P");
    EXPECT_EQ(t.line(up + "\r").line, std::optional<std::string>("h2"));
    EXPECT_EQ(t.line(keys("^P\r")).line, std::optional<std::string>("h100"));
}

TEST_F(LineEditor, LineLimit) {
    terminal t(80);
    ASSERT_TRUE(t.ready());
    std::string full(4095, 'x');
    EXPECT_EQ(t.line(full + "yz\r").line, std::optional<std::string>(full));
    EXPECT_EQ(t.line(full + keys("^A^Dyz\r")).line, "y" + full.substr(1));

    linenoiseHistoryAdd(std::string(5000, 'h').c_str());
    EXPECT_EQ(t.line(keys("^P\r")).line, std::optional<std::string>(std::string(4095, 'h')));
}

struct pipe_pair {
    int fds[2] = {-1, -1};
    pipe_pair() { EXPECT_EQ(pipe(fds), 0); }
    ~pipe_pair() {
        close_write();
        if (fds[0] >= 0) close(fds[0]);
    }
    void close_write() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    std::string read_all() {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// Reads lines from a pipe holding `input` until the editor answers none (at most `most`
// lines); `written` gets what the editor wrote.
std::vector<std::string> read_piped_lines(const std::string &input, size_t most,
                                          std::string *written) {
    pipe_pair in, out;
    EXPECT_EQ(write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    in.close_write();
    linenoise_use_descriptors(in.fds[0], out.fds[1]);
    std::vector<std::string> lines;
    while (lines.size() <= most) {
        std::optional<std::string> line = linenoise("> ");
        if (!line) break;
        lines.push_back(*line);
    }
    linenoise_use_descriptors(STDIN_FILENO, STDOUT_FILENO);
    out.close_write();
    *written = out.read_all();
    return lines;
}

struct plain_case {
    const char *id;
    const char *term;
    std::string input;
    std::vector<std::string> lines;
    bool prompted;
};

const plain_case PLAIN_CASES[] = {
    {"a pipe loses one line feed", "xterm", "abc\r\n\n", {"abc\r", ""}, false},
    {"a pipe without TERM, the last line unended", nullptr, "one\ntwo", {"one", "two"}, false},
    {"a dumb terminal loses every line end", "dumb", "abc\r\n\r\nx\n", {"abc", "", "x"}, true},
    {"cons25 in any case", "CONS25", "x\r\n", {"x"}, true},
    {"a line longer than the buffer", nullptr, std::string(5000, 'p') + "\n",
     {std::string(4095, 'p'), std::string(905, 'p')}, false},
    {"empty input", "dumb", "", {}, true},
};

TEST_F(LineEditor, PlainReading) {
    for (const plain_case &c : PLAIN_CASES) {
        term_setting term(c.term);
        std::string written;
        EXPECT_EQ(read_piped_lines(c.input, c.lines.size(), &written), c.lines) << c.id;
        std::string prompts;
        if (c.prompted)
            for (size_t i = 0; i <= c.lines.size(); i++) prompts += "> ";
        EXPECT_EQ(written, prompts) << c.id;
    }
}

TEST_F(LineEditor, DumbTerminalReadsWithoutRawMode) {
    term_setting dumb("dumb");
    terminal t(80);
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.start("> "));
    EXPECT_TRUE(same_settings(t.settings(), t.original_settings()));
    t.type("abc\r");
    ASSERT_TRUE(t.finish());
    EXPECT_EQ(t.result.line, std::optional<std::string>("abc"));
    EXPECT_EQ(t.written(), "> abc\r\n"); // the terminal's own echo
}

TEST_F(LineEditor, ConsoleReaderAddsLinesThatAreNotEmpty) {
    pipe_pair in;
    std::string input = "first\n\nsecond\n";
    ASSERT_EQ(write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    in.close_write();
    linenoise_use_descriptors(in.fds[0], STDOUT_FILENO);
    for (const char *expected : {"first", "", "second", "", ""})
        EXPECT_STREQ(read_stdin_line("> "), expected);

    terminal t(80);
    ASSERT_TRUE(t.ready());
    EXPECT_EQ(t.line(keys("^P^P\r")).line, std::optional<std::string>("first"));
}

}  // namespace
