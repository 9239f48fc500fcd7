// The value codec of the database file. Owns the two streams and the value writer's stacks.
// Writes go through the unlocked stdio calls (one thread writes a dump) and check the stream
// after every call, so the first failure throws, wherever in the file it happens.
#include "database/db_io.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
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
void dbpriv_set_dbio_output(FILE *f) { output = f; }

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

static char *string_buffer;
static size_t string_capacity;

// getline copies the line in a block where a byte at a time costs more; its buffer, which
// it grows with realloc, is kept from one line to the next.
const char *dbio_read_string() {
    size_t length = 0;
    if (input && !input_failed) {
        ssize_t n = getline(&string_buffer, &string_capacity, input);
        length = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (length == 0) {
        if (!input_failed) unexpected_end();
        return "";
    }
    if (string_buffer[length - 1] == '\n') string_buffer[length - 1] = '\0';
    return string_buffer;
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

// Reads the text up to a line starting with "." (which ends with the byte after the dot)
// into text; false when the file ends first. The whole text is read, a line at a time, before
// it is parsed, so that the parser scans memory instead of asking the stream for every byte.
bool read_program_text(std::string &text) {
    static char *line;
    static size_t line_room;
    text.clear();
    if (!input || input_failed) return false;
    for (;;) {
        int c = getc_unlocked(input);
        if (c == EOF) return false;
        if (c == '.') {
            getc_unlocked(input); // the newline after the dot
            return true;
        }
        // The first byte is kept here rather than pushed back for getline.
        text += static_cast<char>(c);
        if (c == '\n') continue;
        ssize_t n = getline(&line, &line_room, input);
        if (n <= 0) return false;
        text.append(line, static_cast<size_t>(n));
    }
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

// A short line goes byte by byte: putc_unlocked stores into the stream's buffer inline, where
// a call of fwrite costs more than the bytes of the line.
constexpr size_t SHORT_WRITE = 16;

static void put_bytes(const char *bytes, size_t n) {
    if (!output) output_failed();
    if (n <= SHORT_WRITE) {
        for (size_t i = 0; i < n; i++)
            if (putc_unlocked(bytes[i], output) == EOF) output_failed();
    } else if (fwrite_unlocked(bytes, 1, n, output) != n) {
        output_failed();
    }
    if (ferror_unlocked(output)) output_failed();
}

// A value's writer builds its lines here and hands them to the stream in one call when it
// ends; the writers that others call from inside a value (an anonymous object's number, a
// waif's record) add to the text of the value around them. After a failure the text is
// dropped.
static std::string pending;
static int writers_open = 0;

// A very long value's text is not kept for the next.
constexpr size_t PENDING_KEPT = 1 << 20;

struct write_scope {
    write_scope() { writers_open++; }
    ~write_scope() {
        if (--writers_open > 0) return;
        if (pending.capacity() > PENDING_KEPT) std::string().swap(pending);
        pending.clear();
    }
    write_scope(const write_scope &) = delete;
    write_scope &operator=(const write_scope &) = delete;
    // The outermost writer's text goes to the stream.
    void done() {
        if (writers_open == 1) put_bytes(pending.data(), pending.size());
    }
};

// A line of a writer called on its own goes to the stream; inside a value's writer, after
// the value's text.
static void emit(const char *bytes, size_t n) {
    if (writers_open > 0) pending.append(bytes, n);
    else put_bytes(bytes, n);
}

// Formatted text goes straight to the stream, or, inside a value's writer, after its text.
void dbio_printf(const char *fmt, ...) {
    if (!output) output_failed();
    va_list args;
    va_start(args, fmt);
    if (writers_open == 0) {
        int written = vfprintf(output, fmt, args);
        va_end(args);
        if (written < 0 || ferror_unlocked(output)) output_failed();
        return;
    }
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (length >= 0) {
        size_t at = pending.size();
        pending.resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(pending.data() + at, static_cast<size_t>(length) + 1, fmt, again);
        pending.resize(at + static_cast<size_t>(length));
    }
    va_end(again);
    if (length < 0) output_failed();
}

// Appends n and a newline at `at`, which has room for 21 bytes; returns the end.
static char *put_num_line(char *at, Num n) {
    at = std::to_chars(at, at + 20, n).ptr;
    *at++ = '\n';
    return at;
}

void dbio_write_num(Num n) {
    char line[24];
    emit(line, static_cast<size_t>(put_num_line(line, n) - line));
}

void dbio_write_objid(Objid oid) { dbio_write_num(oid); }

// std::to_chars in the general form with a precision is defined as printf's %.*g in the C
// locale, so the text is that of "%.19g" whatever locale the process runs in.
void dbio_write_float(double d) {
    char line[48];
    char *end = std::to_chars(line, line + sizeof line - 1, d, std::chars_format::general, 19).ptr;
    *end++ = '\n';
    emit(line, static_cast<size_t>(end - line));
}

static void write_without_line_feeds(const char *s, size_t length) {
    errlog("DBIO_WRITE_STRING: A string of %zu bytes holds line feeds; written without them\n", length);
    for (const char *end = s + length, *nl; s < end; s = nl + 1) {
        nl = static_cast<const char *>(memchr(s, '\n', end - s));
        if (!nl) nl = end;
        emit(s, static_cast<size_t>(nl - s));
    }
}

static void write_string_line(const char *s, size_t length) {
    if (memchr(s, '\n', length)) write_without_line_feeds(s, length);
    else emit(s, length);
    emit("\n", 1);
}

void dbio_write_string(const char *s) {
    if (s) write_string_line(s, strlen(s));
    else emit("\n", 1);
}

// ---- writing values ----

namespace {

// A list, map or waif being written: the elements still to come. A map's entries are taken in
// order into map_entries when the map is met, so that a frame is small whatever the tree's
// height; the entries of the maps open on the stack never outnumber the values written.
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

// Frames pushed by a write that throws are dropped, so the next dump starts clean. A write
// nested in another keeps the frames around it.
struct frame_scope {
    size_t frames_base = frames.size();
    size_t entries_base = map_entries.size();
    ~frame_scope() {
        frames.resize(frames_base);
        map_entries.resize(entries_base);
    }
};

// A type-code line and a number line.
void write_code_and_num(int32_t code, Num n) {
    char lines[48];
    char *end = put_num_line(put_num_line(lines, code), n);
    pending.append(lines, static_cast<size_t>(end - lines));
}

Var iter_key(Var iter) {
    var_pair entry;
    return iterget(iter, &entry) ? entry.a : clear;
}

void open_list(Var list) {
    Num length = list_length(list);
    write_code_and_num(TYPE_LIST & ~TYPE_COMPLEX_FLAG, length);
    if (length > 0) frames.push_back({list, 0, 1, length, false, {}});
}

void open_map(Var map) {
    size_t first = map_entries.size();
    rbtrav trav;
    for (rbtrav_start(&trav, map.v.tree); trav.it; rbtrav_next(&trav)) map_entries.push_back(trav.it);
    Num count = static_cast<Num>(map_entries.size() - first);
    write_code_and_num(TYPE_MAP & ~TYPE_COMPLEX_FLAG, count);
    if (count > 0) frames.push_back({none, first, 0, count, false, {}});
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
    int32_t code = v.type & ~TYPE_COMPLEX_FLAG;
    switch (v.type) {
    case TYPE_INT:
    case TYPE_OBJ:
    case TYPE_CATCH:
    case TYPE_FINALLY: write_code_and_num(code, v.v.num); return;
    case TYPE_ERR: write_code_and_num(code, v.v.err); return;
    case TYPE_BOOL: write_code_and_num(code, v.v.num & 0xFF); return;
    case TYPE_LIST: open_list(v); return;
    case TYPE_MAP: open_map(v); return;
    default: break;
    }
    dbio_write_num(code);
    switch (v.type) {
    case TYPE_FLOAT: dbio_write_float(v.v.fnum); break;
    case TYPE_STR: write_string_line(v.v.str, memo_strlen(v.v.str)); break;
    case TYPE_CLEAR:
    case TYPE_NONE: break;
    case TYPE_ANON: db_write_anonymous(v); break;
    case TYPE_WAIF: write_waif_head(v); break;
    default: errlog("DBIO_WRITE_VAR: Unknown type (%d)\n", static_cast<int>(v.type)); break;
    }
}

// The next value of the top frame, or the frame closed when it has none left.
void write_next_element() {
    write_frame &f = frames.back();
    if (f.container.type == TYPE_WAIF) {
        Var value;
        if (write_waif_value(&f.waif, &value)) write_one(value);
        else frames.pop_back();
        return;
    }
    if (f.container.type == TYPE_LIST) {
        if (f.next > f.count) {
            frames.pop_back();
            return;
        }
        write_one(f.container.v.list[f.next++]);
        return;
    }
    if (f.next == f.count) {
        map_entries.resize(f.first);
        frames.pop_back();
        return;
    }
    rbnode *entry = map_entries[f.first + f.next];
    f.value_next = !f.value_next;
    if (f.value_next) {
        write_one(entry->key);
    } else {
        f.next++;
        write_one(entry->value);
    }
}

} // namespace

void dbio_write_var(Var v) {
    write_scope writing;
    frame_scope scope;
    write_one(v);
    while (frames.size() > scope.frames_base) write_next_element();
    writing.done();
}

// ---- writing programs ----

namespace {

// Inside the program's writer, so each line only joins the text.
void write_program_line(void *, const char *line) { dbio_write_string(line); }

// The whole text in one write. A text with a line feed inside a line goes line by line
// through the string writer, which drops such line feeds.
void write_vector(Program *prog, int vector) {
    write_scope scope;
    size_t start = pending.size();
    if (!unparse_program_text(prog, pending, 1, 0, vector)) {
        pending.resize(start);
        unparse_program(prog, write_program_line, nullptr, 1, 0, vector);
    }
    pending += ".\n";
    scope.done();
}

} // namespace

void dbio_write_program(Program *prog) { write_vector(prog, -1); }

void dbio_write_forked_program(Program *prog, int f_index) { write_vector(prog, f_index); }
