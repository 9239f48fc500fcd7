// The SQLite built-ins: the connection table and its handles, opening files beneath files/,
// the REGEXP function and the authorizer that every connection gets, the reading of column
// texts as values, and the query and statement jobs. Owns the connection table.
#include "extensions/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/fileio.h"
#include "extensions/pcre_vesk.h"
#include "interpreter/hooks.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/numbers.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

constexpr const char *REGISTER_LINE = "REGISTER_SQLITE: Using SQLite Library v%s\n";
constexpr const char *NOT_THREAD_SAFE_LINE = "SQLite is not compiled to be thread-safe. BEWARE!\n";
constexpr const char *NOT_SERIALIZED_LINE = "SQLite couldn't be set to serialized.\n";

constexpr const char *TOO_MANY_MSG = "Too many database connections open.";
constexpr const char *ALREADY_OPEN_FORMAT = "Database already open with handle: %" PRId64;
constexpr const char *INVALID_HANDLE_MSG = "Invalid database handle";
constexpr const char *LOCKED_MSG = "Handle can't be closed until all worker threads are finished";

constexpr int DEFAULT_MAX_HANDLES = 20;

enum option_bit : uint8_t {
    PARSE_TYPES = 2,
    PARSE_OBJECTS = 4,
    SANITIZE_STRINGS = 8,
};
constexpr uint8_t DEFAULT_OPTIONS = PARSE_TYPES | PARSE_OBJECTS;

// The names of SQLite's limit categories, in the order of their numbers.
constexpr const char *LIMIT_NAMES[] = {
    "LIMIT_LENGTH",          "LIMIT_SQL_LENGTH",      "LIMIT_COLUMN",
    "LIMIT_EXPR_DEPTH",      "LIMIT_COMPOUND_SELECT", "LIMIT_VDBE_OP",
    "LIMIT_FUNCTION_ARG",    "LIMIT_ATTACHED",        "LIMIT_LIKE_PATTERN_LENGTH",
    "LIMIT_VARIABLE_NUMBER", "LIMIT_TRIGGER_DEPTH",   "LIMIT_WORKER_THREADS",
};
static_assert(std::size(LIMIT_NAMES) == SQLITE_LIMIT_WORKER_THREADS + 1);

// Pragmas that would move where the whole process keeps its files, beyond files/.
constexpr const char *REFUSED_PRAGMAS[] = {"temp_store_directory", "data_store_directory"};

// SQLite follows no link anywhere in the path, so that a link planted beneath files/ cannot
// lead it out; attached files inherit the flag. Each connection is serialized on its own.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                           SQLITE_OPEN_FULLMUTEX;

