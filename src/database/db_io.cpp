// The value codec of the database file. Owns the two streams, the writers' text and the value
// writer's stacks. The text goes to the stream through the unlocked stdio calls (one thread
// writes a dump), which are checked after every call, so the first failure throws.
#include "database/db_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/waif.h"
#include "language/parser.h"
#include "language/program.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/utils.h"

static FILE *input;
static FILE *output;
static Num input_size;
static bool input_failed;

const char *dbpriv_dbio_failed::what() const noexcept { return "dbio failed"; }

// The size of a stream that can seek; 0 for one that cannot, which then holds no counts.
static Num stream_size(FILE *f) {
    long at = ftell(f);
    if (at < 0 || fseek(f, 0, SEEK_END) != 0) return 0;
    long end = ftell(f);
    fseek(f, at, SEEK_SET);
    return end < 0 ? 0 : end;
}

void dbpriv_set_dbio_input(FILE *f) {
    input = f;
    input_failed = false;
    input_size = f ? stream_size(f) : 0;
}

// ---- the input's failure mark ----

static long input_position() { return input ? ftell(input) : -1L; }

bool dbio_input_failed() { return input_failed; }

void dbio_input_fail(const char *fmt, ...) {
    if (input_failed) return; // the first fault explains; the rest follow from it
    input_failed = true;
    char line[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    errlog("%s", line);
}

Num dbio_input_remaining() {
    long at = input_position();
    return at < 0 || at > input_size ? 0 : input_size - at;
}

// The size noted may be that of a stream written to after it was selected: looked at
// again before a count is refused.
static Num refreshed_remaining() {
    if (input) input_size = stream_size(input);
    return dbio_input_remaining();
}

static void unexpected_end() { dbio_input_fail("DBIO_READ: Unexpected end of file at pos. %ld\n", input_position()); }

// ---- reading lines ----

// The length of the last line a line reader read, so that a reader can name where a
// line began without asking the stream for every value.
static size_t last_line_length;

// Up to size - 1 bytes, through the newline, into buf; the byte count. The stream belongs to
// the main thread while a load runs, so its lock is not taken for every byte.
static size_t get_line(char *buf, size_t size) {
    size_t n = 0;
    while (n + 1 < size) {
        int c = getc_unlocked(input);
        if (c == EOF) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    return n;
}

// Reads the rest of a line of at most size - 1 bytes into buf, whose first `taken` bytes are
// read already (the whole line when `ended`); false, with buf empty, at the end.
static bool finish_short_line(char *buf, int size, size_t taken, bool ended) {
    last_line_length = 0;
    if (input && !input_failed) {
        buf[taken] = '\0';
        last_line_length = taken + (ended ? 0 : get_line(buf + taken, static_cast<size_t>(size) - taken));
    }
    if (last_line_length > 0) return true;
    buf[0] = '\0';
    if (!input_failed) unexpected_end();
    return false;
}

// Reads one line of at most size - 1 bytes into buf; false, with buf empty, at the end.
static bool read_short_line(char *buf, int size) { return finish_short_line(buf, size, 0, false); }

bool dbio_read_line(char *buf, int size) { return read_short_line(buf, size); }

int dbio_scanf(const char *fmt, ...) {
    if (!input || input_failed) return EOF;
    va_list args;
    va_start(args, fmt);
    int matched = vfscanf(input, fmt, args);
    va_end(args);
    return matched;
}

constexpr int NUM_LINE_SIZE = 22;   // 21 characters: a sign, 19 digits and the newline
constexpr int FLOAT_LINE_SIZE = 40; // 39 characters

static bool badly_formed(const char *line, const char *end) {
    return isspace(static_cast<unsigned char>(line[0])) || *end != '\n';
}

// Up to 18 digits cannot pass the range of Num.
constexpr size_t SAFE_DIGITS = 18;

// The common line (an optional minus, 1 to SAFE_DIGITS digits and the newline) converted as
// its bytes are read, into *value. Any other line is for the full conversion and its checks:
// false, with the bytes read so far in line (*taken of them), *ended when they end it.
static bool take_plain_num_line(char *line, size_t *taken, bool *ended, Num *value) {
    size_t n = 0;
    int c = getc_unlocked(input);
    bool negative = c == '-';
    if (negative) {
        line[n++] = '-';
        c = getc_unlocked(input);
    }
    Num v = 0;
    for (size_t digits = 0; c >= '0' && c <= '9' && digits < SAFE_DIGITS; digits++) {
        line[n++] = static_cast<char>(c);
        v = v * 10 + (c - '0');
        c = getc_unlocked(input);
    }
    if (c == '\n' && n > (negative ? 1u : 0u)) {
        line[n++] = '\n';
        line[n] = '\0';
        last_line_length = n;
        *value = negative ? -v : v;
        return true;
    }
    *ended = c == '\n' || c == EOF;
    if (c != EOF) line[n++] = static_cast<char>(c);
    *taken = n;
    return false;
}

Num dbio_read_num() {
    char line[NUM_LINE_SIZE];
    size_t taken = 0;
    bool ended = false;
    Num fast;
    if (input && !input_failed && take_plain_num_line(line, &taken, &ended, &fast)) return fast;
    if (!finish_short_line(line, sizeof line, taken, ended)) return 0;
    auto [past, ec] = std::from_chars(line, line + last_line_length, fast);
    if (ec == std::errc() && *past == '\n') return fast; // well formed, 19 digits
    char *end;
    errno = 0;
    Num n = strtoll(line, &end, 10);
    if (badly_formed(line, end) || errno == ERANGE)
        errlog("DBIO_READ_NUM: Bad number: \"%s\" at file pos. %ld\n", line, input_position());
    return n;
}

Objid dbio_read_objid() { return dbio_read_num(); }

double dbio_read_float() {
    char line[FLOAT_LINE_SIZE];
    if (!read_short_line(line, sizeof line)) return 0;
    // The C locale's strtod and from_chars give the same double for a decimal number, and
    // from_chars costs a fraction; anything else (a sign, a blank, hex, out of range, not
    // finite) goes through strtod and its checks.
    double fast;
    auto [past, ec] = std::from_chars(line, line + last_line_length, fast);
    if (ec == std::errc() && *past == '\n' && std::isfinite(fast)) return fast;
    char *end;
    double d = strtod(line, &end);
    bool finite = std::isfinite(d);
    if (badly_formed(line, end) || !finite)
        errlog("DBIO_READ_FLOAT: Bad number: \"%s\" at file pos. %ld\n", line, input_position());
    return finite ? d : 0.0;
}

// The bytes the stream has read ahead and not handed out yet: glibc's read buffer, the one its
// getc_unlocked takes bytes from. Taking bytes from it is reading them.
static std::string_view read_ahead(FILE *f) {
    return {f->_IO_read_ptr, static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr)};
}

// Appends a line, through its newline or up to the end of the file, to text. The line is found
// in the stream's buffer a block at a time rather than asked for a byte at a time.
static void append_line(std::string &text) {
    for (;;) {
        std::string_view ahead = read_ahead(input);
        size_t end = ahead.find('\n');
        bool ended = end != std::string_view::npos;
        size_t taken = ended ? end + 1 : ahead.size();
        text.append(ahead.data(), taken);
        input->_IO_read_ptr += taken;
        if (ended) return;
        int c = getc_unlocked(input); // refills the buffer
        if (c == EOF) return;
        text += static_cast<char>(c);
        if (c == '\n') return;
    }
}

// The last string read, kept from one line to the next for its room.
static std::string string_line;

const char *dbio_read_string() {
    string_line.clear();
    if (input && !input_failed) append_line(string_line);
    if (string_line.empty()) {
        if (!input_failed) unexpected_end();
        return "";
    }
    if (string_line.back() == '\n') string_line.pop_back();
    return string_line.c_str();
}

const char *dbio_read_string_intern() { return str_intern(dbio_read_string()); }

// ---- reading values ----

int32_t waif_conversion_type = 13;

namespace {

// A list, map or waif being read: its elements so far and the key awaiting its value, or the
// waif's record.
struct read_frame {
    Var container;
    Num next;  // a list's next slot (from 1), or the map entries read
    Num count;
    Var key;   // NONE while a map's next key is due
    waif_reading waif;
};

std::vector<read_frame> read_frames;

bool is_map_key_due() {
    if (read_frames.empty()) return false;
    const read_frame &f = read_frames.back();
    return f.container.type == TYPE_MAP && f.key.type == TYPE_NONE;
}

// A count of elements (each at least two bytes) that the rest of the file can hold. Any file
// holds none: an empty list or map asks the stream for no position.
bool read_count(const char *what, int per_element, Num *count) {
    Num n = dbio_read_num();
    if (input_failed) return false;
    auto holds = [&](Num remaining) { return n <= remaining / (2 * per_element); };
    bool out_of_range = n < 0 || n > INT32_MAX;
    if (out_of_range || (n > 0 && !holds(dbio_input_remaining()) && !holds(refreshed_remaining()))) {
        dbio_input_fail("DBIO_READ_VAR: Bad %s length %" PRId64 " at file pos. %ld\n", what, n, input_position());
        return false;
    }
    *count = n;
    return true;
}

// The file's type code of a tag: the tag without the complex flag.
constexpr Num code_of(var_type type) { return type & ~TYPE_COMPLEX_FLAG; }

// The next type code, past the ITER codes that stand for the value after them. The waif
// conversion code reads as a waif's before any other meaning of that code.
Num read_type_code() {
    for (;;) {
        Num code = dbio_read_num();
        if (code == waif_conversion_type && code != code_of(TYPE_WAIF)) return code_of(TYPE_WAIF);
        if (code == -1 && dbio_input_version == 0) return code_of(TYPE_NONE);
        if (code != code_of(TYPE_ITER) || input_failed) return code;
    }
}

bool refused_as_key(Num code) {
    return code == code_of(TYPE_LIST) || code == code_of(TYPE_MAP) || code == code_of(TYPE_CLEAR) ||
           code == code_of(TYPE_NONE);
}

Var tagged_num(var_type type) {
    Var v;
    v.type = type;
    v.v.num = dbio_read_num();
    return v;
}

// An error code outside the table would index past the error names wherever it is shown.
// type_line: the length of the type line before it.
Var read_error(size_t type_line) {
    Num code = dbio_read_num();
    if (code >= E_NONE && code <= E_INTRPT) return err_var(static_cast<error>(code));
    long at = input_position() - static_cast<long>(type_line + last_line_length);
    dbio_input_fail("DBIO_READ_VAR: Bad error code %" PRId64 " at file pos. %ld\n", code, at);
    return zero;
}

// The markers a value may be at its top (never inside a list or map): CLEAR in a property
// slot, CLEAR, CATCH and FINALLY on a saved stack. Anywhere else they would reach code that
// takes them for a broken invariant (equality stops the server on CLEAR).
constexpr unsigned marker_bit(var_type type) { return 1u << type; }
constexpr unsigned NO_MARKERS = 0;
constexpr unsigned SLOT_MARKERS = marker_bit(TYPE_CLEAR);
constexpr unsigned STACK_MARKERS = marker_bit(TYPE_CLEAR) | marker_bit(TYPE_CATCH) | marker_bit(TYPE_FINALLY);

bool is_marker(Num code) {
    return code == code_of(TYPE_CLEAR) || code == code_of(TYPE_CATCH) || code == code_of(TYPE_FINALLY);
}

// A waif's head, and its values in a frame of their own when it has any. After a failure the
// frame stays, for the caller to drop.
Var read_waif_head(bool *opened) {
    Var w = read_waif();
    read_frame f{w, 0, 0, none, {}};
    if (!waif_record_opened(&f.waif)) return w;
    bool values_follow = read_waif_index(&f.waif);
    if (!values_follow && !input_failed) return w;
    read_frames.push_back(f);
    *opened = true;
    return zero;
}

// Reads one value whole, or the head of a list, map or waif whose elements the frame it pushes
// brings (*opened is then true and the result is not yet a value). `markers` are those the
// value may be here.
Var read_one(bool *opened, unsigned markers) {
    *opened = false;
    Num code = read_type_code();
    if (input_failed) return zero;
    // Where the type line began, for the messages below; the payload's own lines follow it.
    size_t type_line = last_line_length;
    auto type_line_at = [type_line](size_t after = 0) { return input_position() - static_cast<long>(type_line + after); };
    if (is_map_key_due() && refused_as_key(code)) {
        dbio_input_fail("DBIO_READ_VAR: Bad map key (type %" PRId64 ") at file pos. %ld\n", code, type_line_at());
        return zero;
    }
    if (is_marker(code) && !(markers & (1u << code))) {
        dbio_input_fail("DBIO_READ_VAR: Type %" PRId64 " out of place at file pos. %ld\n", code, type_line_at());
        return zero;
    }
    Num count;
    switch (code) {
    case code_of(TYPE_INT): return int_var(dbio_read_num());
    case code_of(TYPE_OBJ): return obj_var(dbio_read_num());
    case code_of(TYPE_STR): return str_var(dbio_read_string_intern());
    case code_of(TYPE_ERR): return read_error(type_line);
    case code_of(TYPE_CLEAR): return clear;
    case code_of(TYPE_NONE): return none;
    case code_of(TYPE_CATCH): return tagged_num(TYPE_CATCH);
    case code_of(TYPE_FINALLY): return tagged_num(TYPE_FINALLY);
    case code_of(TYPE_FLOAT): return float_var(dbio_read_float());
    case code_of(TYPE_BOOL): return bool_var(dbio_read_num() != 0);
    case code_of(TYPE_ANON): return db_read_anonymous();
    case code_of(TYPE_LIST):
        if (!read_count("list", 1, &count)) return zero;
        if (count == 0) return new_list(0);
        read_frames.push_back({new_list(static_cast<int>(count)), 1, count, none, {}});
        *opened = true;
        return zero;
    case code_of(TYPE_MAP):
        if (!read_count("map", 2, &count)) return zero;
        if (count == 0) return new_map();
        read_frames.push_back({new_map(), 0, count, none, {}});
        *opened = true;
        return zero;
    case code_of(TYPE_WAIF): return read_waif_head(opened);
    default:
        errlog("DBIO_READ_VAR: Unknown type (%" PRId64 ") at DB file pos. %ld\n", code, type_line_at());
        return zero;
    }
}

// Puts a finished value into the top frame; true when that frame is complete. A waif's frame
// is complete when its next index line ends the record.
bool place(read_frame &f, Var v) {
    if (f.container.type == TYPE_WAIF) {
        read_waif_value(&f.waif, v);
        return !read_waif_index(&f.waif) && !input_failed;
    }
    if (f.container.type == TYPE_LIST) {
        f.container.v.list[f.next++] = v;
        return f.next > f.count;
    }
    if (f.key.type == TYPE_NONE) {
        f.key = v;
        return false;
    }
    f.container = mapinsert(f.container, f.key, v);
    f.key = none;
    return ++f.next == f.count;
}

// Releases the frames above base after a failure. A list's unread slots are filled with
// zeros first, so that releasing it touches only values.
void drop_frames(size_t base) {
    while (read_frames.size() > base) {
        read_frame &f = read_frames.back();
        if (f.container.type == TYPE_LIST)
            for (Num i = f.next; i <= f.count; i++) f.container.v.list[i] = zero;
        free_var(f.key);
        free_var(f.container);
        read_frames.pop_back();
    }
}

} // namespace

// One value whose top may be one of `markers`.
static Var read_value(unsigned markers) {
    size_t base = read_frames.size(); // a read nested in another keeps the frames around it
    for (;;) {
        bool opened;
        Var v = read_one(&opened, read_frames.size() == base ? markers : NO_MARKERS);
        if (input_failed) {
            free_var(v);
            drop_frames(base);
            return zero;
        }
        if (opened) continue;
        while (read_frames.size() > base && place(read_frames.back(), v)) {
            v = read_frames.back().container;
            read_frames.pop_back();
        }
        if (read_frames.size() == base) return v;
    }
}

Var dbio_read_var() { return read_value(NO_MARKERS); }
Var dbio_read_slot_var() { return read_value(SLOT_MARKERS); }
Var dbio_read_stack_var() { return read_value(STACK_MARKERS); }

// ---- reading programs ----

namespace {

struct program_source {
    const char *(*context)(void *);
    void *data;
    bool hit_eof = false;
    bool eof_reported = false;
};

void log_parser_line(bool error, const char *kind, program_source *src, const char *message) {
    const char *name = src->context(src->data);
    if (error) {
        errlog("PARSER: %s in %s:\n", kind, name);
        errlog("           %s\n", message);
    } else {
        oklog("PARSER: %s in %s:\n", kind, name);
        oklog("           %s\n", message);
    }
}

void program_error(void *data, const char *message) {
    log_parser_line(true, "Error", static_cast<program_source *>(data), message);
}

void program_warning(void *data, const char *message) {
    log_parser_line(false, "Warning", static_cast<program_source *>(data), message);
}

// Logged where the parser meets the end of a cut text, among its own messages as they come.
void report_eof(program_source *src) {
    if (src->hit_eof && !src->eof_reported) program_error(src, "Unexpected EOF");
    src->eof_reported = true;
}

// What follows the text for the parser: nothing.
int program_text_end(void *data) {
    report_eof(static_cast<program_source *>(data));
    return -1;
}

// Where in ahead the first line starting with "." begins (line_start telling whether ahead's
// first byte starts a line); npos when none does, with line_start then telling whether the
// byte after ahead starts one.
size_t find_dot_line(std::string_view ahead, bool &line_start) {
    for (size_t at = 0; at < ahead.size();) {
        if (line_start && ahead[at] == '.') return at;
        size_t end = ahead.find('\n', at);
        line_start = end != std::string_view::npos;
        if (!line_start) break;
        at = end + 1;
    }
    return std::string_view::npos;
}

// Reads the text up to a line starting with "." (which ends with the byte after the dot)
// into text; false when the file ends first. The lines are found in the stream's buffer and
// taken a buffer at a time, and the whole text is read before it is parsed, so that the parser
// scans memory instead of asking the stream for every byte.
bool read_program_text(std::string &text) {
    text.clear();
    if (!input || input_failed) return false;
    bool line_start = true;
    for (;;) {
        std::string_view ahead = read_ahead(input);
        size_t dot = find_dot_line(ahead, line_start);
        bool found = dot != std::string_view::npos;
        size_t text_end = found ? dot : ahead.size();
        text.append(ahead.data(), text_end);
        input->_IO_read_ptr += text_end + (found ? 1 : 0); // and the dot
        if (found) break;
        int c = getc_unlocked(input); // refills the buffer
        if (c == EOF) return false;
        if (line_start && c == '.') break;
        text += static_cast<char>(c);
        line_start = c == '\n';
    }
    getc_unlocked(input); // the newline after the dot
    return true;
}

} // namespace

Program *dbio_read_program(uint32_t version, const char *(*context)(void *), void *data) {
    static std::string text; // kept from one program to the next for its room
    program_source src{context, data};
    src.hit_eof = !read_program_text(text);
    Program *prog = parse_program_text(version, text.data(), text.size(),
                                       {program_error, program_warning, program_text_end}, &src);
    if (src.hit_eof) {
        // The parser stopped before the end, or the text compiles as cut at a statement
        // boundary: the missing "." shows it was cut.
        report_eof(&src);
        if (prog) free_program(prog);
        unexpected_end();
        return nullptr;
    }
    return prog;
}

// ---- writing lines ----

[[noreturn]] static void output_failed() { throw dbpriv_dbio_failed(errno ? errno : EIO); }

// The writers build their text here. It reaches the stream when the outermost writer ends,
// so that a value (with what others write from inside it: an anonymous object's number, a
// waif's record) goes in one call; while a whole file is written in blocks, only once a
// block's worth has gathered and a writer wants more room. After a failure the text is
// dropped.
namespace {

// The text runs from data to at; room_for's limit is end. Kept as pointers, so that a
// writer's reservation and its new end are a comparison and a store.
struct output_text {
    std::unique_ptr<char[]> data;
    char *at = nullptr;
    char *end = nullptr;
    size_t used() const { return static_cast<size_t>(at - data.get()); }
    size_t capacity() const { return static_cast<size_t>(end - data.get()); }
};

output_text out;
int writers_open = 0;
// Whether the text waits for a block's worth (a whole file) rather than going at the end of
// every writer.
bool in_blocks = false;

// What a file written in blocks gathers before the stream gets it: few calls of the stream,
// each past its own buffer.
constexpr size_t OUTPUT_BLOCK = size_t{1} << 20;
// A very long value's room is not kept for the next.
constexpr size_t OUTPUT_KEPT = 4 * OUTPUT_BLOCK;

void drop_output() {
    if (out.capacity() > OUTPUT_KEPT) out = output_text();
    out.at = out.data.get();
}

// What the stream refuses is dropped with the rest.
void hand_over() {
    size_t used = out.used();
    bool ok = output && (used == 0 || fwrite_unlocked(out.data.get(), 1, used, output) == used) &&
              !ferror_unlocked(output);
    drop_output();
    if (!ok) output_failed();
}

void grow_output(size_t n) {
    size_t used = out.used();
    size_t capacity = std::max({2 * out.capacity(), used + n, size_t{4096}});
    std::unique_ptr<char[]> data(new char[capacity]);
    if (used > 0) memcpy(data.get(), out.data.get(), used);
    out.data = std::move(data);
    out.at = out.data.get() + used;
    out.end = out.data.get() + capacity;
}

// Room for n more bytes: a file's block goes to the stream once it has gathered, else the
// text grows. No writer keeps a pointer into the text across a reservation.
[[gnu::noinline]] void make_room(size_t n) {
    if (in_blocks && out.used() >= OUTPUT_BLOCK) hand_over();
    if (static_cast<size_t>(out.end - out.at) < n) grow_output(n);
}

// Room for n more bytes after the text; the writer then marks the text's new end.
inline char *room_for(size_t n) {
    if (static_cast<size_t>(out.end - out.at) < n) make_room(n);
    return out.at;
}

inline void end_at(char *end) { out.at = end; }

inline void append(const char *bytes, size_t n) {
    memcpy(room_for(n), bytes, n);
    out.at += n;
}

// Around every writer: the outermost one hands the text over when it is done, and drops it
// when it ends by a throw.
struct write_scope {
    bool finished = false;
    write_scope() { writers_open++; }
    ~write_scope() {
        if (--writers_open == 0 && !finished) drop_output();
    }
    write_scope(const write_scope &) = delete;
    write_scope &operator=(const write_scope &) = delete;
    void done() {
        if (writers_open == 1 && !in_blocks) hand_over();
        finished = true;
    }
};

// The end of a writer that calls no other and cannot fail before it hands its text over, so
// that it needs no scope: the outermost one hands the text over.
inline void line_done() {
    if (!in_blocks && writers_open == 0) hand_over();
}

// The pairs of decimal digits, 00 to 99.
constexpr auto digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; i++) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// The `count` decimal digits of v < 10^count (leading zeros included), ending at `end`.
// Divisions of 32 bits take half the steps of those of 64.
template <class Unsigned>
void put_digits(char *end, Unsigned v, int count) {
    for (; count >= 2; count -= 2, v /= 100) {
        end -= 2;
        memcpy(end, &digit_pairs[2 * (v % 100)], 2);
    }
    if (count == 1) end[-1] = static_cast<char>('0' + v);
}

constexpr auto powers_of_ten = [] {
    std::array<uint64_t, 20> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); i++) p[i] = p[i - 1] * 10;
    return p;
}();

