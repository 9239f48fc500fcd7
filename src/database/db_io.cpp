// The value codec of the database file. Owns the two streams and the value writer's stacks.
// Writes go through the unlocked stdio calls (one thread writes a dump) and check the stream
// after every call, so the first failure throws, wherever in the file it happens.
#include "database/db_io.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "database/db_objects.h"
#include "database/waif.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"

static FILE *input;
static FILE *output;

const char *dbpriv_dbio_failed::what() const noexcept { return "dbio failed"; }

void dbpriv_set_dbio_input(FILE *f) { input = f; }
void dbpriv_set_dbio_output(FILE *f) { output = f; }

// ---- reading numbers ----

constexpr int NUM_LINE_SIZE = 22; // 21 characters: a sign, 19 digits and the newline

Num dbio_read_num() {
    char line[NUM_LINE_SIZE];
    if (!input || !fgets(line, sizeof line, input)) line[0] = '\0';
    char *end;
    Num n = strtoll(line, &end, 10);
    if (isspace(static_cast<unsigned char>(line[0])) || *end != '\n')
        errlog("DBIO_READ_NUM: Bad number: \"%s\" at file pos. %ld\n", line, input ? ftell(input) : -1L);
    return n;
}

Objid dbio_read_objid() { return dbio_read_num(); }

// ---- writing lines ----

[[noreturn]] static void output_failed() { throw dbpriv_dbio_failed(errno ? errno : EIO); }

static void put_bytes(const char *bytes, size_t n) {
    if (!output || fwrite_unlocked(bytes, 1, n, output) != n || ferror_unlocked(output)) output_failed();
}

void dbio_printf(const char *fmt, ...) {
    if (!output) output_failed();
    va_list args;
    va_start(args, fmt);
    int written = vfprintf(output, fmt, args);
    va_end(args);
    if (written < 0 || ferror_unlocked(output)) output_failed();
}

// Appends n and a newline at `at`, which has room for 21 bytes; returns the end.
static char *put_num_line(char *at, Num n) {
    at = std::to_chars(at, at + 20, n).ptr;
    *at++ = '\n';
    return at;
}

void dbio_write_num(Num n) {
    char line[24];
    put_bytes(line, put_num_line(line, n) - line);
}

void dbio_write_objid(Objid oid) { dbio_write_num(oid); }

// std::to_chars in the general form with a precision is defined as printf's %.*g in the C
// locale, so the text is that of "%.19g" whatever locale the process runs in.
void dbio_write_float(double d) {
    char line[48];
    char *end = std::to_chars(line, line + sizeof line - 1, d, std::chars_format::general, 19).ptr;
    *end++ = '\n';
    put_bytes(line, end - line);
}

static void write_without_line_feeds(const char *s, size_t length) {
    errlog("DBIO_WRITE_STRING: A string of %zu bytes holds line feeds; written without them\n", length);
    for (const char *end = s + length, *nl; s < end; s = nl + 1) {
        nl = static_cast<const char *>(memchr(s, '\n', end - s));
        if (!nl) nl = end;
        put_bytes(s, nl - s);
    }
}

static void write_string_line(const char *s, size_t length) {
    if (memchr(s, '\n', length)) write_without_line_feeds(s, length);
    else put_bytes(s, length);
    if (putc_unlocked('\n', output) == EOF) output_failed();
}

void dbio_write_string(const char *s) {
    if (!s) {
        put_bytes("\n", 1);
        return;
    }
    write_string_line(s, strlen(s));
}

// ---- writing values ----

namespace {

// A list or map being written: the elements still to come. A map's entries are taken in
// order into map_entries when the map is met, so that a frame is small whatever the tree's
// height; the entries of the maps open on the stack never outnumber the values written.
struct write_frame {
    Var list;         // the LIST, or NONE for a map
    size_t first;     // a map's first entry in map_entries
    Num next;         // the next element (from 1) or entry (from 0)
    Num count;
    bool value_next;  // a map entry's key is written, its value comes next
};

std::vector<write_frame> frames;
std::vector<rbnode *> map_entries;

// Frames pushed by a write that throws are dropped, so the next dump starts clean. Nested
// writes (a waif's values) keep the frames of the write around them.
struct frame_scope {
    size_t frames_base = frames.size();
    size_t entries_base = map_entries.size();
    ~frame_scope() {
        frames.resize(frames_base);
        map_entries.resize(entries_base);
    }
};

// A type-code line and a number line in one write.
void write_code_and_num(int32_t code, Num n) {
    char lines[48];
    char *end = put_num_line(put_num_line(lines, code), n);
    put_bytes(lines, end - lines);
}

Var iter_key(Var iter) {
    var_pair entry;
    return iterget(iter, &entry) ? entry.a : clear;
}

void open_list(Var list) {
    Num length = list_length(list);
    write_code_and_num(TYPE_LIST & ~TYPE_COMPLEX_FLAG, length);
    if (length > 0) frames.push_back({list, 0, 1, length, false});
}

void open_map(Var map) {
    size_t first = map_entries.size();
    rbtrav trav;
    for (rbtrav_start(&trav, map.v.tree); trav.it; rbtrav_next(&trav)) map_entries.push_back(trav.it);
    Num count = static_cast<Num>(map_entries.size() - first);
    write_code_and_num(TYPE_MAP & ~TYPE_COMPLEX_FLAG, count);
    if (count > 0) frames.push_back({none, first, 0, count, false});
}

// Writes v's type code and its payload, or the head of a list or map whose elements the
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
    case TYPE_WAIF: write_waif(v); break;
    default: errlog("DBIO_WRITE_VAR: Unknown type (%d)\n", static_cast<int>(v.type)); break;
    }
}

// The next value of the top frame, or the frame closed when it has none left.
void write_next_element() {
    write_frame &f = frames.back();
    if (f.list.type == TYPE_LIST) {
        if (f.next > f.count) {
            frames.pop_back();
            return;
        }
        write_one(f.list.v.list[f.next++]);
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
    frame_scope scope;
    write_one(v);
    while (frames.size() > scope.frames_base) write_next_element();
}

// ---- writing programs ----

namespace {

// The unparser owns its syntax tree while it calls the receiver, so a failed write must not
// unwind through it: the receiver notes the failure, skips the rest, and the caller throws.
struct program_sink {
    bool failed = false;
    int error_number = 0;
};

void write_program_line(void *data, const char *line) {
    program_sink *sink = static_cast<program_sink *>(data);
    if (sink->failed) return;
    try {
        dbio_write_string(line);
    } catch (const dbpriv_dbio_failed &e) {
        sink->failed = true;
        sink->error_number = e.error_number;
    }
}

void write_vector(Program *prog, int vector) {
    program_sink sink;
    unparse_program(prog, write_program_line, &sink, 1, 0, vector);
    if (sink.failed) throw dbpriv_dbio_failed(sink.error_number);
    put_bytes(".\n", 2);
}

} // namespace

void dbio_write_program(Program *prog) { write_vector(prog, -1); }

void dbio_write_forked_program(Program *prog, int f_index) { write_vector(prog, f_index); }