// Settings of every connection, since its SQL comes from users: fts3_tokenizer's two-argument
// form takes a raw pointer from SQL and calls through it, extensions would load code, and
// defensive mode keeps SQL from corrupting the file on purpose.
struct connection_setting {
    int op;
    int value;
};
constexpr connection_setting CONNECTION_SETTINGS[] = {
    {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
    {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    {SQLITE_DBCONFIG_DEFENSIVE, 1},
};

// ---- the connection table ----

// One open connection. Only `locks` changes once the connection is in the table, under the
// table's mutex; the last holder (the table, or a job still running) closes it.
struct sqlite_conn {
    sqlite3 *id;
    std::string path; // as sqlite_info() reports it
    uint8_t options;
    int32_t locks = 0; // jobs using the connection now
    // Set by shutdown, which drops the connection from the table: a job's statement stops at
    // its next progress check even when it began after shutdown's interrupt, which SQLite
    // forgets when no statement is running yet.
    std::atomic<bool> dropped{false};

    sqlite_conn(sqlite3 *db, std::string p, uint8_t o) : id(db), path(std::move(p)), options(o) {}
    ~sqlite_conn() { sqlite3_close_v2(id); }
    sqlite_conn(const sqlite_conn &) = delete;
    sqlite_conn &operator=(const sqlite_conn &) = delete;
};

using conn_ptr = std::shared_ptr<sqlite_conn>;

// Guards the table, next_sqlite_handle and every connection's locks: jobs on workers look
// connections up and count themselves in while the main thread opens and closes them.
std::mutex table_mutex;
std::map<Num, conn_ptr> sqlite_connections;
Num next_sqlite_handle = 1;

// Under table_mutex: the connection a handle names, or null.
conn_ptr find_locked(Num handle) {
    if (handle < 0 || handle >= next_sqlite_handle) return nullptr;
    auto it = sqlite_connections.find(handle);
    return it == sqlite_connections.end() ? nullptr : it->second;
}

conn_ptr find_conn(Num handle) {
    std::lock_guard<std::mutex> guard(table_mutex);
    return find_locked(handle);
}

// Under table_mutex: an empty table numbers its next connection 1 again.
void forget_handle_locked(Num handle) {
    sqlite_connections.erase(handle);
    if (sqlite_connections.empty()) next_sqlite_handle = 1;
}

// A job's hold on a connection: counted in its locks while the job runs, so that sqlite_close
// refuses to close it, and kept alive past a shutdown that drops it from the table.
class conn_use {
  public:
    explicit conn_use(Num handle) {
        std::lock_guard<std::mutex> guard(table_mutex);
        conn_ = find_locked(handle);
        if (conn_) conn_->locks++;
    }
    ~conn_use() {
        if (!conn_) return;
        std::lock_guard<std::mutex> guard(table_mutex);
        conn_->locks--;
    }
    conn_use(const conn_use &) = delete;
    conn_use &operator=(const conn_use &) = delete;
    explicit operator bool() const { return conn_ != nullptr; }
    sqlite_conn *operator->() const { return conn_.get(); }
    sqlite_conn &operator*() const { return *conn_; }

  private:
    conn_ptr conn_;
};

// ---- values made by jobs ----

// A string of the job's own. str_dup would hand out the shared empty string for "", and taking
// that changes a reference count which the main thread changes too.
Var job_string(const char *text, size_t n) {
    char *s = static_cast<char *>(mymalloc(n + 1, M_STRING));
    memcpy(s, text, n);
    s[n] = '\0';
    return str_var(s);
}

Var job_text(const char *text) {
    return text ? job_string(text, strlen(text)) : job_string("", 0);
}

Var column_string(const char *text, uint8_t options) {
    Var s = job_text(text);
    if (options & SANITIZE_STRINGS) {
        char *chars = const_cast<char *>(s.v.str);
        std::replace(chars, chars + memo_strlen(chars), '\n', '\t');
    }
    return s;
}

enum number_reading { NOT_A_NUMBER, A_NUMBER, PAST_THE_RANGE };

// parse_number saturates at the INT range, which strtoll, that it reads with, reports in errno.
number_reading integer_text(const char *text, Num *out) {
    errno = 0;
    if (!parse_number(text, out, 0)) return NOT_A_NUMBER;
    return errno == ERANGE ? PAST_THE_RANGE : A_NUMBER;
}

// A column's text (null for SQL NULL) as a value, as the connection's options say. An integer
// past the INT range stays a string, every digit kept; FLOATs are finite, so "inf", "nan" and
// numbers past the double range stay strings too.
Var column_value(const char *text, uint8_t options) {
    if (!(options & PARSE_TYPES)) return column_string(text, options);
    if (!text) return job_string("NULL", 4);
    Num n;
    if ((options & PARSE_OBJECTS) && text[0] == '#' && integer_text(text + 1, &n) == A_NUMBER)
        return obj_var(n);
    switch (integer_text(text, &n)) {
    case A_NUMBER: return int_var(n);
    case PAST_THE_RANGE: return column_string(text, options);
    case NOT_A_NUMBER: break;
    }
    double d;
    if (parse_float(text, &d) && std::isfinite(d)) return float_var(d);
    return column_string(text, options);
}

// A job list's values as the job list's own: the list is left holding INT 0 in slot i.
Var move_out(Var job, int i) {
    Var v = job.v.list[i];
    job.v.list[i] = zero;
    return v;
}

// Slots of the job lists that the built-ins make on the main thread, each holding its own
// reference: the handle, the SQL, show names (query) or the parameters (execute), the byte
// limit of the result, and the empty list that a result without rows is.
enum job_slot { JOB_HANDLE = 1, JOB_SQL, JOB_EXTRA, JOB_LIMIT, JOB_EMPTY, JOB_SLOTS = JOB_EMPTY };

// The rows of a result as they come, measured as they grow, so that a result past
// max_list_value_bytes is refused before it is all in memory.
class row_collector {
  public:
    explicit row_collector(Num limit) : limit_(limit) {}
    ~row_collector() {
        for (Var v : rows_)
            free_var(v);
    }
    row_collector(const row_collector &) = delete;
    row_collector &operator=(const row_collector &) = delete;

    // Takes row; false once the rows have passed the limit.
    bool add(Var row) {
        bytes_ += value_bytes(row);
        rows_.push_back(row);
        return !too_big();
    }
    bool too_big() const { return bytes_ > limit_; }
    // The rows as a list, or the job's empty list when there are none.
    Var take(Var job) {
        if (rows_.empty()) return move_out(job, JOB_EMPTY);
        Var list = list_of_values(rows_);
        rows_.clear();
        return list;
    }

  private:
    Num limit_;
    Num bytes_ = 0;
    std::vector<Var> rows_;
};

// ---- the query job ----

struct query_state {
    uint8_t options;
    bool names;
    row_collector rows;
};

// sqlite3_exec's row callback. A call without values (empty_result_callbacks) is no row.
int query_row(void *data, int columns, char **values, char **names) {
    auto *q = static_cast<query_state *>(data);
    if (!values || columns <= 0) return 0;
    std::vector<Var> row(static_cast<size_t>(columns));
    for (int i = 0; i < columns; i++) {
        Var v = column_value(values[i], q->options);
        row[i] = q->names ? list_of_values({job_text(names[i]), v}) : v;
    }
    return q->rows.add(list_of_values(row)) ? 0 : 1;
}

// Runs every statement of the SQL: the rows, SQLite's message as a STR, ERR E_INVARG for a
// handle that names no connection, or ERR E_QUOTA for rows past the byte limit.
void query_job(Var job, Var *result) {
    conn_use use(job.v.list[JOB_HANDLE].v.num);
    if (!use) {
        *result = err_var(E_INVARG);
        return;
    }
    query_state q{use->options, job.v.list[JOB_EXTRA].v.num != 0,
                  row_collector(job.v.list[JOB_LIMIT].v.num)};
    char *message = nullptr;
    int rc = sqlite3_exec(use->id, job.v.list[JOB_SQL].v.str, query_row, &q, &message);
    if (q.rows.too_big())
        *result = err_var(E_QUOTA);
    else if (rc != SQLITE_OK)
        *result = job_text(message ? message : sqlite3_errstr(rc));
    else
        *result = q.rows.take(job);
    sqlite3_free(message);
}

// ---- the statement job ----

int bind_one(sqlite3_stmt *stmt, int n, Var v) {
    switch (v.type) {
    case TYPE_INT:
        return sqlite3_bind_int64(stmt, n, v.v.num);
    case TYPE_OBJ: {
        char text[24];
        snprintf(text, sizeof text, "#%" PRId64, v.v.obj);
        return sqlite3_bind_text(stmt, n, text, -1, SQLITE_TRANSIENT);
    }
    case TYPE_FLOAT:
        return sqlite3_bind_double(stmt, n, v.v.fnum);
    case TYPE_STR:
        // The job's parameter list holds the string until the statement is finalized.
        return sqlite3_bind_text(stmt, n, v.v.str, memo_strlen(v.v.str), SQLITE_STATIC);
    default:
        return SQLITE_OK; // left unbound: NULL
    }
}

// Binds the n-th element to parameter n; SQLite's code for the first it refuses (more
// elements than the statement has parameters, a text past the length limit), since going
// on would store NULL in place of that value.
int bind_parameters(sqlite3_stmt *stmt, Var params) {
    if (list_length(params) > sqlite3_bind_parameter_count(stmt)) return SQLITE_RANGE;
    for (int i = 1; i <= list_length(params); i++)
        if (int rc = bind_one(stmt, i, params.v.list[i]); rc != SQLITE_OK) return rc;
    return SQLITE_OK;
}

Var statement_row(sqlite3_stmt *stmt, uint8_t options) {
    int columns = sqlite3_data_count(stmt);
    std::vector<Var> row(static_cast<size_t>(columns));
    for (int i = 0; i < columns; i++)
        row[i] = column_value(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)),
                              options);
    return list_of_values(row);
}