// The `count` digits of v < 10^count ending at `end`, in 32-bit steps when v allows.
void put_any_digits(char *end, uint64_t v, int count) {
    if (v <= UINT32_MAX) put_digits(end, static_cast<uint32_t>(v), count);
    else put_digits(end, v, count);
}

// The number of decimal digits of v > 0, from its bit length: the bit length gives the
// power of ten just below v or the one below that.
int decimal_length(uint64_t v) {
    int bits = 64 - __builtin_clzll(v);
    int below = (bits * 1233) >> 12; // floor(bits * log10(2))
    return below + (v >= powers_of_ten[below]);
}

// The text of "%ld" for n outside 0 to 9 and a newline at `at`, which has room for 21 bytes.
// Two digits (owners, small counts) and -1 (the null object) are the most common of these.
[[gnu::noinline]] char *put_long_num_line(char *at, Num n) {
    if (n >= 10 && n < 100) {
        memcpy(at, &digit_pairs[2 * n], 2);
        at[2] = '\n';
        return at + 3;
    }
    if (n == -1) {
        memcpy(at, "-1\n", 3);
        return at + 3;
    }
    uint64_t magnitude = static_cast<uint64_t>(n);
    if (n < 0) {
        *at++ = '-';
        magnitude = 0 - magnitude;
    }
    int length = decimal_length(magnitude);
    put_any_digits(at + length, magnitude, length);
    at += length;
    *at++ = '\n';
    return at;
}

