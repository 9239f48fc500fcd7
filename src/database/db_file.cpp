// The database file: its writer and its loader. Owns the file names, the input stream, the
// dump generation and the checkpoint child. A new file is written under a temporary name, synced, and renamed
// over the old one, whose directory is then synced: at every moment the name holds either
// the old complete file or the new one, and a failure anywhere leaves the old one in place.
#include "database/db_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/hooks.h"
#include "database/waif.h"
#include "language/program.h"
#include "language/sym_table.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/streams.h"
#include "runtime/timers.h"
#include "runtime/utils.h"

uint32_t dbio_input_version = CURRENT_DB_VERSION;

int (*dbpriv_dump_fault)(dump_step step) = nullptr;
unsigned dbpriv_dump_retry_seconds = 60;

namespace {

const char *input_db_name = nullptr;
const char *dump_db_name = nullptr;
FILE *input_db = nullptr;
uint32_t dump_generation = 0; // the number of the last temporary file
pid_t checkpoint_child = 0;   // 0 when none runs, as far as is known
bool checkpoint_deferred = false;

constexpr const char *reason_names[] = {"DUMPING", "CHECKPOINTING", "PANIC-DUMPING"};
// Names a leftover of an earlier run may hold are skipped, never removed: only this
// process's own attempts are known to have ended.
constexpr int TEMPORARY_NAME_TRIES = 100;

std::string temporary_name(uint32_t generation) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".#%" PRIu32 "#", generation);
    return dump_db_name + std::string(suffix);
}

std::string panic_name() { return dump_db_name + std::string(".PANIC"); }