using statement_ptr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// The connection's current error message; the caller holds the connection's mutex, so no
// other thread's statement replaces it meanwhile.
Var error_text(sqlite3 *db) {
    return job_text(sqlite3_errmsg(db));
}

// Prepares the first statement of the SQL, binds the parameters and steps through the rows.
// The caller holds the connection's mutex.
Var run_statement(const sqlite_conn &conn, Var job) {
    Var sql = job.v.list[JOB_SQL];
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(conn.id, sql.v.str, memo_strlen(sql.v.str), &raw, nullptr) !=
        SQLITE_OK)
        return error_text(conn.id);
    statement_ptr stmt(raw, sqlite3_finalize);
    if (!stmt) return move_out(job, JOB_EMPTY); // nothing but blanks and comments
    if (int rc = bind_parameters(stmt.get(), job.v.list[JOB_EXTRA]); rc != SQLITE_OK)
        return rc == SQLITE_RANGE ? job_text(sqlite3_errstr(rc)) : error_text(conn.id);
    row_collector rows(job.v.list[JOB_LIMIT].v.num);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        // A row has columns; one without could only be an empty list, which is shared.
        if (sqlite3_data_count(stmt.get()) == 0) continue;
        if (!rows.add(statement_row(stmt.get(), conn.options))) return err_var(E_QUOTA);
    }
    // A failing step (a broken constraint, an interrupt) is reported: its rows never were.
    if (rc != SQLITE_DONE) return error_text(conn.id);
    return rows.take(job);
}