// Appends n in decimal and a newline at `at`, which has room for 21 bytes; returns the end.
// Most number lines of a file hold one digit (type codes, counts, permission bits).
inline char *put_num_line(char *at, Num n) {
    if (static_cast<uint64_t>(n) < 10) {
        at[0] = static_cast<char>('0' + n);
        at[1] = '\n';
        return at + 2;
    }
    return put_long_num_line(at, n);
}

void append_num_line(Num n) { end_at(put_num_line(room_for(21), n)); }

void append_without_line_feeds(const char *s, size_t length) {
    errlog("DBIO_WRITE_STRING: A string of %zu bytes holds line feeds; written without them\n", length);
    for (const char *end = s + length, *nl; s < end; s = nl + 1) {
        nl = static_cast<const char *>(memchr(s, '\n', end - s));
        if (!nl) nl = end;
        append(s, static_cast<size_t>(nl - s));
    }
}

// Most strings of a file are short: their bytes are copied and searched for a line feed in
// one pass, a word or 16 bytes a step, rather than through a search and a copy. Each step
// reads and writes only inside the n bytes: the last one overlaps the one before.
constexpr size_t SHORT_STRING = 256;

using chunk16 = signed char __attribute__((vector_size(16)));
constexpr chunk16 line_feeds16 = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                  '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};