bool name_exists(const std::string &name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

void log_failure(const char *what, const std::string &file, int error_number) {
    char buffer[256];
    errlog("%s %s: %s\n", what, file.c_str(), strerror_r(error_number, buffer, sizeof buffer));
}

int injected_failure(dump_step step) { return dbpriv_dump_fault ? dbpriv_dump_fault(step) : 0; }

// ---- the checkpoint child ----

// Looks without reaping: the server's SIGCHLD handler reaps the child and reports it.
bool checkpoint_running() {
    if (checkpoint_child == 0) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int r;
    do r = waitid(P_PID, checkpoint_child, &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return true;
    checkpoint_child = 0;
    return false;
}

// The final dump supersedes the checkpoint, whose temporary file then belongs to an attempt
// known to have ended.
void stop_running_checkpoint(Dump_Reason reason) {
    if (!checkpoint_running()) return;
    oklog("%s: Stopping the checkpoint in progress (process %ld) ...\n", reason_names[reason],
          static_cast<long>(checkpoint_child));
    kill(checkpoint_child, SIGKILL);
    int status;
    while (waitpid(checkpoint_child, &status, 0) < 0 && errno == EINTR) {}
    checkpoint_child = 0;
    checkpoint_deferred = false;
}

// The child keeps the log and the standard streams; the server's sockets and pipes would
// otherwise stay open for as long as the child writes.
void close_inherited_descriptors() {
    FILE *log = get_log_file();
    int keep = log ? fileno(log) : -1;
    if (keep > 3) close_range(3, keep - 1, 0);
    close_range(keep >= 3 ? keep + 1 : 3, ~0U, 0);
}

// ---- writing the sections ----

void write_users() {
    Var users = db_all_users();
    dbio_write_num(list_length(users));
    for (Num i = 1; i <= list_length(users); i++) dbio_write_objid(users.v.list[i].v.obj);
}

// The objects whose verbs have programs, in ascending order, and the number of programs: noted
// while the records are written, so that the program section need not visit every object.
struct program_census {
    std::vector<Objid> owners;
    Num count = 0;
};

void write_verbs(Objid n, const Object *o, program_census &census) {
    Num count = 0, programs = 0;
    for (const Verbdef *v = o->verbdefs; v; v = v->next) count++;
    dbio_write_num(count);
    for (const Verbdef *v = o->verbdefs; v; v = v->next) {
        dbio_write_str(v->names);
        dbio_write_objid(v->owner);
        dbio_write_num(v->perms);
        dbio_write_num(v->prep);
        programs += v->program != nullptr;
    }
    if (programs > 0) census.owners.push_back(n);
    census.count += programs;
}

void write_properties(const Object *o) {
    dbio_write_num(o->propdefs.cur);
    for (int32_t i = 0; i < o->propdefs.cur; i++) dbio_write_str(o->propdefs.l[i].name);
    dbio_write_num(o->propval_count);
    for (int32_t i = 0; i < o->propval_count; i++) {
        dbio_write_var(o->propvals[i].value);
        dbio_write_objid(o->propvals[i].owner);
        dbio_write_num(o->propvals[i].perms);
    }
}

void write_object(Objid n, const Object *o, program_census &census) {
    if (!o) {
        dbio_printf("#% " PRId64 " recycled\n", n);
        return;
    }
    dbio_write_object_head(n);
    dbio_write_str(o->name);
    dbio_write_num(o->flags);
    dbio_write_objid(o->owner);
    for (Var v : {o->location, o->last_move, o->contents, o->parents, o->children}) dbio_write_var(v);
    write_verbs(n, o, census);
    write_properties(o);
}

// Writing the records waits on the memory: the parts of a record (the object, its name, verbs
// and property values, and what those point to) lie apart on the heap, and each is found
// through the one before. Hints to the cache, a level further on for records further ahead,
// let these fetches overlap. A hint reads nothing and changes nothing; each level reads only
// what the level before it hinted.
// A long list's or map's elements are left to the writer: a record's hints stay few.
constexpr Num HINTED_ELEMENTS = 8;

void hint(const void *p) { __builtin_prefetch(p); }

// Every cache line of n bytes at p.
void hint_block(const void *p, size_t n) {
    for (size_t at = 0; at < n; at += 64) hint(static_cast<const char *>(p) + at);
}

// A complex value's payload is a pointer (or null, for a hidden anonymous object).
void hint_payload(Var v) {
    if (v.type & TYPE_COMPLEX_FLAG) hint(v.v.ptr);
}

// The level after hint_payload: the rest of a string, a list's first elements' payloads, a
// map's root.
void hint_inside(Var v) {
    switch (v.type) {
    case TYPE_STR: hint_block(v.v.str, static_cast<size_t>(memo_strlen(v.v.str)) + 1); break;
    case TYPE_LIST:
        for (Num i = 1; i <= std::min(list_length(v), HINTED_ELEMENTS); i++) hint_payload(v.v.list[i]);
        break;
    case TYPE_MAP: hint(v.v.tree->root); break;
    default: break;
    }
}

// The level after that for a map: its root's key and value and the nodes below the root.
void hint_map_root(Var v) {
    if (v.type != TYPE_MAP || !v.v.tree->root) return;
    const rbnode *root = v.v.tree->root;
    hint_payload(root->key);
    hint_payload(root->value);
    for (const rbnode *below : root->link) hint(below);
}

// Level 1: the object's own block.
void hint_object(const Object *o) { hint_block(o, sizeof *o); }

// Level 2, the object's block being at hand: the blocks it points to.
void hint_parts(const Object *o) {
    hint(o->name);
    hint(o->verbdefs);
    hint_block(o->propvals, o->propval_count * sizeof *o->propvals);
    for (Var v : {o->last_move, o->contents, o->parents, o->children}) hint_payload(v);
}

// Level 3: what those blocks point to; of the verbs, the first one's names and the next verb.
void hint_values(const Object *o) {
    if (const Verbdef *v = o->verbdefs) {
        hint(v->names);
        hint(v->next);
    }
    for (int32_t i = 0; i < o->propval_count; i++) hint_payload(o->propvals[i].value);
}

// Level 4: every verb's names (the chain's first two links are at hand), and inside the
// property values.
void hint_insides(const Object *o) {
    for (const Verbdef *v = o->verbdefs; v; v = v->next) hint(v->names);
    for (int32_t i = 0; i < o->propval_count; i++) hint_inside(o->propvals[i].value);
}

// Level 5: the maps below their roots.
void hint_map_roots(const Object *o) {
    for (int32_t i = 0; i < o->propval_count; i++) hint_map_root(o->propvals[i].value);
}

// The levels, the first for the group of records furthest ahead. The hints of a level go out
// for a group of records at once, so that their fetches overlap one another rather than each
// going out alone between the writing of two records.
using hint_level = void (*)(const Object *);
constexpr hint_level hint_levels[] = {hint_object, hint_parts, hint_values, hint_insides, hint_map_roots};
constexpr Objid HINT_DEPTH = std::size(hint_levels);
constexpr Objid HINT_GROUP = 8;

// The objects of a batch by number, from the lookup of the first level (the group furthest
// ahead) to the writing of their records: the batch's objects stay where they are while it is
// written, anonymous objects numbered meanwhile joining the table past its end.
class record_pipeline {
  public:
    record_pipeline(Objid first, Objid last) : first(first), last(last) {}
    // Hints the groups ahead of the one from g, each level its group.
    void hint_ahead_of(Objid g) {
        for (Objid level = 0; level < HINT_DEPTH; level++) {
            Objid ahead = g + (HINT_DEPTH - level) * HINT_GROUP;
            for (Objid n = std::max(ahead, first); n < ahead + HINT_GROUP && n <= last; n++) {
                if (level == 0) slot(n) = dbpriv_find_object(n);
                if (const Object *o = slot(n)) hint_levels[level](o);
            }
        }
    }
    const Object *object(Objid n) { return slot(n); }

  private:
    static constexpr Objid SLOTS = 64; // a power of two, past the groups from a lookup to its record
    static_assert(SLOTS >= (HINT_DEPTH + 1) * HINT_GROUP);
    const Object *&slot(Objid n) { return slots[static_cast<size_t>(n) & (SLOTS - 1)]; }
    Objid first, last;
    std::array<const Object *, SLOTS> slots{};
};

// The records from first to last, a group at a time behind the hints; the hints start
// HINT_DEPTH groups before the first record.
void write_batch(const char *word, Objid first, Objid last, program_census &census) {
    record_pipeline records(first, last);
    for (Objid g = first - HINT_DEPTH * HINT_GROUP; g <= last; g += HINT_GROUP) {
        records.hint_ahead_of(g);
        for (Objid n = std::max(g, first); n < g + HINT_GROUP && n <= last; n++) {
            write_object(n, records.object(n), census);
            if ((n + 1) % 10000 == 0 || n == last) oklog("%s: Done writing %" PRId64 " objects ...\n", word, n + 1);
        }
    }
}

// Batches: writing a batch numbers the anonymous objects its values meet, whose records
// follow in the next batch. The first batch ends at `last_permanent`, the highest number in
// use before the sections ahead of the objects numbered any, so that those are read back as
// anonymous objects too.
void write_objects(const char *word, Objid last_permanent, program_census &census) {
    Objid prev = NOTHING, last = last_permanent;
    do {
        dbio_write_num(last - prev);
        oklog("%s: Writing %" PRId64 " objects ...\n", word, last - prev);
        write_batch(word, prev + 1, last, census);
        prev = last;
        last = db_last_used_objid();
    } while (last > prev);
    dbio_write_num(0);
}

// The same for the programs of census.owners[i]: the object, its verbs, then their programs.
constexpr size_t READ_AHEAD = 4;

void hint_program_parts(Objid n) {
    for (const Verbdef *v = dbpriv_find_object(n)->verbdefs; v; v = v->next) hint(v->program);
}

void hint_program_contents(Objid n) {
    for (const Verbdef *v = dbpriv_find_object(n)->verbdefs; v; v = v->next)
        if (const Program *p = v->program) {
            hint(p->main_vector.code);
            hint(p->literals);
            hint(p->var_names);
        }
}

// The names the program's own variables print with (the built-in variables' names are the
// same strings in every program) and its string literals.
void hint_program_names(Objid n) {
    for (const Verbdef *v = dbpriv_find_object(n)->verbdefs; v; v = v->next)
        if (const Program *p = v->program) {
            for (uint32_t slot = NUM_BUILTIN_SLOTS; slot < p->num_var_names; slot++) hint(p->var_names[slot]);
            for (uint32_t i = 0; i < p->num_literals; i++) hint_payload(p->literals[i]);
        }
}

void hint_programs_ahead(const std::vector<Objid> &owners, size_t i) {
    if (i + 3 * READ_AHEAD < owners.size()) hint_object(dbpriv_find_object(owners[i + 3 * READ_AHEAD]));
    if (i + 2 * READ_AHEAD < owners.size()) hint_program_parts(owners[i + 2 * READ_AHEAD]);
    if (i + READ_AHEAD < owners.size()) hint_program_contents(owners[i + READ_AHEAD]);
    if (i + READ_AHEAD / 2 < owners.size()) hint_program_names(owners[i + READ_AHEAD / 2]);
}

void write_programs(const char *word, const program_census &census) {
    Num count = census.count, written = 0;
    dbio_write_num(count);
    oklog("%s: Writing %" PRId64 " Vesk verb programs ...\n", word, count);
    for (size_t i = 0; i < census.owners.size(); i++) {
        hint_programs_ahead(census.owners, i);
        Objid n = census.owners[i];
        Num index = 0;
        for (const Verbdef *v = dbpriv_find_object(n)->verbdefs; v; v = v->next, index++) {
            if (!v->program) continue;
            dbio_write_program_head(n, index);
            dbio_write_program(v->program);
            if (++written % 5000 == 0 || written == count)
                oklog("%s: Done writing %" PRId64 " verb programs ...\n", word, written);
        }
    }
}

void write_database(const char *word) {
    Objid last_permanent = db_last_used_objid();
    waif_before_saving();
    dbio_printf("** Ostrevan Database, Format Version %" PRIu32 " **\n", CURRENT_DB_VERSION);
    write_users();
    oklog("%s: Writing values pending finalization ...\n", word);
    write_values_pending_finalization();
    oklog("%s: Writing forked and suspended tasks ...\n", word);
    write_task_queue();
    oklog("%s: Writing list of formerly active connections ...\n", word);
    write_active_connections();
    program_census census;
    write_objects(word, last_permanent, census);
    write_programs(word, census);
    waif_after_saving();
}

// ---- one attempt ----

// A file past RLIMIT_FSIZE should fail the write, not end the process.
struct ignoring_file_size_signal {
    struct sigaction previous;
    ignoring_file_size_signal() {
        struct sigaction ignore;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous);
    }
    ~ignoring_file_size_signal() { sigaction(SIGXFSZ, &previous, nullptr); }
};

// Dumps hold password hashes: a new file is private unless the old one was shared.
int open_temporary(const std::string &name) {
    struct stat st;
    mode_t mode = stat(dump_db_name, &st) == 0 ? (st.st_mode & 0777) : 0600;
    if (int e = injected_failure(DUMP_STEP_OPEN)) {
        errno = e;
        return -1;
    }
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && fchmod(fd, mode) != 0) {
        int e = errno;
        close(fd);
        unlink(name.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

void check_step(dump_step step, int result) {
    if (int e = injected_failure(step)) throw dbpriv_dbio_failed(e);
    if (result != 0) throw dbpriv_dbio_failed(errno ? errno : EIO);
}

// The stream's buffer reaches the disk, or the attempt fails: ENOSPC and EIO often show only
// here. *f is null once it has been closed, whatever the close answered.
void finish_file(FILE **f) {
    check_step(DUMP_STEP_FSYNC, fflush(*f) != 0 || ferror(*f) || fsync(fileno(*f)) != 0);
    FILE *closing = *f;
    *f = nullptr;
    int injected = injected_failure(DUMP_STEP_CLOSE);
    if (fclose(closing) != 0 && !injected) injected = errno ? errno : EIO;
    if (injected) throw dbpriv_dbio_failed(injected);
}

int sync_directory(const std::string &file) {
    if (int e = injected_failure(DUMP_STEP_SYNC_DIRECTORY)) return e;
    size_t slash = file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return e;
}

// The complete temporary file takes the final name in one step; it stays on disk when the
// rename fails.
bool install(const std::string &temporary, const std::string &final) {
    int e = injected_failure(DUMP_STEP_RENAME);
    if (!e && rename(temporary.c_str(), final.c_str()) != 0) e = errno;
    if (e) {
        log_failure("Renaming temporary dump file", temporary, e);
        return false;
    }
    if ((e = sync_directory(final))) {
        log_failure("Syncing the directory of", final, e);
        return false;
    }
    return true;
}

// Writes the database into the new file temporary and installs it as final.
bool write_attempt(Dump_Reason reason, const std::string &temporary, const std::string &final) {
    ignoring_file_size_signal guard;
    int fd = open_temporary(temporary);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        int e = errno;
        if (fd >= 0) {
            close(fd);
            unlink(temporary.c_str());
        }
        log_failure("Opening temporary dump file", temporary, e);
        return false;
    }
    // The writers hand over blocks of their own, which need no second copy in the stream.
    setvbuf(f, nullptr, _IONBF, 0);
    dbpriv_set_dbio_output_in_blocks(f);
    try {
        write_database(reason_names[reason]);
        dbio_flush_output();
        finish_file(&f);
    } catch (const dbpriv_dbio_failed &e) {
        dbpriv_set_dbio_output(nullptr);
        log_failure("Trying to dump database", temporary, e.error_number);
        if (f) fclose(f);
        unlink(temporary.c_str());
        return false;
    }
    dbpriv_set_dbio_output(nullptr);
    oklog("%s on %s finished\n", reason_names[reason], (reason == DUMPREASON_PANIC ? final : temporary).c_str());
    return install(temporary, final);
}

// Steps 1 and 2 of every attempt: the previous attempt's temporary file goes (its writer has
// ended: callers stop or wait for a running checkpoint first), and the next free number
// names this attempt's.
std::string begin_attempt(Dump_Reason reason) {
    assert(!checkpoint_running());
    if (dump_generation != 0) unlink(temporary_name(dump_generation).c_str());
    dump_generation++;
    for (int i = 1; i < TEMPORARY_NAME_TRIES && name_exists(temporary_name(dump_generation)); i++) dump_generation++;
    std::string temporary = temporary_name(dump_generation);
    oklog("%s on %s ...\n", reason_names[reason], reason == DUMPREASON_PANIC ? panic_name().c_str() : temporary.c_str());
    return temporary;
}

[[noreturn]] void run_checkpoint_child(const std::string &temporary) {
    close_inherited_descriptors();
    set_server_cmdline("(Vesk checkpointer)");
    bool ok = write_attempt(DUMPREASON_CHECKPOINT, temporary, dump_db_name);
    if (!ok) errlog("Abandoning checkpoint attempt ...\n");
    _exit(ok ? 0 : 1);
}

int start_checkpoint() {
    if (checkpoint_running()) {
        checkpoint_deferred = true;
        oklog("CHECKPOINTING: A checkpoint is still being written; this one will follow it\n");
        return 1;
    }
    std::string temporary = begin_attempt(DUMPREASON_CHECKPOINT);
    pid_t child = 0;
    switch (fork_server("checkpointer", &child)) {
    case 0:
        checkpoint_child = child;
        reset_command_history();
        return 1;
    case 1: run_checkpoint_child(temporary);
    default: return 0;
    }
}

// Every attempt gives back the numbers its values gave anonymous objects, so that a retry
// (or a later dump of a process that goes on) writes them as anonymous objects again.
int dump_here(Dump_Reason reason) {
    std::string final = reason == DUMPREASON_PANIC ? panic_name() : dump_db_name;
    for (int attempt = 1;; attempt++) {
        std::string temporary = begin_attempt(reason);
        Objid last = db_last_used_objid();
        bool ok = write_attempt(reason, temporary, final);
        dbpriv_unnumber_anonymous(last);
        if (ok) return 1;
        if (attempt == DUMP_ATTEMPTS) {
            errlog("%s: Giving up after %d attempts; %s is unchanged\n", reason_names[reason], attempt, final.c_str());
            return 0;
        }
        errlog("Waiting %ld seconds and retrying dump ...\n", static_cast<long>(dbpriv_dump_retry_seconds));
        if (dbpriv_dump_retry_seconds) timer_sleep(dbpriv_dump_retry_seconds);
    }
}

void forget_names() {
    free_str(input_db_name);
    free_str(dump_db_name);
    input_db_name = dump_db_name = nullptr;
}

} // namespace

// ---- reading: lines and counts ----

namespace {

bool load_running = false;

constexpr const char HEADER_PREFIX[] = "** Ostrevan Database, Format Version ";
constexpr const char HEADER_SUFFIX[] = " **\n";
// The fewest bytes each element of a counted section takes, which bounds every count by
// the bytes left: "#1 recycled\n", an objid line, a verb's four lines, a value slot's three,
// a property name's line, "#0:0\n.\n".
constexpr Num RECORD_BYTES = 12;
constexpr Num OBJID_BYTES = 2;
constexpr Num VERB_BYTES = 7;
constexpr Num PROPVAL_BYTES = 6;
constexpr Num PROPDEF_BYTES = 1;
constexpr Num PROGRAM_BYTES = 7;
constexpr Objid PROGRESS_OBJECTS = 10000;
constexpr Num PROGRESS_PROGRAMS = 5000;

constexpr const char *built_in_property_names[] = {"name", "owner", "programmer", "wizard", "r", "w",
                                                   "f", "a", "location", "last_move", "contents"};

// A signed decimal number at *p, which moves past it; false when none is there.
bool parse_num(const char **p, Num *n) {
    const char *end = *p + strlen(*p);
    auto [past, ec] = std::from_chars(*p, end, *n);
    if (ec != std::errc() || past == *p) return false;
    *p = past;
    return true;
}

// A line that holds one number and nothing else; false at the end of the file too.
bool read_strict_num(Num *n) {
    const char *line = dbio_read_string();
    return !dbio_input_failed() && parse_num(&line, n) && *line == '\0';
}

// A count of elements of at least `bytes` bytes each that the rest of the file can hold.
bool fits(Num count, Num bytes) { return count >= 0 && count <= INT32_MAX && count <= dbio_input_remaining() / bytes; }

// A count line inside a record (read leniently, as the codec reads numbers), bounded as above.
bool read_record_count(Num bytes, const char *what, Objid n, Num *count) {
    *count = dbio_read_num();
    if (dbio_input_failed()) return false;
    if (fits(*count, bytes)) return true;
    errlog("READ_DB_FILE: Bad %s count %" PRId64 " for #%" PRId64 ".\n", what, *count, n);
    return false;
}

// The version the first line names. A first line that is no header leaves it to be read
// again as the start of a version 0 file. False, logged, for a version past ours.
bool read_header(FILE *f, uint32_t *version) {
    long at = ftell(f);
    char line[128];
    const char *p = line;
    Num v = 0;
    bool header = fgets(line, sizeof line, f) && strncmp(line, HEADER_PREFIX, sizeof HEADER_PREFIX - 1) == 0 &&
                  (p += sizeof HEADER_PREFIX - 1, parse_num(&p, &v)) && strcmp(p, HEADER_SUFFIX) == 0;
    if (!header) {
        fseek(f, at, SEEK_SET);
        *version = 0;
        return true;
    }
    if (v < 0 || v > CURRENT_DB_VERSION) {
        errlog("READ_DB_FILE: Unknown DB version number: %" PRId64 "\n", v);
        return false;
    }
    *version = static_cast<uint32_t>(v);
    return true;
}

// The counts of a file below version 13: objects, programs, one ignored, users.
struct old_header {
    Num objects, programs, ignored, users;
};

bool read_users(Num count) {
    if (!fits(count, OBJID_BYTES)) return false;
    Var users = new_list(static_cast<int>(count));
    for (Num i = 1; i <= count; i++) users.v.list[i] = obj_var(dbio_read_objid());
    dbpriv_set_all_users(users);
    return !dbio_input_failed();
}

// ---- reading: object records ----

Var anon_of(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

// "#n", "# n" or either with " recycled": the number and whether the slot is empty.
bool read_record_line(Num *n, bool *recycled) {
    const char *p = dbio_read_string();
    if (dbio_input_failed() || *p++ != '#') return false;
    while (*p == ' ') p++;
    if (!parse_num(&p, n)) return false;
    *recycled = strcmp(p, " recycled") == 0;
    return *recycled || *p == '\0';
}

bool read_record_number(Objid expected, bool *recycled) {
    Num n;
    if (!read_record_line(&n, recycled)) return false;
    if (n == expected) return true;
    errlog("VALIDATE: Record #%" PRId64 " stands where #%" PRId64 " belongs.\n", n, expected);
    return false;
}

bool arg_spec_ok(unsigned spec) { return spec <= ASPEC_THIS; }

bool read_verbs(Object *o, Objid n) {
    Num count;
    if (!read_record_count(VERB_BYTES, "verb", n, &count)) return false;
    Verbdef **tail = &o->verbdefs;
    for (Num i = 0; i < count; i++) {
        Verbdef *v = static_cast<Verbdef *>(mymalloc(sizeof(Verbdef), M_VERBDEF));
        *v = Verbdef{dbio_read_string_intern(), nullptr, NOTHING, 0, 0, nullptr};
        *tail = v;
        tail = &v->next;
        v->owner = dbio_read_objid();
        Num perms = dbio_read_num(), prep = dbio_read_num();
        if (dbio_input_failed()) return false;
        v->perms = static_cast<uint16_t>(perms);
        v->prep = static_cast<int16_t>(prep);
        if (prep < PREPSPEC_ANY || prep >= NUM_PREPS) {
            errlog("VALIDATE: #%" PRId64 ":%" PRId64 " has preposition %" PRId64 ".\n", n, i, prep);
            return false;
        }
        if (perms < 0 || perms > UINT16_MAX || !arg_spec_ok((perms >> 4) & 3) || !arg_spec_ok((perms >> 6) & 3)) {
            errlog("VALIDATE: #%" PRId64 ":%" PRId64 " has permission word %" PRId64 ".\n", n, i, perms);
            return false;
        }
    }
    return true;
}

bool is_built_in_property_name(const char *name) {
    for (const char *b : built_in_property_names)
        if (strcasecmp(name, b) == 0) return true;
    return false;
}

bool read_propdefs(Object *o, Objid n) {
    Num count;
    if (!read_record_count(PROPDEF_BYTES, "property definition", n, &count)) return false;
    propdef_list &p = o->propdefs;
    p.max = static_cast<int32_t>(count);
    p.l = count ? static_cast<Propdef *>(mymalloc(count * sizeof(Propdef), M_PROPDEF)) : nullptr;
    for (; p.cur < count; p.cur++) {
        const char *name = dbio_read_string_intern();
        p.l[p.cur] = dbpriv_new_propdef(name);
        free_str(name);
        if (dbio_input_failed()) return false;
        if (is_built_in_property_name(p.l[p.cur].name))
            errlog("DB_WARNING: Property #%" PRId64 ".%s has a reserved name\n", n, p.l[p.cur].name);
    }
    return true;
}

bool read_propvals(Object *o, Objid n) {
    Num count;
    if (!read_record_count(PROPVAL_BYTES, "property value", n, &count)) return false;
    o->propvals = count ? static_cast<Pval *>(mymalloc(count * sizeof(Pval), M_PVAL)) : nullptr;
    for (; o->propval_count < count; o->propval_count++) {
        Pval &slot = o->propvals[o->propval_count];
        slot.value = dbio_read_slot_var();
        slot.owner = dbio_read_objid();
        slot.perms = static_cast<uint16_t>(dbio_read_num());
        if (dbio_input_failed()) {
            o->propval_count++; // the slot holds a value to release
            return false;
        }
    }
    return true;
}

Var read_last_move(uint32_t version) {
    if (version < 15) return new_map();
    Var v = dbio_read_var();
    if (!clear_last_move) return v;
    free_var(v);
    return zero;
}

// Everything after the record's number line, in the record's order; the fields hold
// something to release at every step.
bool read_record_body(Object *o, Objid n, uint32_t version) {
    o->name = dbio_read_string_intern();
    o->flags = static_cast<int32_t>(dbio_read_num());
    o->owner = dbio_read_objid();
    o->location = dbio_read_var();
    o->last_move = read_last_move(version);
    o->contents = dbio_read_var();
    o->parents = dbio_read_var();
    o->children = dbio_read_var();
    return !dbio_input_failed() && read_verbs(o, n) && read_propdefs(o, n) && read_propvals(o, n);
}

bool is_obj_list(Var v) {
    if (v.type != TYPE_LIST) return false;
    for (Num i = 1; i <= list_length(v); i++)
        if (v.v.list[i].type != TYPE_OBJ) return false;
    return true;
}

bool is_parents_value(Var v) { return v.type == TYPE_OBJ || is_obj_list(v); }

// An anonymous object is in no location, contents or children list.
bool anonymous_links_ok(const Object *o, Objid n) {
    if (!is_parents_value(o->parents)) {
        errlog("VALIDATE: #%" PRId64 ".parents is not an object or list of objects.\n", n);
        return false;
    }
    bool ok = o->location.type == TYPE_OBJ && o->location.v.obj == NOTHING && is_obj_list(o->contents) &&
              list_length(o->contents) == 0 && is_obj_list(o->children) && list_length(o->children) == 0;
    if (!ok) errlog("VALIDATE: Anonymous object #%" PRId64 " has a location, contents or children.\n", n);
    return ok;
}

// A record of the first batch (version 5 on): the next number, as an object or an empty slot.
bool read_permanent_record(Objid n, uint32_t version) {
    bool recycled;
    if (!read_record_number(n, &recycled)) return false;
    if (recycled) return dbpriv_new_recycled_object();
    Object *o = dbpriv_new_object(n);
    if (!o) return false;
    dbpriv_assign_nonce(o);
    return read_record_body(o, n, version);
}

// A record of a later batch fills the anonymous object that values have made for its number.
bool read_anonymous_record(Objid n, uint32_t version) {
    bool recycled;
    if (!read_record_number(n, &recycled) || recycled) return false;
    Object *o = dbpriv_anonymous_placeholder(n);
    return o && read_record_body(o, n, version) && anonymous_links_ok(o, n);
}

typedef bool (*record_reader)(Objid n, uint32_t version);

// count records numbered from `first`, with the progress lines.
bool read_batch(Objid first, Num count, uint32_t version, record_reader read) {
    oklog("LOADING: Reading %" PRId64 " objects ...\n", count);
    for (Num i = 0; i < count; i++) {
        if (!read(first + i, version)) {
            errlog("READ_DB_FILE: Bad object #%" PRId64 ".\n", i);
            return false;
        }
        if ((i + 1) % PROGRESS_OBJECTS == 0 || i + 1 == count) oklog("LOADING: Done reading %" PRId64 " objects ...\n", i + 1);
    }
    return true;
}

bool no_unfilled_placeholder(Objid from) {
    Objid unfilled = dbpriv_next_anonymous_number(from);
    if (unfilled == INT64_MAX) return true;
    errlog("READ_DB_FILE: Anonymous object #%" PRId64 " has no record.\n", unfilled);
    return false;
}

// The anonymous objects numbered past the first batch, batch after batch until a count of 0;
// every number the values met must have its record. *end: one past the last record.
bool read_anonymous_batches(uint32_t version, Objid *end) {
    Objid lowest = dbpriv_next_anonymous_number(INT64_MIN), next = db_last_used_objid() + 1;
    if (lowest < next) {
        errlog("READ_DB_FILE: Anonymous object #%" PRId64 " is numbered among the permanent objects.\n", lowest);
        return false;
    }
    for (;;) {
        Num count;
        if (!read_strict_num(&count) || !fits(count, RECORD_BYTES)) {
            errlog("READ_DB_FILE: Bad object count header\n");
            return false;
        }
        if (count == 0) break;
        if (!read_batch(next, count, version, read_anonymous_record)) return false;
        next += count;
    }
    *end = next;
    return no_unfilled_placeholder(next);
}

// ---- validating the hierarchy (version 5 on) ----

void validate_progress(Objid n) {
    if (n > 0 && n % PROGRESS_OBJECTS == 0) oklog("VALIDATE: Done through #%" PRId64 " ...\n", n);
}

bool exists(Objid n) { return dbpriv_find_object(n) != nullptr; }

// The list without its elements that name missing objects (#-1 stays), each logged; takes
// over list.
Var without_missing(Var list, Objid n, const char *word) {
    Num kept = 0, length = list_length(list);
    for (Num i = 1; i <= length; i++) kept += list.v.list[i].v.obj == NOTHING || exists(list.v.list[i].v.obj);
    if (kept == length) return list;
    Var result = new_list(static_cast<int>(kept));
    for (Num i = 1, at = 1; i <= length; i++) {
        Objid e = list.v.list[i].v.obj;
        if (e == NOTHING || exists(e)) result.v.list[at++] = list.v.list[i];
        else oklog("VALIDATE: #%" PRId64 ".%s = #%" PRId64 " <invalid> ... removed.\n", n, word, e);
    }
    free_var(list);
    return result;
}

void fix_missing(Var *v, Objid n, const char *word) {
    if (v->v.obj == NOTHING || exists(v->v.obj)) return;
    oklog("VALIDATE: #%" PRId64 ".%s = #%" PRId64 " <invalid> ... fixed.\n", n, word, v->v.obj);
    *v = nothing;
}

// Phase 1 for one object: false after logging each field of the wrong type.
bool check_types(const Object *o, Objid n) {
    bool ok = true;
    auto require = [&](bool holds, const char *line) {
        if (!holds) errlog(line, n);
        ok = ok && holds;
    };
    require(is_parents_value(o->parents), "VALIDATE: #%" PRId64 ".parents is not an object or list of objects.\n");
    require(is_obj_list(o->children), "VALIDATE: #%" PRId64 ".children is not a list of objects.\n");
    require(o->location.type == TYPE_OBJ, "VALIDATE: #%" PRId64 ".location is not an object.\n");
    require(is_obj_list(o->contents), "VALIDATE: #%" PRId64 ".contents is not a list of objects.\n");
    return ok;
}

void repair_links(Object *o, Objid n) {
    if (o->parents.type == TYPE_LIST) o->parents = without_missing(o->parents, n, "parent");
    else fix_missing(&o->parents, n, "parent");
    o->children = without_missing(o->children, n, "child");
    fix_missing(&o->location, n, "location");
    o->contents = without_missing(o->contents, n, "content");
}

bool check_objects_phase() {
    oklog("VALIDATE: Phase 1: Check for invalid objects ...\n");
    bool types_ok = true;
    for (Objid n = 0; n <= db_last_used_objid(); n++) {
        validate_progress(n);
        Object *o = dbpriv_find_object(n);
        if (!o) continue;
        types_ok = check_types(o, n) && types_ok;
        if (types_ok) repair_links(o, n);
    }
    return types_ok;
}

Num link_count(Var links) { return links.type == TYPE_LIST ? list_length(links) : 1; }
Objid link_at(Var links, Num i) { return links.type == TYPE_LIST ? links.v.list[i].v.obj : links.v.obj; }

// Marks every object that can reach itself along `field` (an OBJ or a LIST of OBJ, checked
// in phase 1): Tarjan's components, kept on explicit stacks, so linear however long a chain.
std::vector<bool> objects_on_cycles(Var Object::*field) {
    Objid count = db_last_used_objid() + 1;
    std::vector<Objid> index(count, -1), low(count, 0);
    std::vector<bool> on_stack(count, false), on_cycle(count, false);
    std::vector<Objid> component;
    struct frame {
        Objid n;
        Num next;
    };
    std::vector<frame> calls;
    Objid counter = 0;
    auto enter = [&](Objid n) {
        index[n] = low[n] = counter++;
        component.push_back(n);
        on_stack[n] = true;
        calls.push_back({n, 1});
    };
    for (Objid root = 0; root < count; root++) {
        if (!exists(root) || index[root] >= 0) continue;
        enter(root);
        while (!calls.empty()) {
            frame &top = calls.back();
            Objid v = top.n;
            Var links = dbpriv_find_object(v)->*field;
            if (top.next <= link_count(links)) {
                Objid w = link_at(links, top.next++);
                if (w == v) on_cycle[v] = true;
                if (w < 0 || w >= count || !exists(w)) continue;
                if (index[w] < 0) enter(w);
                else if (on_stack[w]) low[v] = std::min(low[v], index[w]);
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) low[calls.back().n] = std::min(low[calls.back().n], low[v]);
            if (low[v] != index[v]) continue;
            bool several = component.back() != v;
            Objid w;
            do {
                w = component.back();
                component.pop_back();
                on_stack[w] = false;
                if (several) on_cycle[w] = true;
            } while (w != v);
        }
    }
    return on_cycle;
}

bool check_cycles_phase() {
    oklog("VALIDATE: Phase 2: Check for cycles ...\n");
    std::vector<bool> parent_cycles = objects_on_cycles(&Object::parents);
    std::vector<bool> location_cycles = objects_on_cycles(&Object::location);
    bool ok = true;
    for (Objid n = 0; n <= db_last_used_objid(); n++) {
        validate_progress(n);
        if (!exists(n)) continue;
        for (auto [cycles, word] : {std::pair{&parent_cycles, "parent"}, std::pair{&location_cycles, "location"}}) {
            if (!(*cycles)[n]) continue;
            errlog("VALIDATE: Cycle in %s chain of #%" PRId64 ".\n", word, n);
            ok = false;
        }
    }
    return ok;
}

// The (holder, element) pairs of one kind of link list, sorted, for lookups in phase 3.
struct link_pairs {
    std::vector<std::pair<Objid, Objid>> pairs;
    bool has(Objid holder, Objid element) const {
        return std::binary_search(pairs.begin(), pairs.end(), std::pair{holder, element});
    }
};

link_pairs pairs_of(Var Object::*field) {
    link_pairs lp;
    for (Objid n = 0; n <= db_last_used_objid(); n++)
        if (const Object *o = dbpriv_find_object(n)) {
            Var links = o->*field;
            for (Num i = 1; i <= link_count(links); i++) lp.pairs.push_back({n, link_at(links, i)});
        }
    std::sort(lp.pairs.begin(), lp.pairs.end());
    return lp;
}

// A list that names one object twice would keep it there after the object leaves.
bool no_repeats(const link_pairs &lp, const char *word) {
    auto twice = std::adjacent_find(lp.pairs.begin(), lp.pairs.end());
    if (twice == lp.pairs.end()) return true;
    errlog("VALIDATE: #%" PRId64 " is named twice in #%" PRId64 "'s %s.\n", twice->second, twice->first, word);
    return false;
}

struct family {
    link_pairs contents, children, parents;
};

void report_miss(Objid n, const char *word, Objid other, const char *list) {
    errlog("VALIDATE: #%" PRId64 " not in it's %s's (#%" PRId64 ") %s.\n", n, word, other, list);
}

// The four checks of phase 3 for object n, each reporting its first miss.
bool consistent(const Object *o, Objid n, const family &f) {
    bool ok = true;
    Objid where = o->location.v.obj;
    if (where != NOTHING && !f.contents.has(where, n)) {
        report_miss(n, "location", where, "contents");
        ok = false;
    }
    auto first_miss = [&](Var links, const char *word, const char *list, auto holds) {
        for (Num i = 1; i <= link_count(links); i++) {
            Objid other = link_at(links, i);
            if (holds(other)) continue;
            report_miss(n, word, other, list);
            ok = false;
            return;
        }
    };
    first_miss(o->contents, "content", "location", [&](Objid c) {
        const Object *co = dbpriv_find_object(c);
        return co && co->location.v.obj == n;
    });
    first_miss(o->parents, "parent", "children", [&](Objid p) { return p == NOTHING || f.children.has(p, n); });
    first_miss(o->children, "child", "parents", [&](Objid c) { return f.parents.has(c, n); });
    return ok;
}

bool check_consistency_phase() {
    oklog("VALIDATE: Phase 3: Check for inconsistencies ...\n");
    family f{pairs_of(&Object::contents), pairs_of(&Object::children), pairs_of(&Object::parents)};
    bool ok = true;
    for (auto [pairs, word] : {std::pair{&f.contents, "contents"}, std::pair{&f.children, "children"}, std::pair{&f.parents, "parents"}})
        ok = no_repeats(*pairs, word) && ok;
    for (Objid n = 0; n <= db_last_used_objid(); n++) {
        validate_progress(n);
        if (const Object *o = dbpriv_find_object(n)) ok = consistent(o, n, f) && ok;
    }
    return ok;
}

constexpr const char HIERARCHY_ERRORS[] = "READ_DB_FILE: Errors in object hierarchies.\n";

bool validate_hierarchy() {
    oklog("VALIDATING the object hierarchies ...\n");
    if (!check_objects_phase() || !check_cycles_phase()) {
        errlog(HIERARCHY_ERRORS);
        return false;
    }
    bool ok = check_consistency_phase();
    oklog("VALIDATING the object hierarchies ... finished.\n");
    if (!ok) errlog(HIERARCHY_ERRORS);
    return ok;
}

// The number of property values an object's definitions and ancestry call for. An object
// with one parent has its parent's layout behind its own definitions, so a chain of single
// parents is summed once for all its members; other ancestries are walked.
class layout_sizes {
  public:
    Num of(const Object *o) {
        Objid p = single_parent(o);
        if (p == NOTHING) return walked(o);
        climb(p);
        return o->propdefs.cur + known[p];
    }

  private:
    std::vector<Num> known = std::vector<Num>(static_cast<size_t>(db_last_used_objid() + 1), -1);

    // The parent when it is the only one and exists, else NOTHING.
    static Objid single_parent(const Object *o) {
        Objid p = o->parents.type == TYPE_OBJ ? o->parents.v.obj : NOTHING;
        return p != NOTHING && exists(p) ? p : NOTHING;
    }

    static Num walked(const Object *o) {
        Num total = o->propdefs.cur;
        // The walk takes any record through an ANON value; without `full` it holds no reference.
        Var ancestors = db_find_ancestors(anon_of(const_cast<Object *>(o)), false);
        for (Num i = 1; i <= list_length(ancestors); i++) total += dbpriv_find_object(ancestors.v.list[i].v.obj)->propdefs.cur;
        free_var(ancestors);
        return total;
    }

    // Fills in n and the single parents above it, topmost first (phase 2 found no cycle).
    void climb(Objid n) {
        std::vector<Objid> chain;
        for (Objid at = n; at != NOTHING && known[at] < 0; at = single_parent(dbpriv_find_object(at))) chain.push_back(at);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const Object *o = dbpriv_find_object(*it);
            Objid p = single_parent(o);
            known[*it] = p == NOTHING ? walked(o) : o->propdefs.cur + known[p];
        }
    }
};

// Every object's value slots must match the definitions along its ancestry, and a definer's
// own slots hold values: a lookup indexes the slots by those counts and resolves a clear
// value by walking up to the definer.
bool slots_sound(const Object *o, Objid n, layout_sizes &sizes) {
    Num expected = sizes.of(o);
    if (expected != o->propval_count) {
        errlog("VALIDATE: #%" PRId64 " has %" PRId32 " property values for %" PRId64 " properties.\n", n, o->propval_count,
               expected);
        return false;
    }
    for (int32_t i = 0; i < o->propdefs.cur; i++) {
        if (o->propvals[i].value.type != TYPE_CLEAR) continue;
        errlog("VALIDATE: #%" PRId64 ".%s is clear on the object that defines it.\n", n, o->propdefs.l[i].name);
        return false;
    }
    return true;
}

bool check_property_slots(Objid first_anonymous, Objid end) {
    layout_sizes sizes;
    bool ok = true;
    for (Objid n = 0; n <= db_last_used_objid(); n++)
        if (const Object *o = dbpriv_find_object(n)) ok = slots_sound(o, n, sizes) && ok;
    for (Objid n = first_anonymous; n < end; n++)
        if (const Object *o = dbpriv_anonymous_placeholder(n)) ok = slots_sound(o, n, sizes) && ok;
    if (!ok) errlog(HIERARCHY_ERRORS);
    return ok;
}

// The users list read from the file names exactly the objects with the user flag, each once:
// the server walks it for players and takes each element for an object.
bool check_users() {
    Var users = db_all_users();
    std::vector<bool> listed(static_cast<size_t>(db_last_used_objid() + 1), false);
    bool ok = true;
    for (Num i = 1; i <= list_length(users); i++) {
        Objid u = users.v.list[i].v.obj;
        const Object *o = dbpriv_find_object(u);
        const char *fault = !o ? "VALIDATE: User #%" PRId64 " does not exist.\n"
                            : !dbpriv_object_has_flag(o, OBJFLAG_USER) ? "VALIDATE: User #%" PRId64 " lacks the user flag.\n"
                            : listed[u] ? "VALIDATE: User #%" PRId64 " is listed twice.\n"
                                        : nullptr;
        if (o) listed[u] = true;
        if (!fault) continue;
        errlog(fault, u);
        ok = false;
    }
    for (Objid n = 0; n <= db_last_used_objid(); n++) {
        const Object *o = dbpriv_find_object(n);
        if (!o || !dbpriv_object_has_flag(o, OBJFLAG_USER) || listed[n]) continue;
        errlog("VALIDATE: #%" PRId64 " has the user flag but is not listed as a user.\n", n);
        ok = false;
    }
    return ok;
}

// ---- versions 0 to 4: single inheritance with sibling chains ----

struct old_record {
    Object body; // name, flags, owner, verbs and properties, handed to the new object
    Objid location, contents, next, parent, child, sibling;
    bool recycled;
};

// The old records, freed with whatever they still hold.
struct old_table {
    std::vector<old_record> records;
    old_table() { records.reserve(100); }
    ~old_table() {
        for (old_record &r : records) {
            free_str(r.body.name);
            dbpriv_release_properties(&r.body);
            dbpriv_release_verbs(&r.body);
        }
    }
    Objid count() const { return static_cast<Objid>(records.size()); }
    bool exists(Objid n) const { return n >= 0 && n < count() && !records[n].recycled; }
};

bool read_old_record(old_table &t, Objid n) {
    Num number;
    bool recycled;
    t.records.push_back(old_record{Object{}, NOTHING, NOTHING, NOTHING, NOTHING, NOTHING, NOTHING, false});
    old_record &r = t.records.back();
    if (!read_record_line(&number, &recycled)) return false;
    if (number != n) {
        errlog("VALIDATE: Record #%" PRId64 " stands where #%" PRId64 " belongs.\n", number, n);
        return false;
    }
    r.recycled = recycled;
    if (recycled) return true;
    r.body.name = dbio_read_string_intern();
    dbio_read_string(); // a field of the old format that nothing uses
    r.body.flags = static_cast<int32_t>(dbio_read_num());
    r.body.owner = dbio_read_objid();
    for (Objid *field : {&r.location, &r.contents, &r.next, &r.parent, &r.child, &r.sibling}) *field = dbio_read_objid();
    return !dbio_input_failed() && read_verbs(&r.body, n) && read_propdefs(&r.body, n) && read_propvals(&r.body, n);
}

bool read_old_records(old_table &t, Num count) {
    oklog("LOADING: Reading %" PRId64 " objects ...\n", count);
    for (Num i = 0; i < count; i++) {
        if (!read_old_record(t, i)) {
            errlog("READ_DB_FILE: Bad object #%" PRId64 ".\n", i);
            return false;
        }
        if ((i + 1) % PROGRESS_OBJECTS == 0 || i + 1 == count) oklog("LOADING: Done reading %" PRId64 " objects ...\n", i + 1);
    }
    return true;
}

void old_check_links(old_table &t) {
    Num nulled = 0;
    for (Objid n = 0; n < t.count(); n++) {
        validate_progress(n);
        old_record &r = t.records[n];
        if (r.recycled) continue;
        if (r.location == NOTHING && r.next != NOTHING) {
            r.next = NOTHING;
            nulled++;
        }
        std::pair<Objid *, const char *> fields[] = {{&r.parent, "parent"}, {&r.child, "child"},       {&r.sibling, "sibling"},
                                                     {&r.location, "location"}, {&r.contents, "contents"}, {&r.next, "next"}};
        for (auto [field, word] : fields) {
            if (*field == NOTHING || t.exists(*field)) continue;
            oklog("VALIDATE: #%" PRId64 ".%s = #%" PRId64 " <invalid> ... fixed.\n", n, word, *field);
            *field = NOTHING;
        }
    }
    if (nulled) oklog("VALIDATE: Fixed %" PRId64 " should-be-null next pointer(s) ...\n", nulled);
}

// Whether following `link` from each record ends in a cycle: each record is walked once.
std::vector<bool> reaches_cycle(const old_table &t, Objid old_record::*link) {
    enum : char { UNKNOWN, ON_PATH, NO, YES };
    std::vector<char> state(t.count(), UNKNOWN);
    std::vector<Objid> path;
    for (Objid s = 0; s < t.count(); s++) {
        Objid x = s;
        while (x != NOTHING && state[x] == UNKNOWN) {
            state[x] = ON_PATH;
            path.push_back(x);
            x = t.records[x].*link;
        }
        char result = x == NOTHING ? char{NO} : state[x] == ON_PATH ? char{YES} : state[x];
        for (Objid p : path) state[p] = result;
        path.clear();
    }
    std::vector<bool> yes(t.count());
    for (Objid n = 0; n < t.count(); n++) yes[n] = state[n] == YES;
    return yes;
}

bool old_check_cycles(const old_table &t) {
    std::vector<bool> parent = reaches_cycle(t, &old_record::parent), sibling = reaches_cycle(t, &old_record::sibling),
                      location = reaches_cycle(t, &old_record::location), next = reaches_cycle(t, &old_record::next);
    bool ok = true;
    for (Objid n = 0; n < t.count(); n++) {
        validate_progress(n);
        const old_record &r = t.records[n];
        if (r.recycled) continue;
        std::pair<bool, const char *> chains[] = {{parent[n], "parent"},
                                                  {r.child != NOTHING && sibling[r.child], "child"},
                                                  {location[n], "location"},
                                                  {r.contents != NOTHING && next[r.contents], "contents"}};
        for (auto [cycle, word] : chains) {
            if (!cycle) continue;
            errlog("VALIDATE: Cycle in `%s' chain of #%" PRId64 "\n", word, n);
            ok = false;
        }
    }
    return ok;
}

// Which record's chain (from its `first` field along `link`) each record is on. A walk stops
// at a record another chain has claimed: such a shared tail is an error anyway, and stopping
// keeps the walks linear.
std::vector<Objid> chain_owners(const old_table &t, Objid old_record::*first, Objid old_record::*link) {
    std::vector<Objid> owner(t.count(), NOTHING);
    for (Objid n = 0; n < t.count(); n++) {
        if (t.records[n].recycled) continue;
        for (Objid e = t.records[n].*first; e != NOTHING && owner[e] == NOTHING; e = t.records[e].*link) owner[e] = n;
    }
    return owner;
}

bool old_check_chain(const old_table &t, Objid n, const std::vector<Objid> &owner, Objid old_record::*first,
                     Objid old_record::*link, Objid old_record::*back, const char *word) {
    bool ok = true;
    for (Objid e = t.records[n].*first; e != NOTHING; e = t.records[e].*link) {
        if (t.records[e].*back != n) {
            errlog("VALIDATE: #%" PRId64 " erroneously on #%" PRId64 "'s %s list.\n", e, n, word);
            ok = false;
        }
        if (owner[e] != n) break; // the tail of another chain: its owner's walk checks the rest
    }
    return ok;
}

bool old_check_consistency(const old_table &t) {
    std::vector<Objid> child_owner = chain_owners(t, &old_record::child, &old_record::sibling);
    std::vector<Objid> content_owner = chain_owners(t, &old_record::contents, &old_record::next);
    bool ok = true;
    for (Objid n = 0; n < t.count(); n++) {
        validate_progress(n);
        const old_record &r = t.records[n];
        if (r.recycled) continue;
        std::tuple<Objid, const std::vector<Objid> *, const char *, const char *> memberships[] = {
            {r.parent, &child_owner, "parent", "child"}, {r.location, &content_owner, "location", "contents"}};
        for (auto [holder, owners, word, list] : memberships) {
            if (holder == NOTHING || (*owners)[n] == holder) continue;
            errlog("VALIDATE: #%" PRId64 " not in %s (#%" PRId64 ")'s %s list.\n", n, word, holder, list);
            ok = false;
        }
        ok = old_check_chain(t, n, child_owner, &old_record::child, &old_record::sibling, &old_record::parent, "child") && ok;
        ok = old_check_chain(t, n, content_owner, &old_record::contents, &old_record::next, &old_record::location, "contents") && ok;
    }
    return ok;
}

bool validate_old_hierarchy(old_table &t) {
    oklog("VALIDATING the object hierarchies ...\n");
    oklog("VALIDATE: Phase 1: Check for invalid objects ...\n");
    old_check_links(t);
    oklog("VALIDATE: Phase 2: Check for cycles ...\n");
    if (!old_check_cycles(t)) {
        errlog(HIERARCHY_ERRORS);
        return false;
    }
    oklog("VALIDATE: Phase 3: Check for inconsistencies ...\n");
    bool ok = old_check_consistency(t);
    oklog("VALIDATING the object hierarchies ... finished.\n");
    if (!ok) errlog(HIERARCHY_ERRORS);
    return ok;
}

Var chain_list(const old_table &t, Objid first, Objid old_record::*link) {
    Var list = new_list(0);
    for (Objid e = first; e != NOTHING; e = t.records[e].*link) list = listappend(list, obj_var(e));
    return list;
}

void upgrade_old_records(old_table &t) {
    oklog("UPGRADING objects to new structure ...\n");
    for (Objid n = 0; n < t.count(); n++) {
        if (n > 0 && n % PROGRESS_OBJECTS == 0) oklog("UPGRADE: Done through #%" PRId64 " ...\n", n);
        old_record &r = t.records[n];
        if (r.recycled) {
            dbpriv_new_recycled_object();
            continue;
        }
        Object *o = dbpriv_new_object(n);
        o->name = std::exchange(r.body.name, nullptr);
        o->flags = r.body.flags;
        o->owner = r.body.owner;
        o->verbdefs = std::exchange(r.body.verbdefs, nullptr);
        o->propdefs = std::exchange(r.body.propdefs, propdef_list{0, 0, nullptr});
        o->propvals = std::exchange(r.body.propvals, nullptr);
        o->propval_count = std::exchange(r.body.propval_count, 0);
        o->parents = obj_var(r.parent);
        o->location = obj_var(r.location);
        o->last_move = new_map();
        o->children = chain_list(t, r.child, &old_record::sibling);
        o->contents = chain_list(t, r.contents, &old_record::next);
        dbpriv_assign_nonce(o);
    }
    oklog("UPGRADING objects to new structure ... finished.\n");
}

bool read_old_objects(Num count) {
    old_table t;
    if (!read_old_records(t, count) || !validate_old_hierarchy(t)) return false;
    upgrade_old_records(t);
    return true;
}

// ---- programs ----

// The name of the program being read in the parser's lines: its verb's definer and names.
const char *program_context(void *data) {
    static std::string name;
    db_verb_handle h = static_cast<db_verb_handle>(data);
    Stream *s = new_stream(64);
    unparse_value(s, db_verb_definer(h));
    stream_printf(s, ":%s", db_verb_names(h));
    name = stream_contents(s);
    free_stream(s);
    return name.c_str();
}

bool parse_program_header(const char *line, Num *n, Num *index) {
    return *line++ == '#' && parse_num(&line, n) && *line++ == ':' && parse_num(&line, index) && *line == '\0';
}

// Object n, numbered or one of the anonymous objects the file numbered.
Object *program_object(Objid n) {
    Object *o = dbpriv_find_object(n);
    return o ? o : dbpriv_anonymous_placeholder(n);
}

// The verb at 0-based `index`, walking on from the last one found: the file lists each
// object's programs in order, so an object with many verbs is not walked once per program.
struct verb_cursor {
    Object *object = nullptr;
    Verbdef *verb = nullptr;
    Num index = 0;

    Verbdef *find(Object *o, Num wanted) {
        if (wanted < 0) return nullptr;
        if (o != object || !verb || wanted < index) {
            object = o;
            verb = o->verbdefs;
            index = 0;
        }
        for (; verb && index < wanted; index++) verb = verb->next;
        return verb;
    }
};

bool read_program(Num i, uint32_t version, verb_cursor &cursor) {
    Num n, index;
    if (!parse_program_header(dbio_read_string(), &n, &index) || dbio_input_failed()) {
        errlog("READ_DB_FILE: Bad program header, i = %" PRId64 ".\n", i);
        return false;
    }
    Object *o = program_object(n);
    if (!o) {
        errlog("READ_DB_FILE: Verb for non-existant object: #%" PRId64 ":%" PRId64 ".\n", n, index);
        return false;
    }
    found_verb verb{o, cursor.find(o, index)};
    if (!verb.verb) {
        errlog("READ_DB_FILE: Unknown verb index: #%" PRId64 ":%" PRId64 ".\n", n, index);
        return false;
    }
    Program *prog = dbio_read_program(version, program_context, &verb);
    if (!prog) {
        errlog("READ_DB_FILE: Unparsable program #%" PRId64 ":%" PRId64 ".\n", n, index);
        return false;
    }
    db_set_verb_program(&verb, prog);
    return true;
}

bool read_programs(Num count, uint32_t version) {
    oklog("LOADING: Reading %" PRId64 " Vesk verb programs ...\n", count);
    verb_cursor cursor;
    for (Num i = 1; i <= count; i++) {
        if (!read_program(i, version, cursor)) return false;
        if (i % PROGRESS_PROGRAMS == 0 || i == count) oklog("LOADING: Done reading %" PRId64 " verb programs ...\n", i);
    }
    return true;
}

// ---- the whole file ----

bool read_tasks_and_connections() {
    oklog("LOADING: Reading forked and suspended tasks ...\n");
    if (!read_task_queue()) {
        errlog("READ_DB_FILE: Can't read task queue.\n");
        return false;
    }
    oklog("LOADING: Reading list of formerly active connections ...\n");
    if (!read_active_connections()) {
        errlog("DB_READ: Can't read active connections.\n");
        return false;
    }
    return true;
}

// Version 13 on: users, the server's sections, the object batches, the programs.
bool read_current_layout(uint32_t version) {
    Num users;
    if (!read_strict_num(&users) || !read_users(users)) {
        errlog("READ_DB_FILE: Bad number of users\n");
        return false;
    }
    oklog("LOADING: Reading values pending finalization ...\n");
    if (!read_values_pending_finalization()) {
        errlog("READ_DB_FILE: Can't read values pending finalization.\n");
        return false;
    }
    if (!read_tasks_and_connections()) return false;
    Num objects;
    if (!read_strict_num(&objects) || !fits(objects, RECORD_BYTES)) {
        errlog("READ_DB_FILE: Bad object count\n");
        return false;
    }
    Objid anonymous_end;
    if (!read_batch(0, objects, version, read_permanent_record) || !read_anonymous_batches(version, &anonymous_end))
        return false;
    if (!validate_hierarchy() || !check_property_slots(objects, anonymous_end) || !check_users()) return false;
    Num programs;
    if (!read_strict_num(&programs) || !fits(programs, PROGRAM_BYTES)) {
        errlog("READ_DB_FILE: Bad verb count header\n");
        return false;
    }
    return read_programs(programs, version);
}

// Below version 13: four counts, users, one batch of objects, the programs, then the tasks
// and connections.
bool read_old_layout(uint32_t version) {
    old_header h;
    Num *counts[] = {&h.objects, &h.programs, &h.ignored, &h.users};
    for (Num *count : counts)
        if (!read_strict_num(count)) {
            errlog("READ_DB_FILE: Bad header\n");
            return false;
        }
    if (!fits(h.objects, RECORD_BYTES) || !fits(h.programs, PROGRAM_BYTES) || !read_users(h.users)) {
        errlog("READ_DB_FILE: Bad header\n");
        return false;
    }
    if (version <= 4) {
        if (!read_old_objects(h.objects)) return false;
    } else if (!read_batch(0, h.objects, version, read_permanent_record) || !validate_hierarchy()) {
        return false;
    }
    return no_unfilled_placeholder(INT64_MIN) && check_property_slots(0, 0) && check_users() && read_programs(h.programs, version) &&
           read_tasks_and_connections();
}

bool read_database(FILE *f) {
    uint32_t version;
    if (!read_header(f, &version)) return false;
    dbio_input_version = version;
    return version >= 13 ? read_current_layout(version) : read_old_layout(version);
}

// Everything the failed load made goes: the server's sections, the objects, the waif table.
int load_failed() {
    errlog("DB_LOAD: Cannot load database!\n");
    discard_loaded_server_sections();
    dbpriv_clear_store();
    waif_after_loading();
    return 0;
}

void end_load() {
    str_intern_close();
    if (input_db) fclose(input_db);
    input_db = nullptr;
    dbpriv_set_dbio_input(nullptr);
    dbpriv_anonymous_limit = INT64_MAX;
    load_running = false;
}

} // namespace

bool db_load_in_progress() { return load_running; }

int db_load() {
    if (!input_db) {
        errlog("DB_LOAD: Cannot load database!\n");
        return 0;
    }
    load_running = true;
    str_intern_open(0);
    oklog("LOADING: %s\n", input_db_name);
    waif_before_loading();
    dbpriv_set_dbio_input(input_db);
    // Every number in the file awaits a record of its own.
    dbpriv_anonymous_limit = dbio_input_remaining() / RECORD_BYTES;
    int ok = read_database(input_db) ? 1 : load_failed();
    if (ok) {
        dbpriv_after_load();
        waif_after_loading();
        oklog("LOADING: %s done, will dump new database on %s\n", input_db_name, dump_db_name);
    }
    end_load();
    return ok;
}

const char *db_usage_string() { return "input-db-file output-db-file"; }

int db_initialize(int *argc, char ***argv) {
    if (*argc < 2) return 0;
    forget_names();
    if (input_db) fclose(input_db);
    input_db_name = str_dup((*argv)[0]);
    dump_db_name = str_dup((*argv)[1]);
    dump_generation = 0; // the temporary names follow the output file's
    *argc -= 2;
    *argv += 2;
    input_db = fopen(input_db_name, "r");
    if (!input_db) {
        fprintf(stderr, "Cannot open input database file: %s\n", input_db_name);
        return 0;
    }
    dbpriv_build_prep_table();
    return 1;
}

int dump_database(Dump_Reason reason) {
    if (!dump_db_name) {
        errlog("%s: No database file to write\n", reason_names[reason]);
        return 0;
    }
    if (reason == DUMPREASON_CHECKPOINT) return start_checkpoint();
    stop_running_checkpoint(reason);
    return dump_here(reason);
}

int db_flush(db_flush_type type) {
    switch (static_cast<int>(type)) {
    case 0:
    case 1: return 1;
    case FLUSH_CHECKPOINT: return dump_database(DUMPREASON_CHECKPOINT);
    case FLUSH_PANIC: return dump_database(DUMPREASON_PANIC);
    default: return 0;
    }
}

bool db_deferred_checkpoint_due() {
    if (!checkpoint_deferred || checkpoint_running()) return false;
    checkpoint_deferred = false;
    return true;
}

int db_shutdown() {
    int ok = dump_database(DUMPREASON_SHUTDOWN);
    forget_names();
    if (input_db) fclose(input_db); // opened by db_initialize for a load that never ran
    input_db = nullptr;
    return ok;
}

Num db_disk_size() {
    struct stat st;
    if (dump_generation != 0 && dump_db_name && stat(dump_db_name, &st) == 0) return st.st_size;
    if (input_db_name && stat(input_db_name, &st) == 0) return st.st_size;
    return -1;
}