// Runs one statement with bound parameters: the rows, SQLite's message as a STR, ERR E_INVARG
// for a handle that names no connection, or ERR E_QUOTA for rows past the byte limit.
void execute_job(Var job, Var *result) {
    conn_use use(job.v.list[JOB_HANDLE].v.num);
    if (!use) {
        *result = err_var(E_INVARG);
        return;
    }
    sqlite3_mutex *mutex = sqlite3_db_mutex(use->id);
    sqlite3_mutex_enter(mutex);
    *result = run_statement(*use, job);
    sqlite3_mutex_leave(mutex);
}

// ---- what every connection gets ----

// SQL's REGEXP(pattern, string), through the PCRE area's shared pattern cache.
void sqlite_regexp(sqlite3_context *context, int, sqlite3_value **argv) {
    const char *pattern = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const char *subject = reinterpret_cast<const char *>(sqlite3_value_text(argv[1]));
    regexp_answer answer = sqlite_regexp_body(pattern, subject, sqlite3_value_bytes(argv[1]));
    if (answer.error.empty())
        sqlite3_result_int(context, answer.result);
    else
        sqlite3_result_error(context, answer.error.c_str(), -1);
}

// A file that SQL may attach (or VACUUM INTO): a temporary or in-memory database, or a path
// beneath files/ written as sqlite_open resolves it. An expression's name is not known yet.
bool attachable(const char *name) {
    if (!name) return false;
    std::string_view given(name);
    if (given.empty() || given == ":memory:") return true;
    constexpr std::string_view root = "files/";
    std::string resolved;
    return given.starts_with(root) && file_resolve_path(given.substr(root.size()), &resolved) &&
           resolved == given;
}

// What SQL may do beyond its connection's own file: SQL comes from users, and the only files
// it reaches are those beneath files/. Runs wherever a statement is prepared.
int authorize(void *, int action, const char *arg1, const char *, const char *, const char *) {
    if (action == SQLITE_ATTACH) return attachable(arg1) ? SQLITE_OK : SQLITE_DENY;
    if (action == SQLITE_PRAGMA && arg1)
        for (const char *refused : REFUSED_PRAGMAS)
            if (ascii_strcasecmp(arg1, refused) == 0) return SQLITE_DENY;
    return SQLITE_OK;
}

// ---- opening ----

// path beneath the real files/, which may itself be a link (SQLite is told to follow none).
std::string open_path(const std::string &path) {
    char *root = realpath("files", nullptr);
    if (!root) return path; // SQLite's own refusal then says what is wrong
    std::string real = root + path.substr(path.find('/'));
    free(root);
    return real;
}

int apply_settings(sqlite3 *db) {
    for (const connection_setting &s : CONNECTION_SETTINGS)
        if (int rc = sqlite3_db_config(db, s.op, s.value, nullptr); rc != SQLITE_OK) return rc;
    return SQLITE_OK;
}

// The connection to path (the file made when missing), with its settings, REGEXP and the
// authorizer; null with *failure set to SQLite's message when SQLite refuses.
sqlite3 *open_database(const std::string &path, std::string *failure) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(open_path(path).c_str(), &db, OPEN_FLAGS, nullptr);
    if (rc == SQLITE_OK) rc = apply_settings(db);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "REGEXP", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                        nullptr, sqlite_regexp, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_set_authorizer(db, authorize, nullptr);
    if (rc == SQLITE_OK) return db;
    *failure = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return nullptr;
}

// Argument i as the path of a database file; false when the path is refused. A NUL inside
// would end the path early for SQLite, naming another file.
bool database_path(const bf_args &args, int i, std::string *path) {
    std::string_view given(args.str(i), static_cast<size_t>(args.str_length(i)));
    return given.find('\0') == std::string_view::npos && file_resolve_path(given, path);
}