// Copies n >= 16 bytes; whether a line feed is among them.
bool copy_chunks(char *to, const char *from, size_t n) {
    chunk16 found{};
    auto step = [&](size_t at) {
        chunk16 c;
        memcpy(&c, from + at, 16);
        memcpy(to + at, &c, 16);
        found |= c == line_feeds16;
    };
    for (size_t at = 0; at + 16 < n; at += 16) step(at);
    step(n - 16);
    uint64_t halves[2];
    memcpy(halves, &found, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Whether a byte of w is a line feed: the bytes that were line feeds are zero after the xor.
// A zero byte sets its top bit in (x - ones) & ~x, and no other byte does unless a zero byte
// lies below it, so the test is exact for whether there is one.
template <class Word>
bool has_line_feed(Word w) {
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
    Word x = w ^ (ones * '\n');
    return ((x - ones) & ~x & (ones * 0x80)) != 0;
}

// Copies sizeof(Word) <= n <= 2 * sizeof(Word) bytes as two words; whether a line feed is
// among them.
template <class Word>
bool copy_words(char *to, const char *from, size_t n) {
    Word first, last;
    memcpy(&first, from, sizeof first);
    memcpy(&last, from + n - sizeof last, sizeof last);
    memcpy(to, &first, sizeof first);
    memcpy(to + n - sizeof last, &last, sizeof last);
    return has_line_feed(first) || has_line_feed(last);
}

// Copies n <= SHORT_STRING bytes from `from` to `to`; whether a line feed is among them (what
// was copied then counts for nothing).
bool copy_checking_line_feeds(char *to, const char *from, size_t n) {
    if (n >= 16) return copy_chunks(to, from, n);
    if (n >= 8) return copy_words<uint64_t>(to, from, n);
    if (n >= 4) return copy_words<uint32_t>(to, from, n);
    bool found = false;
    for (size_t i = 0; i < n; i++) {
        to[i] = from[i];
        found |= from[i] == '\n';
    }
    return found;
}

// The line of any string: searched, then copied whole or without its line feeds.
[[gnu::noinline]] void append_any_string_line(const char *s, size_t length) {
    if (memchr(s, '\n', length)) {
        append_without_line_feeds(s, length);
        append("\n", 1);
        return;
    }
    char *at = room_for(length + 1);
    memcpy(at, s, length);
    at[length] = '\n';
    end_at(at + length + 1);
}

// A short string with room for it calls nothing; any other goes out of line.
void append_string_line(const char *s, size_t length) {
    char *at = out.at;
    if (length > SHORT_STRING || static_cast<size_t>(out.end - at) <= length ||
        copy_checking_line_feeds(at, s, length))
        return append_any_string_line(s, length);
    at[length] = '\n';
    end_at(at + length + 1);
}

} // namespace

void dbpriv_set_dbio_output(FILE *f) {
    output = f;
    in_blocks = false;
    drop_output();
}

void dbpriv_set_dbio_output_in_blocks(FILE *f) {
    dbpriv_set_dbio_output(f);
    in_blocks = f != nullptr;
}

void dbio_flush_output() { hand_over(); }

// Formatted straight into the text: a line of the common size needs one pass.
void dbio_printf(const char *fmt, ...) {
    constexpr size_t TRY = 256;
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    char *at = room_for(TRY);
    int length = vsnprintf(at, TRY, fmt, args);
    va_end(args);
    if (length >= 0 && static_cast<size_t>(length) >= TRY) {
        at = room_for(static_cast<size_t>(length) + 1);
        vsnprintf(at, static_cast<size_t>(length) + 1, fmt, again);
    }
    va_end(again);
    if (length < 0) output_failed();
    end_at(at + length);
    line_done();
}

namespace {

[[gnu::noinline]] void write_num_after_making_room(Num n) {
    append_num_line(n);
    line_done();
}

} // namespace

// The most common writer: when the text has room it keeps nothing across a call.
void dbio_write_num(Num n) {
    if (static_cast<size_t>(out.end - out.at) < 21) return write_num_after_making_room(n);
    end_at(put_num_line(out.at, n));
    line_done();
}

void dbio_write_objid(Objid oid) { dbio_write_num(oid); }

void dbio_write_object_head(Objid oid) {
    char *at = room_for(22);
    *at = '#';
    end_at(put_num_line(at + 1, oid));
    line_done();
}

void dbio_write_program_head(Objid oid, Num index) {
    char *at = room_for(43);
    *at = '#';
    at = put_num_line(at + 1, oid);
    at[-1] = ':';
    end_at(put_num_line(at, index));
    line_done();
}

// ---- the float line ----

namespace {

// std::to_chars finds the 19 digits of "%.19g" with tables of large numbers, at hundreds of
// instructions a value. For a double d = m * 2^q from 1e-14 up to 1e19 they are within reach
// of 128-bit integers: with X = floor(log10 d) and k = 18 - X (0 to 32), m * 5^k fits, and
// d * 10^k, which lies in [1e18, 1e19), is that product shifted by q + k bits.
using uint128 = unsigned __int128;

constexpr int MOST_FIVES = 32;
constexpr uint64_t TEN_TO_18 = 1'000'000'000'000'000'000ULL;
constexpr uint64_t TEN_TO_19 = 10 * TEN_TO_18;

constexpr auto powers_of_five = [] {
    std::array<uint128, MOST_FIVES + 1> p{};
    p[0] = 1;
    for (int i = 1; i <= MOST_FIVES; i++) p[i] = p[i - 1] * 5;
    return p;
}();

// m * 2^q * 10^k as its whole part and whether the rest rounds that up as printf rounds: more
// than a half, or a half exactly on an odd whole part. The result is below 2^67.
struct scaled {
    uint128 whole;
    bool round_up;
};

scaled scale(uint64_t m, int q, int k) {
    uint128 p = uint128{m} * powers_of_five[k];
    int s = q + k;
    if (s >= 0) return {p << s, false};
    int shift = -s;
    uint128 whole = p >> shift;
    uint128 rest = p - (whole << shift);
    uint128 half = uint128{1} << (shift - 1);
    return {whole, rest > half || (rest == half && (whole & 1) != 0)};
}

// The 19 rounded digits of d > 0 (10^18 <= *digits < 10^19) and its decimal exponent; false
// when d lies outside the range above.
bool nineteen_digits(double d, uint64_t *digits, int *exponent) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    int biased = static_cast<int>(bits >> 52) & 0x7FF;
    if (biased == 0 || biased == 0x7FF) return false;
    uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    int q = biased - 1075;
    // floor(log10 2^e2) for d's binary exponent e2: X is this or one more.
    int x = ((biased - 1023) * 78913) >> 18;
    int k = 18 - x;
    if (k < 0 || k > MOST_FIVES) return false;
    scaled v = scale(m, q, k);
    if (v.whole >= TEN_TO_19) {
        if (k == 0) return false;
        x++;
        v = scale(m, q, --k);
    }
    uint64_t n = static_cast<uint64_t>(v.whole) + v.round_up;
    if (n == TEN_TO_19) { // rounded up to the next power of ten
        n = TEN_TO_18;
        x++;
    }
    *digits = n;
    *exponent = x;
    return true;
}

// The 19 digits of n (10^18 <= n < 10^19) at `at`.
void put_nineteen(char *at, uint64_t n) {
    constexpr uint32_t TEN_TO_8 = 100'000'000;
    put_digits(at + 19, static_cast<uint32_t>(n % TEN_TO_8), 8);
    put_digits(at + 11, static_cast<uint32_t>(n / TEN_TO_8 % TEN_TO_8), 8);
    put_digits(at + 3, static_cast<uint32_t>(n / TEN_TO_8 / TEN_TO_8), 3);
}

// The end of the digits from `first` to `end` without their trailing zeros.
char *without_trailing_zeros(char *first, char *end) {
    while (end > first && end[-1] == '0') end--;
    return end;
}

// "%.19g" of the digits: fixed for exponents from -4 to 18, else d.ddde-XX; no trailing zeros
// after the point, nor the point when none is left. The digits are written in place (built
// apart and copied, the copy would wait on their stores); `at` has room for 28 bytes.
char *put_general(char *at, uint64_t n, int x) {
    if (x >= 0) {
        uint64_t unit = powers_of_ten[18 - x];
        int whole_digits = x + 1, fraction_digits = 18 - x;
        put_any_digits(at + whole_digits, n / unit, whole_digits);
        at += whole_digits;
        if (n % unit == 0) return at;
        *at++ = '.';
        put_any_digits(at + fraction_digits, n % unit, fraction_digits);
        return without_trailing_zeros(at, at + fraction_digits);
    }
    if (x >= -4) {
        memcpy(at, "0.000", 5); // "0." and the zeros after the point, the digits over the rest
        at += 1 - x;
        put_nineteen(at, n);
        return without_trailing_zeros(at, at + 19);
    }
    put_nineteen(at + 1, n);
    at[0] = at[1]; // the first digit ahead of the point
    at[1] = '.';
    at = without_trailing_zeros(at + 2, at + 20);
    if (at[-1] == '.') at--;
    memcpy(at, "e-", 2);
    at[2] = static_cast<char>('0' + -x / 10);
    at[3] = static_cast<char>('0' + -x % 10);
    return at + 4;
}

// The text of "%.19g" and a newline at `at`, which has room for 48 bytes. std::to_chars in the
// general form with a precision is defined as printf's %.*g in the C locale, whatever locale
// the process runs in.
char *put_float_line(char *at, double d) {
    uint64_t digits;
    int exponent;
    if (d != 0 && nineteen_digits(std::fabs(d), &digits, &exponent)) {
        if (d < 0) *at++ = '-';
        at = put_general(at, digits, exponent);
    } else {
        at = std::to_chars(at, at + 47, d, std::chars_format::general, 19).ptr;
    }
    *at++ = '\n';
    return at;
}

void append_float_line(double d) { end_at(put_float_line(room_for(48), d)); }

} // namespace

