// The console's line editor. Owns the history (up to 100 copies, oldest first), the terminal
// settings saved while raw mode is on, and the descriptors it reads and writes (standard input
// and output, other ones only in tests).
#include "server/linenoise.h"

#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/streams.h"

constexpr size_t LINE_BUFFER_SIZE = 4096;
constexpr size_t LINE_MAX_TEXT = LINE_BUFFER_SIZE - 1; // room for a terminator, as fgets keeps
constexpr int HISTORY_MAX = 100;
constexpr size_t DEFAULT_COLUMNS = 80;

// What the editor writes: the row redrawn from its left edge, the rest of the row erased, the
// cursor put back (column given), the screen cleared.
constexpr const char ROW_START[] = "\x1b[0G";
constexpr const char ERASE_TO_END[] = "\x1b[0K";
constexpr const char CURSOR_TO_COLUMN[] = "\x1b[0G\x1b[%zuC";
constexpr const char CLEAR_SCREEN[] = "\x1b[H\x1b[2J";

// Terminals that take no cursor control: their lines are read as plain text.
constexpr const char *PLAIN_TERMINALS[] = {"dumb", "cons25"};

static int input_fd = STDIN_FILENO;
static int output_fd = STDOUT_FILENO;

static std::string *history = nullptr;
static int history_len = 0;

static termios saved_settings;
static int raw_fd = -1; // the terminal in raw mode, -1 when none is
static bool exit_hook_registered = false;

// How the last line read ended, for the console's reader: Ctrl-C, or plain input that filled
// the buffer before its line end.
static bool line_interrupted = false;
static bool line_cut = false;
static stdin_ending last_ending = stdin_ending::line;

void linenoise_use_descriptors(int input, int output) {
    input_fd = input;
    output_fd = output;
}