bool table_full() {
    auto max = static_cast<unsigned>(server_int_option("sqlite_max_handles", DEFAULT_MAX_HANDLES));
    std::lock_guard<std::mutex> guard(table_mutex);
    return sqlite_connections.size() >= max || next_sqlite_handle == INT64_MAX;
}

// The handle of the connection to path, or 0 (never a handle) when none is open.
Num handle_of_path(const std::string &path) {
    std::lock_guard<std::mutex> guard(table_mutex);
    for (const auto &[handle, conn] : sqlite_connections)
        if (conn->path == path) return handle;
    return 0;
}

Num take_handle() {
    std::lock_guard<std::mutex> guard(table_mutex);
    return next_sqlite_handle++;
}

// A handle taken for an open that failed is gone; an empty table starts again at 1.
void drop_handle(Num handle) {
    std::lock_guard<std::mutex> guard(table_mutex);
    forget_handle_locked(handle);
}

// How many virtual machine steps a statement runs between checks of its connection's
// `dropped`.
constexpr int DROPPED_CHECK_STEPS = 1000;

int stop_if_dropped(void *conn) { return static_cast<const sqlite_conn *>(conn)->dropped.load() ? 1 : 0; }

void add_connection(Num handle, sqlite3 *db, const std::string &path, uint8_t options) {
    auto conn = std::make_shared<sqlite_conn>(db, path, options);
    sqlite3_progress_handler(db, DROPPED_CHECK_STEPS, stop_if_dropped, conn.get());
    std::lock_guard<std::mutex> guard(table_mutex);
    sqlite_connections[handle] = std::move(conn);
}

// ---- built-ins ----

package invalid_handle(Num handle) {
    return make_raise_pack(E_INVARG, INVALID_HANDLE_MSG, int_var(handle));
}

package bf_sqlite_open(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    if (table_full()) return make_raise_pack(E_QUOTA, TOO_MANY_MSG, int_var(0));
    std::string path;
    if (!database_path(args, 1, &path)) return make_error_pack(E_INVARG);
    if (Num open = handle_of_path(path))
        return make_raise_pack(E_INVARG, str_printf(ALREADY_OPEN_FORMAT, open).c_str(),
                               int_var(open));
    uint8_t options = args.has(2) ? static_cast<uint8_t>(args.num(2) & 0xff) : DEFAULT_OPTIONS;
    Num handle = take_handle();
    std::string failure;
    sqlite3 *db = open_database(path, &failure);
    if (!db) {
        drop_handle(handle);
        return make_raise_pack(E_NONE, failure.c_str(), int_var(0));
    }
    add_connection(handle, db, path, options);
    return make_int_pack(handle);
}

package bf_sqlite_close(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    Num handle = args.num(1);
    conn_ptr closing; // closed once the mutex is let go
    std::lock_guard<std::mutex> guard(table_mutex);
    conn_ptr conn = find_locked(handle);
    if (!conn) return invalid_handle(handle);
    if (conn->locks > 0) return make_raise_pack(E_PERM, LOCKED_MSG, int_var(0));
    closing = std::move(conn);
    forget_handle_locked(handle);
    return make_int_pack(0);
}

package bf_sqlite_handles(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::vector<Var> handles;
    std::lock_guard<std::mutex> guard(table_mutex);
    for (const auto &entry : sqlite_connections)
        handles.push_back(int_var(entry.first));
    return make_var_pack(list_of_values(handles));
}

package bf_sqlite_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    conn_ptr conn = find_conn(args.num(1));
    if (!conn) return make_error_pack(E_INVARG);
    int32_t locks;
    {
        std::lock_guard<std::mutex> guard(table_mutex);
        locks = conn->locks;
    }
    auto bit = [&](uint8_t b) { return int_var((conn->options & b) != 0); };
    Var info = new_map();
    info = mapinsert(info, str_dup_var("path"), str_dup_var(conn->path.c_str()));
    info = mapinsert(info, str_dup_var("parse_types"), bit(PARSE_TYPES));
    info = mapinsert(info, str_dup_var("parse_objects"), bit(PARSE_OBJECTS));
    info = mapinsert(info, str_dup_var("sanitize_strings"), bit(SANITIZE_STRINGS));
    info = mapinsert(info, str_dup_var("locks"), int_var(locks));
    return make_var_pack(info);
}