void dbio_write_float(double d) {
    append_float_line(d);
    line_done();
}

void dbio_write_string(const char *s) {
    if (s) append_string_line(s, strlen(s));
    else append("\n", 1);
    line_done();
}

void dbio_write_str(const char *s) {
    if (s) append_string_line(s, static_cast<size_t>(memo_strlen(s)));
    else append("\n", 1);
    line_done();
}

// ---- writing values ----

namespace {

// A list, map or waif being written: the elements still to come. A map's entries, from the
// first that is not two leaves, are taken in order into map_entries when the map is met, so
// that a frame is small whatever the tree's height; the entries of the maps open on the stack
// never outnumber the values written.
struct write_frame {
    Var container;    // the LIST or WAIF, or NONE for a map
    size_t first;     // a map's first entry in map_entries
    Num next;         // the next element (from 1) or entry (from 0)
    Num count;
    bool value_next;  // a map entry's key is written, its value comes next
    waif_writing waif;
};

std::vector<write_frame> frames;
std::vector<rbnode *> map_entries;

// A type code and a newline at `at`, which has room for 21 bytes.
char *put_code_line(char *at, var_type type) { return put_num_line(at, type & ~TYPE_COMPLEX_FLAG); }

void append_code_line(var_type type) { end_at(put_code_line(room_for(21), type)); }

// A type-code line and a number line.
void write_code_and_num(var_type type, Num n) { end_at(put_num_line(put_code_line(room_for(42), type), n)); }

// Writes v when it is a leaf, a value whose lines are written here whole without another
// writer: a type-code line and at most one payload line. Most values of a file are these.
// False, with nothing written, for any other value.
bool write_leaf(Var v) {
    switch (v.type) {
    case TYPE_STR:
        append_code_line(v.type);
        append_string_line(v.v.str, memo_strlen(v.v.str));
        return true;
    case TYPE_FLOAT: end_at(put_float_line(put_code_line(room_for(21 + 48), v.type), v.v.fnum)); return true;
    case TYPE_ERR: write_code_and_num(v.type, v.v.err); return true;
    case TYPE_BOOL: write_code_and_num(v.type, v.v.num & 0xFF); return true;
    case TYPE_CLEAR:
    case TYPE_NONE: append_code_line(v.type); return true;
    case TYPE_INT:
    case TYPE_OBJ:
    case TYPE_CATCH:
    case TYPE_FINALLY: write_code_and_num(v.type, v.v.num); return true;
    default: return false;
    }
}

Var iter_key(Var iter) {
    var_pair entry;
    return iterget(iter, &entry) ? entry.a : clear;
}

// Elements that are leaves are written at once; from the first other one on, they go to a
// frame.
void open_list(Var list) {
    Num length = list_length(list);
    write_code_and_num(TYPE_LIST, length);
    Num next = 1;
    while (next <= length && write_leaf(list.v.list[next])) next++;
    if (next <= length) frames.push_back({list, 0, next, length, false, {}});
}

// A map's entries in order, walked with a stack of its own: a tree is never higher than
// RBTREE_MAX_HEIGHT.
class map_walk {
  public:
    explicit map_walk(const rbtree *tree) { descend(tree->root); }
    // The next entry, or null after the last.
    rbnode *next() {
        if (top == 0) return nullptr;
        rbnode *n = path[--top];
        descend(n->link[1]);
        return n;
    }