// Writes all of `data`; a failing output is given up on, editing goes on regardless.
static void write_out(const char *data, size_t n) {
    while (n > 0) {
        ssize_t done = write(output_fd, data, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        data += done;
        n -= static_cast<size_t>(done);
    }
}

static void write_out(const std::string &text) { write_out(text.data(), text.size()); }

// One byte of input; false at the end of input or on a failed read.
static bool read_byte(char *c) {
    for (;;) {
        ssize_t got = read(input_fd, c, 1);
        if (got == 1) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

// Plain reading

static bool plain_terminal() {
    const char *term = getenv("TERM");
    return term && std::any_of(std::begin(PLAIN_TERMINALS), std::end(PLAIN_TERMINALS),
                               [term](const char *name) { return strcasecmp(term, name) == 0; });
}

// The input up to and including a line feed, at most LINE_MAX_TEXT bytes (a longer line's rest
// is the next line); none when the input ends before a byte. Read a byte at a time, so that
// nothing past the line is taken from the descriptor.
static std::optional<std::string> read_plain_line() {
    std::string line;
    char c;
    while (line.size() < LINE_MAX_TEXT && read_byte(&c)) {
        line += c;
        if (c == '\n') break;
    }
    if (line.empty()) return std::nullopt;
    line_cut = line.size() == LINE_MAX_TEXT && line.back() != '\n';
    return line;
}

static std::optional<std::string> read_from_plain_terminal(const char *prompt) {
    write_out(prompt, strlen(prompt));
    std::optional<std::string> line = read_plain_line();
    while (line && !line->empty() && (line->back() == '\r' || line->back() == '\n'))
        line->pop_back();
    return line;
}

static std::optional<std::string> read_from_non_terminal() {
    std::optional<std::string> line = read_plain_line();
    if (line && line->back() == '\n') line->pop_back();
    return line;
}

// Raw mode

static bool enable_raw_mode() {
    if (!exit_hook_registered) {
        atexit(linenoiseAtExit);
        exit_hook_registered = true;
    }
    if (tcgetattr(input_fd, &saved_settings) == -1) return false;
    termios raw = saved_settings;
    raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~OPOST;
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(input_fd, TCSAFLUSH, &raw) == -1) return false;
    raw_fd = input_fd;
    return true;
}

// Input typed ahead is kept for whoever reads next. A terminal that refuses its settings back
// has gone away: the exit hook does not retry on a descriptor that may by then be another file.
static void disable_raw_mode() {
    if (raw_fd < 0) return;
    while (tcsetattr(raw_fd, TCSADRAIN, &saved_settings) == -1 && errno == EINTR) {
    }
    raw_fd = -1;
}

static size_t terminal_columns() {
    winsize size;
    if (ioctl(output_fd, TIOCGWINSZ, &size) == -1 || size.ws_col == 0) return DEFAULT_COLUMNS;
    return size.ws_col;
}

// Editing

struct edit_line {
    char buf[LINE_BUFFER_SIZE];
    size_t len = 0;
    size_t pos = 0; // the cursor, 0 to len
    const char *prompt = "";
    size_t plen = 0;
    size_t cols = DEFAULT_COLUMNS;
    int history_index = 0; // 0 the line being edited, higher the older entries
};

// What a key leaves to do.
enum class step { quiet, redraw, accept, interrupt, end_of_input };

// Shows the line in one row: the part shown starts late enough for the cursor to be on the row
// and ends where the row does; a prompt as wide as the row leaves no room for any of it.
static void refresh_line(const edit_line &l) {
    size_t skip = 0;
    if (l.plen + l.pos >= l.cols) skip = std::min(l.pos, l.plen + l.pos - l.cols + 1);
    size_t pos = l.pos - skip;
    size_t room = l.cols > l.plen ? l.cols - l.plen : 0;
    size_t len = std::min(l.len - skip, room);
    std::string out = ROW_START;
    out.append(l.prompt, l.plen);
    out.append(l.buf + skip, len);
    out += ERASE_TO_END;
    char move[40];
    snprintf(move, sizeof move, CURSOR_TO_COLUMN, l.plen + pos);
    out += move;
    write_out(out);
}

static void insert_char(edit_line &l, char c) {
    if (l.len >= LINE_MAX_TEXT) return;
    bool at_end = l.pos == l.len;
    memmove(l.buf + l.pos + 1, l.buf + l.pos, l.len - l.pos);
    l.buf[l.pos++] = c;
    l.len++;
    if (at_end && l.plen + l.len < l.cols)
        write_out(&c, 1); // the usual case needs no redraw
    else
        refresh_line(l);
}

// Removes the n bytes from `from` on.
static void remove_bytes(edit_line &l, size_t from, size_t n) {
    memmove(l.buf + from, l.buf + from + n, l.len - from - n);
    l.len -= n;
}

static step move_to(edit_line &l, size_t pos) {
    if (pos == l.pos) return step::quiet;
    l.pos = pos;
    return step::redraw;
}

static step accept_line(edit_line &) { return step::accept; }
static step interrupt_line(edit_line &) { return step::interrupt; }

static step delete_under_cursor(edit_line &l) {
    if (l.pos >= l.len) return step::quiet;
    remove_bytes(l, l.pos, 1);
    return step::redraw;
}

static step delete_or_end(edit_line &l) {
    return l.len == 0 ? step::end_of_input : delete_under_cursor(l);
}

static step delete_before_cursor(edit_line &l) {
    if (l.pos == 0) return step::quiet;
    remove_bytes(l, --l.pos, 1);
    return step::redraw;
}

static step move_home(edit_line &l) { return move_to(l, 0); }
static step move_end(edit_line &l) { return move_to(l, l.len); }
static step move_left(edit_line &l) { return l.pos > 0 ? move_to(l, l.pos - 1) : step::quiet; }
static step move_right(edit_line &l) { return l.pos < l.len ? move_to(l, l.pos + 1) : step::quiet; }

static step kill_to_end(edit_line &l) {
    l.len = l.pos;
    return step::redraw;
}

static step kill_line(edit_line &l) {
    l.len = l.pos = 0;
    return step::redraw;
}

static step delete_word(edit_line &l) {
    size_t start = l.pos;
    while (start > 0 && l.buf[start - 1] == ' ') start--;
    while (start > 0 && l.buf[start - 1] != ' ') start--;
    remove_bytes(l, start, l.pos - start);
    l.pos = start;
    return step::redraw;
}

static step transpose(edit_line &l) {
    if (l.pos == 0 || l.pos >= l.len) return step::quiet;
    std::swap(l.buf[l.pos - 1], l.buf[l.pos]);
    if (l.pos != l.len - 1) l.pos++;
    return step::redraw;
}

static step clear_screen(edit_line &) {
    write_out(CLEAR_SCREEN, strlen(CLEAR_SCREEN));
    return step::redraw;
}

// Saves the line into its history slot and shows the entry `direction` older (1) or newer (-1),
// staying put at either end.
static step browse_history(edit_line &l, int direction) {
    if (history_len <= 1) return step::quiet;
    history[history_len - 1 - l.history_index].assign(l.buf, l.len);
    int index = l.history_index + direction;
    if (index < 0 || index >= history_len) return step::quiet;
    l.history_index = index;
    const std::string &entry = history[history_len - 1 - index];
    l.len = l.pos = std::min(entry.size(), LINE_MAX_TEXT);
    memcpy(l.buf, entry.data(), l.len);
    return step::redraw;
}

static step history_older(edit_line &l) { return browse_history(l, 1); }
static step history_newer(edit_line &l) { return browse_history(l, -1); }

using key_action = step (*)(edit_line &);
struct key_binding {
    unsigned char key;
    key_action action;
};

// ESC "[" and one of these.
constexpr key_binding ARROW_KEYS[] = {
    {'A', history_older}, {'B', history_newer}, {'C', move_right}, {'D', move_left},
};

// After ESC "[" and a digit 1 to 6, up to two more bytes, ending at the sequence's final byte
// so that the key typed next is not taken with it. ESC "[3~" is Delete.
static step extended_sequence(edit_line &l, char digit) {
    std::string rest;
    for (int i = 0; i < 2; i++) {
        char c;
        if (!read_byte(&c)) return step::end_of_input;
        rest += c;
        if (c >= 0x40 && c <= 0x7e) break;
    }
    return digit == '3' && rest == "~" ? delete_under_cursor(l) : step::quiet;
}

// Reads what follows ESC; acts on the arrows and Delete and ignores the other sequences. ESC
// with one other byte (as Alt and a key send) ends there.
static step escape_sequence(edit_line &l) {
    char first, second;
    if (!read_byte(&first)) return step::end_of_input;
    if (first != '[' && first != 'O') return step::quiet;
    if (!read_byte(&second)) return step::end_of_input;
    if (first == 'O') return step::quiet;
    if (second >= '1' && second <= '6') return extended_sequence(l, second);
    for (const key_binding &arrow : ARROW_KEYS)
        if (arrow.key == static_cast<unsigned char>(second)) return arrow.action(l);
    return step::quiet;
}

constexpr key_binding EDIT_KEYS[] = {
    {13, accept_line},  {3, interrupt_line},       {4, delete_or_end},
    {8, delete_before_cursor},                     {127, delete_before_cursor},
    {1, move_home},     {5, move_end},             {2, move_left},
    {6, move_right},    {11, kill_to_end},         {21, kill_line},
    {23, delete_word},  {20, transpose},           {12, clear_screen},
    {16, history_older}, {14, history_newer},      {27, escape_sequence},
};

static step handle_key(edit_line &l, char c) {
    for (const key_binding &binding : EDIT_KEYS)
        if (binding.key == static_cast<unsigned char>(c)) return binding.action(l);
    insert_char(l, c);
    return step::quiet;
}

// Reads and applies keys until one ends the line; answers how it ended.
static step edit(edit_line &l) {
    for (;;) {
        char c;
        if (!read_byte(&c)) return step::end_of_input;
        step next = handle_key(l, c);
        if (next == step::redraw)
            refresh_line(l);
        else if (next != step::quiet)
            return next;
    }
}

static void drop_newest_history() {
    if (history_len > 0) history[--history_len].clear();
}

// The line as its ending leaves it: at the end of input the text typed so far is kept.
static std::optional<std::string> edited_result(const edit_line &l, step end) {
    if (end == step::interrupt) {
        line_interrupted = true;
        errno = EAGAIN;
        return std::nullopt;
    }
    if (end == step::end_of_input && l.len == 0) return std::nullopt;
    return std::string(l.buf, l.len);
}

// The line's own history slot goes whatever ends it, so that a line given up leaves nothing
// behind in the history.
static std::optional<std::string> read_from_terminal(const char *prompt) {
    if (!enable_raw_mode()) {
        write_out("\n", 1);
        return std::nullopt;
    }
    edit_line l;
    l.prompt = prompt;
    l.plen = strlen(prompt);
    l.cols = terminal_columns();
    linenoiseHistoryAdd("");
    write_out(prompt, l.plen);
    step end = edit(l);
    drop_newest_history();
    disable_raw_mode();
    write_out("\n", 1);
    return edited_result(l, end);
}

std::optional<std::string> linenoise(const char *prompt) {
    line_interrupted = line_cut = false;
    if (plain_terminal()) return read_from_plain_terminal(prompt);
    if (!isatty(input_fd)) return read_from_non_terminal();
    return read_from_terminal(prompt);
}

void linenoiseHistoryAdd(const char *line) {
    if (!history) history = new std::string[HISTORY_MAX];
    if (history_len == HISTORY_MAX) {
        std::move(history + 1, history + HISTORY_MAX, history);
        history_len--;
    }
    history[history_len++] = line;
}

void linenoiseAtExit() {
    disable_raw_mode();
    delete[] history;
    history = nullptr;
    history_len = 0;
}

// Reads the rest of a line that filled the buffer: whether the whole line, `taken` bytes read
// so far, is over the limit. A line of exactly the limit ends in an empty rest.
static bool rest_is_over_limit(size_t taken) {
    while (line_cut) {
        std::optional<std::string> rest = linenoise("");
        if (!rest) break;
        taken += rest->size();
    }
    return taken > LINE_MAX_TEXT;
}

static stdin_ending ending_of(std::optional<std::string> &line) {
    if (!line) return line_interrupted ? stdin_ending::interrupted : stdin_ending::input_ended;
    if (line_cut && rest_is_over_limit(line->size())) {
        line.reset();
        return stdin_ending::too_long;
    }
    return stdin_ending::line;
}

stdin_ending last_stdin_ending() { return last_ending; }

const char *read_stdin_line(const char *prompt) {
    static local_stream text;
    fflush(stdout);
    std::optional<std::string> line = linenoise(prompt);
    last_ending = ending_of(line);
    Stream *s = text.take();
    if (line && !line->empty()) {
        linenoiseHistoryAdd(line->c_str());
        stream_add_bytes(s, line->data(), line->size());
    }
    return stream_contents(s);
}
