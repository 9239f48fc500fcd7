// The database file's writer. Owns the file names, the input stream, the dump generation and
// the checkpoint child. A new file is written under a temporary name, synced, and renamed
// over the old one, whose directory is then synced: at every moment the name holds either
// the old complete file or the new one, and a failure anywhere leaves the old one in place.
#include "database/db_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/hooks.h"
#include "database/waif.h"
#include "language/program.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/storage.h"
#include "runtime/timers.h"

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
constexpr size_t DUMP_BUFFER_SIZE = 1 << 20;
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

void write_verbs(const Object *o) {
    Num count = 0;
    for (const Verbdef *v = o->verbdefs; v; v = v->next) count++;
    dbio_write_num(count);
    for (const Verbdef *v = o->verbdefs; v; v = v->next) {
        dbio_write_string(v->names);
        dbio_write_objid(v->owner);
        dbio_write_num(v->perms);
        dbio_write_num(v->prep);
    }
}

void write_properties(const Object *o) {
    dbio_write_num(o->propdefs.cur);
    for (int32_t i = 0; i < o->propdefs.cur; i++) dbio_write_string(o->propdefs.l[i].name);
    dbio_write_num(o->propval_count);
    for (int32_t i = 0; i < o->propval_count; i++) {
        dbio_write_var(o->propvals[i].value);
        dbio_write_objid(o->propvals[i].owner);
        dbio_write_num(o->propvals[i].perms);
    }
}

void write_object(Objid n) {
    const Object *o = dbpriv_find_object(n);
    if (!o) {
        dbio_printf("#% " PRId64 " recycled\n", n);
        return;
    }
    dbio_printf("#%" PRId64 "\n", n);
    dbio_write_string(o->name);
    dbio_write_num(o->flags);
    dbio_write_objid(o->owner);
    for (Var v : {o->location, o->last_move, o->contents, o->parents, o->children}) dbio_write_var(v);
    write_verbs(o);
    write_properties(o);
}

// Batches: writing a batch numbers the anonymous objects its values meet, whose records
// follow in the next batch. Returns the highest number written.
Objid write_objects(const char *word) {
    Objid prev = NOTHING, last = db_last_used_objid();
    do {
        dbio_write_num(last - prev);
        oklog("%s: Writing %" PRId64 " objects ...\n", word, last - prev);
        for (Objid n = prev + 1; n <= last; n++) {
            write_object(n);
            if ((n + 1) % 10000 == 0 || n == last) oklog("%s: Done writing %" PRId64 " objects ...\n", word, n + 1);
        }
        prev = last;
        last = db_last_used_objid();
    } while (last > prev);
    dbio_write_num(0);
    return last;
}

Num count_programs(Objid last) {
    Num count = 0;
    for (Objid n = 0; n <= last; n++)
        if (const Object *o = dbpriv_find_object(n))
            for (const Verbdef *v = o->verbdefs; v; v = v->next) count += v->program != nullptr;
    return count;
}

void write_programs(const char *word, Objid last) {
    Num count = count_programs(last), written = 0;
    dbio_write_num(count);
    oklog("%s: Writing %" PRId64 " Vesk verb programs ...\n", word, count);
    for (Objid n = 0; n <= last; n++) {
        const Object *o = dbpriv_find_object(n);
        Num index = 0;
        for (const Verbdef *v = o ? o->verbdefs : nullptr; v; v = v->next, index++) {
            if (!v->program) continue;
            dbio_printf("#%" PRId64 ":%" PRId64 "\n", n, index);
            dbio_write_program(v->program);
            if (++written % 5000 == 0 || written == count)
                oklog("%s: Done writing %" PRId64 " verb programs ...\n", word, written);
        }
    }
}

void write_database(const char *word) {
    waif_before_saving();
    dbio_printf("** Ostrevan Database, Format Version %" PRIu32 " **\n", CURRENT_DB_VERSION);
    write_users();
    oklog("%s: Writing values pending finalization ...\n", word);
    write_values_pending_finalization();
    oklog("%s: Writing forked and suspended tasks ...\n", word);
    write_task_queue();
    oklog("%s: Writing list of formerly active connections ...\n", word);
    write_active_connections();
    write_programs(word, write_objects(word));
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
    setvbuf(f, nullptr, _IOFBF, DUMP_BUFFER_SIZE);
    dbpriv_set_dbio_output(f);
    try {
        write_database(reason_names[reason]);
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
    return ok;
}

Num db_disk_size() {
    struct stat st;
    if (dump_generation != 0 && dump_db_name && stat(dump_db_name, &st) == 0) return st.st_size;
    if (input_db_name && stat(input_db_name, &st) == 0) return st.st_size;
    return -1;
}