  private:
    void descend(rbnode *n) {
        for (; n; n = n->link[0]) path[top++] = n;
    }
    rbnode *path[RBTREE_MAX_HEIGHT];
    size_t top = 0;
};

// Entries whose key and value are leaves are written as the walk meets them; from the first
// other one on, the entries go to a frame.
void open_map(Var map) {
    write_code_and_num(TYPE_MAP, static_cast<Num>(maplength(map)));
    map_walk walk(map.v.tree);
    rbnode *entry;
    bool value_next = false; // the key of the entry that stopped the walk is written
    while ((entry = walk.next())) {
        if (!write_leaf(entry->key)) break;
        value_next = !write_leaf(entry->value);
        if (value_next) break;
    }
    if (!entry) return;
    size_t first = map_entries.size();
    for (; entry; entry = walk.next()) map_entries.push_back(entry);
    frames.push_back({none, first, 0, static_cast<Num>(map_entries.size() - first), value_next, {}});
}

// The head of a waif's record, and a frame for its values when they follow.
void write_waif_head(Var w) {
    write_frame f{w, 0, 0, 0, false, {}};
    write_waif(w);
    if (waif_record_opened(&f.waif)) frames.push_back(f);
}

// Writes v's type code and its payload, or the head of a list, map or waif whose elements the
// frame it pushes brings.
void write_one(Var v) {
    if (v.type == TYPE_ITER) v = iter_key(v);
    if (write_leaf(v)) return;
    switch (v.type) {
    case TYPE_LIST: open_list(v); return;
    case TYPE_MAP: open_map(v); return;
    case TYPE_ANON:
        append_code_line(v.type);
        db_write_anonymous(v);
        return;
    case TYPE_WAIF:
        append_code_line(v.type);
        write_waif_head(v);
        return;
    default:
        append_code_line(v.type);
        errlog("DBIO_WRITE_VAR: Unknown type (%d)\n", static_cast<int>(v.type));
        return;
    }
}

// The next values of the top frame, or the frame closed when it has none left. The leaves
// among them are written in one go; the first other value ends the step, since it may push
// a frame.
void write_list_elements(write_frame &f) {
    while (f.next <= f.count) {
        Var element = f.container.v.list[f.next++];
        if (!write_leaf(element)) return write_one(element);
    }
    frames.pop_back();
}

void write_map_entries(write_frame &f) {
    while (f.next < f.count) {
        rbnode *entry = map_entries[f.first + f.next];
        f.value_next = !f.value_next;
        Var item = f.value_next ? entry->key : entry->value;
        if (!f.value_next) f.next++;
        if (!write_leaf(item)) return write_one(item);
    }
    map_entries.resize(f.first);
    frames.pop_back();
}

void write_next_element() {
    write_frame &f = frames.back();
    if (f.container.type == TYPE_WAIF) {
        Var value;
        if (write_waif_value(&f.waif, &value)) write_one(value);
        else frames.pop_back();
        return;
    }
    if (f.container.type == TYPE_LIST) write_list_elements(f);
    else write_map_entries(f);
}

} // namespace