// The job list of a query or a statement (see job_slot); extra is consumed.
Var job_of(const bf_args &args, Var extra) {
    Var job = new_list(JOB_SLOTS);
    job.v.list[JOB_HANDLE] = args[1];
    job.v.list[JOB_SQL] = args.ref(2);
    job.v.list[JOB_EXTRA] = extra;
    job.v.list[JOB_LIMIT] = int_var(server_int_option_cached(SVO_MAX_LIST_VALUE_BYTES));
    job.v.list[JOB_EMPTY] = new_list(0);
    return job;
}

char *job_title(const char *name, const bf_args &args) {
    std::string title = std::string(name) + ": " + args.str(2);
    return str_dup_n(title.data(), title.size());
}

package bf_sqlite_query(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    Var job = job_of(args, int_var(args.flag(3)));
    return background_thread(query_job, job, job_title("sqlite_query", args));
}

package bf_sqlite_execute(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    Var job = job_of(args, args.ref(3));
    return background_thread(execute_job, job, job_title("sqlite_execute", args));
}

package bf_sqlite_last_insert_row_id(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    conn_ptr conn = find_conn(args.num(1));
    if (!conn) return make_error_pack(E_INVARG);
    return make_int_pack(sqlite3_last_insert_rowid(conn->id));
}

// SQLite's number of a limit category, from its name or its number; -1 for anything else.
int limit_category(Var v) {
    constexpr Num count = std::size(LIMIT_NAMES);
    if (v.type == TYPE_INT) return v.v.num >= 0 && v.v.num < count ? static_cast<int>(v.v.num) : -1;
    if (v.type != TYPE_STR) return -1;
    for (int i = 0; i < count; i++)
        if (strcmp(v.v.str, LIMIT_NAMES[i]) == 0) return i;
    return -1;
}

package bf_sqlite_limit(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    conn_ptr conn = find_conn(args.num(1));
    int category = limit_category(args[2]);
    if (!conn || category < 0) return make_error_pack(E_INVARG);
    // Any negative value only reads the limit; SQLite lowers one above its bound to the bound.
    Num value = args.num(3);
    int new_value = value < 0 ? -1 : static_cast<int>(std::min<Num>(value, INT_MAX));
    return make_int_pack(sqlite3_limit(conn->id, category, new_value));
}

package bf_sqlite_interrupt(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    conn_ptr conn = find_conn(args.num(1));
    if (!conn) return invalid_handle(args.num(1));
    sqlite3_interrupt(conn->id);
    return make_int_pack(0);
}

constexpr bf_spec sqlite_builtins[] = {
    {"sqlite_open", 1, 2, bf_sqlite_open, {TYPE_STR, TYPE_INT}},
    {"sqlite_close", 1, 1, bf_sqlite_close, {TYPE_INT}},
    {"sqlite_handles", 0, 0, bf_sqlite_handles, {}},
    {"sqlite_info", 1, 1, bf_sqlite_info, {TYPE_INT}},
    {"sqlite_query", 2, 3, bf_sqlite_query, {TYPE_INT, TYPE_STR, TYPE_ANY}},
    {"sqlite_execute", 3, 3, bf_sqlite_execute, {TYPE_INT, TYPE_STR, TYPE_LIST}},
    {"sqlite_last_insert_row_id", 1, 1, bf_sqlite_last_insert_row_id, {TYPE_INT}},
    {"sqlite_limit", 3, 3, bf_sqlite_limit, {TYPE_INT, TYPE_ANY, TYPE_INT}},
    {"sqlite_interrupt", 1, 1, bf_sqlite_interrupt, {TYPE_INT}},
};

// The library takes a threading mode only before its first use, so the mode is set once per
// process, however often the built-ins are registered.
int serialized_mode() {
    static const int result = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    return result;
}

} // namespace

void sqlite_shutdown() {
    std::map<Num, conn_ptr> closing; // closed once the mutex is let go, unless a job holds one
    std::lock_guard<std::mutex> guard(table_mutex);
    closing.swap(sqlite_connections);
    next_sqlite_handle = 1;
    for (const auto &entry : closing)
        if (entry.second->locks > 0) {
            entry.second->dropped = true;
            sqlite3_interrupt(entry.second->id);
        }
}

void register_sqlite() {
    oklog(REGISTER_LINE, sqlite3_libversion());
    if (!sqlite3_threadsafe())
        applog(6, "%s", NOT_THREAD_SAFE_LINE);
    else if (serialized_mode() != SQLITE_OK)
        errlog("%s", NOT_SERIALIZED_LINE);
    register_builtins(sqlite_builtins);
}