namespace {

// Whether writing v may push a frame: a list, map or waif, or an iterator, whose key may be one.
bool may_nest(Var v) {
    switch (v.type) {
    case TYPE_LIST:
    case TYPE_MAP:
    case TYPE_WAIF:
    case TYPE_ITER: return true;
    default: return false;
    }
}

// Frames pushed by a write that throws are dropped, so the next dump starts clean. A write
// nested in another keeps the frames around it.
void drop_frames(size_t frames_base, size_t entries_base) {
    frames.resize(frames_base);
    map_entries.resize(entries_base);
}

void write_nested(Var v) {
    size_t frames_base = frames.size();
    size_t entries_base = map_entries.size();
    try {
        write_one(v);
        while (frames.size() > frames_base) write_next_element();
    } catch (...) {
        drop_frames(frames_base, entries_base);
        throw;
    }
}

// Any value but a leaf: the writers it calls (an anonymous object's number, a waif's record)
// join its text.
[[gnu::noinline]] void write_whole(Var v) {
    write_scope writing;
    if (may_nest(v)) write_nested(v);
    else write_one(v);
    writing.done();
}

// What a list or map opened without a scope left to its frames, under a scope: its text so
// far has not been handed over, since only a scope's end or a leaf's does that.
[[gnu::noinline]] void write_rest(size_t frames_base, size_t entries_base) {
    write_scope writing;
    try {
        while (frames.size() > frames_base) write_next_element();
    } catch (...) {
        drop_frames(frames_base, entries_base);
        throw;
    }
    writing.done();
}

// A list or map opened here calls no other writer as it writes its leading leaves; most hold
// nothing else, and then need no scope, as a leaf needs none.
void write_collection(Var v) {
    size_t frames_base = frames.size();
    size_t entries_base = map_entries.size();
    try {
        if (v.type == TYPE_LIST) open_list(v);
        else open_map(v);
    } catch (...) {
        drop_frames(frames_base, entries_base);
        throw;
    }
    if (frames.size() == frames_base) return line_done();
    write_rest(frames_base, entries_base);
}

} // namespace

void dbio_write_var(Var v) {
    if (write_leaf(v)) return line_done();
    if (v.type == TYPE_LIST || v.type == TYPE_MAP) return write_collection(v);
    write_whole(v);
}

// ---- writing programs ----

namespace {

// Inside the program's writer, so each line only joins the text.
void write_program_line(void *, const char *line) { dbio_write_string(line); }

// Room for the text of most programs, reserved before the unparser starts.
constexpr size_t PROGRAM_ROOM = 1024;

// The unparser's room is the writers' text itself. It only grows: a block must not go to the
// stream while a program's text may still be taken back.
void grow_program_room(text_room &room, size_t n) {
    end_at(room.at);
    grow_output(n);
    room.at = out.at;
    room.limit = out.end;
}

// The whole text at once, unparsed straight into the writers' text. A text with a line feed
// inside a line is taken back and goes line by line through the string writer, which drops
// such line feeds.
void write_vector(Program *prog, int vector) {
    write_scope scope;
    text_room room{room_for(PROGRAM_ROOM), out.end, grow_program_room};
    size_t start = out.used();
    if (unparse_program_text(prog, room, 1, 0, vector)) {
        end_at(room.at);
    } else {
        end_at(out.data.get() + start);
        unparse_program(prog, write_program_line, nullptr, 1, 0, vector);
    }
    append(".\n", 2);
    scope.done();
}

} // namespace

void dbio_write_program(Program *prog) { write_vector(prog, -1); }

void dbio_write_forked_program(Program *prog, int f_index) { write_vector(prog, f_index); }
