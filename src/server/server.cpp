// The server process: start-up and its command line, the main loop with its signals,
// checkpoints and panic, the server side of connections and listeners with the server
// options, the emergency console, and the server built-ins. Each section says which of its
// parts are still stand-ins.
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database/db_file.h"
#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/utils.h"
#include "interpreter/task_hooks.h"
#include "server/network.h"
#include "server/network_hooks.h"
#include "server/tasks.h"
#include "server/version.h"

bool in_emergency_mode = false;

// ==== start-up, command line and shutdown ====
// Stand-ins: the server says that it cannot start.

void set_server_cmdline(const char *) {}

int server_main(int, char **) {
    fprintf(stderr, "vantorel: the server cannot start yet: it has no start-up.\n");
    return 1;
}

void request_shutdown(const char *) {}

// ==== main loop, signals, checkpoints and panic ====
// Stand-ins: panic logs the message, writes the panic dump unless a load is in progress, and
// aborts; a checkpoint is a plain fork.

void panic_vesk(const char *fmt, ...) {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    errlog("PANIC: %s\n", message);
    // The file being loaded is the one a recovery needs: a panic dump would replace it.
    if (!db_load_in_progress()) db_flush(FLUSH_PANIC);
    abort();
}

int fork_server(const char *subject, pid_t *child) {
    pid_t pid = fork();
    if (pid < 0) {
        log_perror((std::string("Forking ") + subject).c_str());
        return 2;
    }
    if (pid == 0) return 1;
    *child = pid;
    return 0;
}

void request_checkpoint() {}

// ==== connections, listeners and server options ====
// Stand-ins: anonymous objects are queued in a list; the database file gets that queue and no
// saved connections (the saved connections it reads wait for start-up); options tests set in
// a table are read before #0's options object; lines for players are kept for tests to take;
// input is never paused; the network's connection events do what a test installed.

// The anonymous objects awaiting their recycle verb. The queue holds a reference of its own
// to each, so that an object the collector queued outlives the release of its cycle while
// it is destroyed, and counts as held should a collection run before it is finalized.
static std::vector<Var> pending_anonymous;

void queue_anonymous_object(Var v) { pending_anonymous.push_back(var_ref(v)); }

// Stand-in until connections exist: no player is connected, so there is nothing to boot.
void boot_player(Objid) {}

// Test hook: the queued values, oldest first, with the queue's references; the queue is left
// empty.
std::vector<Var> take_queued_anonymous_stand_in() {
    std::vector<Var> taken;
    taken.swap(pending_anonymous);
    return taken;
}

// ---- the database file's server sections (stand-in) ----

// Newest first, as the real queue keeps them.
void write_values_pending_finalization() {
    dbio_printf("%ld values pending finalization\n", static_cast<long>(pending_anonymous.size()));
    for (auto v = pending_anonymous.rbegin(); v != pending_anonymous.rend(); ++v) dbio_write_var(*v);
}

void write_active_connections() { dbio_printf("0 active connections with listeners\n"); }

// The values read from the file, until start-up queues them.
static Var pending_list = none;

// Reads a line that must be a decimal count followed by exactly `tail`.
static bool read_counted_line(const char *tail, Num *count) {
    const char *line = dbio_read_string();
    if (dbio_input_failed() || !(isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) return false;
    char *end;
    errno = 0;
    long long n = strtoll(line, &end, 10);
    if (errno || strcmp(end, tail) != 0) return false;
    *count = n;
    return true;
}

int read_values_pending_finalization() {
    Num count;
    if (!read_counted_line(" values pending finalization", &count) || count < 0 || count > dbio_input_remaining() / 2) {
        errlog("READ_VALUES_PENDING_FINALIZATION: Bad count.\n");
        return 0;
    }
    free_var(pending_list);
    pending_list = new_list(0);
    for (Num i = 0; i < count && !dbio_input_failed(); i++) pending_list = listappend(pending_list, dbio_read_var());
    return !dbio_input_failed();
}

// The saved connections read from the file, {connection, listener} pairs, until start-up
// reports them.
static Var checkpointed_connections = none;

// Reads the next signed decimal object number of *text into *n, moving past it.
static bool read_objid_field(const char **text, Objid *n) {
    char *end;
    errno = 0;
    long long value = strtoll(*text, &end, 10);
    if (end == *text || errno) return false;
    *n = value;
    *text = end;
    return true;
}

// One line of the section: a connection and a listener, or in the older form the
// connection alone, whose listener is #0.
static bool read_connection_pair(bool with_listeners, Var *pair) {
    const char *line = dbio_read_string();
    Objid connection, listener = SYSTEM_OBJECT;
    if (dbio_input_failed() || !read_objid_field(&line, &connection) ||
        (with_listeners && !read_objid_field(&line, &listener)))
        return false;
    *pair = new_list(2);
    pair->v.list[1] = obj_var(connection);
    pair->v.list[2] = obj_var(listener);
    return true;
}

// The count line's tail after "connections" tells the form: " with listeners", or nothing
// in the older one.
int read_active_connections() {
    if (dbio_input_remaining() == 0) return 1;
    const char *line = dbio_read_string();
    int count;
    int consumed = 0;
    if (dbio_input_failed() || sscanf(line, "%d active connections%n", &count, &consumed) != 1 || consumed == 0 ||
        count < 0 || count > dbio_input_remaining() / 2) {
        errlog("READ_ACTIVE_CONNECTIONS: Bad active connections count.\n");
        return 0;
    }
    const char *tail = line + consumed;
    if (*tail != '\0' && *tail != ' ') {
        errlog("READ_ACTIVE_CONNECTIONS: Bad EOL.\n");
        return 0;
    }
    bool with_listeners = *tail == ' ';
    if (with_listeners && strcmp(tail, " with listeners") != 0) {
        errlog("READ_ACTIVE_CONNECTIONS: Bad listeners tag.\n");
        return 0;
    }
    Var pairs = new_list(0);
    for (int i = 0; i < count; i++) {
        Var pair;
        if (!read_connection_pair(with_listeners, &pair)) {
            errlog("READ_ACTIVE_CONNECTIONS: Bad conn/listener pair.\n");
            free_var(pairs);
            return 0;
        }
        pairs = listappend(pairs, pair);
    }
    free_var(checkpointed_connections);
    checkpointed_connections = pairs;
    return 1;
}

void discard_loaded_server_sections() {
    discard_waiting_tasks();
    free_var(pending_list);
    pending_list = none;
    free_var(checkpointed_connections);
    checkpointed_connections = none;
}

Var take_checkpointed_connections() {
    Var taken = checkpointed_connections.type == TYPE_LIST ? checkpointed_connections : new_list(0);
    checkpointed_connections = none;
    return taken;
}

Var take_pending_list() {
    Var taken = pending_list.type == TYPE_LIST ? pending_list : new_list(0);
    pending_list = none;
    return taken;
}

// ---- server options ----

// The options object oid reads through: its own "server_options" when it has that
// property, else #0's; false when that value is not a valid object.
static bool options_object(Objid oid, Objid *options) {
    static const char property[] = "server_options";
    Objid holder = valid(oid) && db_find_property(obj_var(oid), property, nullptr).ptr ? oid : SYSTEM_OBJECT;
    if (!valid(holder)) return false;
    Var v = none;
    db_prop_handle h = db_find_property(obj_var(holder), property, &v);
    if (!h.ptr || h.built_in || v.type != TYPE_OBJ || !valid(v.v.obj)) return false;
    *options = v.v.obj;
    return true;
}

int get_server_option(Objid oid, const char *name, Var *value) {
    Objid options;
    if (!options_object(oid, &options)) return 0;
    Var v = none;
    db_prop_handle h = db_find_property(obj_var(options), name, &v);
    // A built-in field has no slot to lend its value from: it is no option.
    if (!h.ptr) return 0;
    if (h.built_in) {
        free_var(v);
        return 0;
    }
    *value = v;
    return 1;
}

// Options tests set without a world, consulted before #0's (test stand-in).
static std::map<std::string, Var> stand_in_options;

void set_server_option_stand_in(const char *name, Var value) {
    auto [it, inserted] = stand_in_options.emplace(name, value);
    if (!inserted) {
        free_var(it->second);
        it->second = value;
    }
}

void clear_server_options_stand_in() {
    for (auto &entry : stand_in_options) free_var(entry.second);
    stand_in_options.clear();
}

// The option of #0's options object, borrowed into *v; false when missing.
static bool find_option(const char *name, Var *v) {
    auto it = stand_in_options.find(name);
    if (it == stand_in_options.end()) return get_server_option(SYSTEM_OBJECT, name, v);
    *v = it->second;
    return true;
}

int server_flag_option(const char *name, int defallt) {
    Var v = none;
    return find_option(name, &v) ? is_true(v) : defallt;
}

int server_int_option(const char *name, int defallt) {
    Var v = none;
    if (!find_option(name, &v) || v.type != TYPE_INT) return defallt;
    return static_cast<int32_t>(static_cast<uint32_t>(v.v.num));
}

double server_float_option(const char *name, double defallt) {
    Var v = none;
    return find_option(name, &v) && v.type == TYPE_FLOAT ? v.v.fnum : defallt;
}

const char *server_string_option(const char *name, const char *defallt) {
    Var v = none;
    if (!find_option(name, &v)) return defallt;
    return v.type == TYPE_STR ? v.v.str : nullptr;
}

// ---- messages to connections ----

const char *object_name(Objid id) {
    static std::string text;
    text.clear();
    if (valid(id)) text.append(db_object_name(id)).append(" (");
    text.append("#").append(std::to_string(id));
    if (valid(id)) text.append(")");
    return text.c_str();
}

void send_message(Objid listener, nhandle *h, const char *option, std::initializer_list<const char *> defaults) {
    Var message = none;
    if (!get_server_option(listener, option, &message)) {
        for (const char *line : defaults) network_send_line(h, line, true, true);
    } else if (message.type == TYPE_STR) {
        network_send_line(h, message.v.str, true, true);
    } else if (message.type == TYPE_LIST) {
        for (Num i = 1; i <= list_length(message); i++)
            if (message.v.list[i].type == TYPE_STR) network_send_line(h, message.v.list[i].v.str, true, true);
    }
}

// ---- the PROXY line ----

// How much of a client's PROXY line goes into the log.
constexpr int proxy_log_limit = 200;

// The words of a PROXY line: "PROXY", protocol, source and destination addresses, source and
// destination ports; false when there are fewer, or the protocol names another family than
// the source address's.
static bool split_proxy_line(const char *line, std::vector<std::string> *words) {
    for (const char *at = line; *at;) {
        size_t length = strcspn(at, " ");
        if (length > 0) words->emplace_back(at, length);
        at += length;
        at += strspn(at, " ");
    }
    if (words->size() < 6) return false;
    static const std::pair<const char *, int> families[] = {{"TCP4", AF_INET}, {"TCP6", AF_INET6}};
    unsigned char address[sizeof(in6_addr)];
    for (const auto &[protocol, family] : families)
        if ((*words)[1] == protocol) return inet_pton(family, (*words)[2].c_str(), address) == 1;
    return false;
}

int proxy_rewrite_connection(nhandle *h, const char *line) {
    applog(3, "PROXY: Proxy command detected: %.*s\n", proxy_log_limit, line);
    std::vector<std::string> words;
    if (!split_proxy_line(line, &words)) {
        errlog("PROXY: Proxy command parsing failed!\n");
        return 1;
    }
    lock_connection_name_mutex(h);
    std::string old_name = network_connection_name(h);
    unlock_connection_name_mutex(h);
    if (rewrite_connection_name(h, words[2].c_str(), words[3].c_str(), words[2].c_str(), words[5].c_str()) != 0) {
        errlog("PROXY: Proxy rewrite failed.\n");
        return 1;
    }
    lock_connection_name_mutex(h);
    applog(3, "PROXY: connection_name changed from `%s` to `%s`\n", old_name.c_str(), network_connection_name(h));
    unlock_connection_name_mutex(h);
    return 0;
}

// ---- lines sent to players (stand-in) ----

// Kept for the tests to take, until connections exist.
static std::vector<std::pair<Objid, std::string>> notified;

int notify(Objid player, const char *line) {
    notified.emplace_back(player, line);
    return 1;
}

std::vector<std::pair<Objid, std::string>> take_notified_stand_in() {
    std::vector<std::pair<Objid, std::string>> taken;
    taken.swap(notified);
    return taken;
}

void server_suspend_input(Objid) {}

void server_resume_input(Objid) {}

// ---- connection events from the network (stand-in) ----
// Until the connection layer exists, each event does what a test installed, or nothing: no
// server record is made and no player has a connection.

using new_connection_stand_in = shandle *(*)(slistener *, nhandle *, bool);
using refuse_connection_stand_in = void (*)(slistener *, nhandle *);
using receive_line_stand_in = void (*)(shandle *, const char *, bool);
using close_stand_in = void (*)(shandle *);
using find_network_handle_stand_in = int (*)(Objid, nhandle **);

static new_connection_stand_in on_new_connection;
static refuse_connection_stand_in on_refuse_connection;
static receive_line_stand_in on_receive_line;
static close_stand_in on_close;
static find_network_handle_stand_in on_find_network_handle;

void set_connection_stand_ins(new_connection_stand_in new_connection,
                              refuse_connection_stand_in refuse, receive_line_stand_in receive_line,
                              close_stand_in close, find_network_handle_stand_in find) {
    on_new_connection = new_connection;
    on_refuse_connection = refuse;
    on_receive_line = receive_line;
    on_close = close;
    on_find_network_handle = find;
}

shandle *server_new_connection(slistener *listener, nhandle *connection, bool outbound) {
    return on_new_connection ? on_new_connection(listener, connection, outbound) : nullptr;
}

void server_refuse_connection(slistener *listener, nhandle *connection) {
    if (on_refuse_connection) on_refuse_connection(listener, connection);
}

void server_receive_line(shandle *connection, const char *line, bool out_of_band) {
    if (on_receive_line) on_receive_line(connection, line, out_of_band);
}

void server_close(shandle *connection) {
    if (on_close) on_close(connection);
}

int find_network_handle(Objid player, nhandle **connection) {
    return on_find_network_handle ? on_find_network_handle(player, connection) : -1;
}

// ---- connection records, listeners and their events (stand-ins) ----
// Until they exist no player has a connection and no listener can be made.

int proxy_connected(Objid, const char *) { return -1; }
void player_connected(Objid, Objid, bool) {}
void player_connected_silent(Objid, Objid) {}
int is_player_connected(Objid) { return 0; }
int is_localhost(Objid) { return 0; }
void send_shutdown_message(const char *) {}

slistener *new_slistener(Objid, Var, int, error *ee, bool) {
    *ee = E_QUOTA;
    return nullptr;
}
int start_listener(slistener *) { return 0; }
void free_slistener(slistener *) {}

void sweep_connections(time_t) {}

std::vector<Var> take_values_pending_finalization() {
    std::vector<Var> taken(pending_anonymous.rbegin(), pending_anonymous.rend());
    pending_anonymous.clear();
    return taken;
}

void set_system_object_integer_limits() {}

// ==== the emergency console ====
// Stand-in: start-up goes on.

console_outcome emergency_mode() { return CONSOLE_CONTINUE; }

// ==== server built-ins ====
// The built-ins of the server process that are not about single connections. Stand-ins: none
// of its own; shutdown() and dump_database() go through request_shutdown and
// request_checkpoint.

namespace {

package bf_server_version(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!args.has(1)) return make_var_pack(str_dup_var(server_version_string()));
    Var found;
    if (!server_version_full(args[1], &found)) return make_error_pack(E_INVARG);
    return make_var_pack(found);
}

package bf_renumber(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!valid(args.obj(1))) return make_error_pack(E_INVARG);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return make_var_pack(obj_var(db_renumber_object(args.obj(1))));
}

package bf_reset_max_object(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    db_reset_last_used_objid();
    return make_int_pack(0);
}

// The process's size, resident, shared, text and data pages: the first, second, third,
// fourth and sixth of the seven numbers of the file.
package bf_memory_usage(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return make_error_pack(E_FILE);
    double pages[7];
    int read = fscanf(f, "%lf %lf %lf %lf %lf %lf %lf", &pages[0], &pages[1], &pages[2], &pages[3],
                      &pages[4], &pages[5], &pages[6]);
    fclose(f);
    if (read != 7) return make_error_pack(E_NACC);
    Var r = new_list(5);
    const int picked[] = {0, 1, 2, 3, 5};
    for (int i = 0; i < 5; i++) r.v.list[i + 1] = float_var(pages[picked[i]]);
    return make_var_pack(r);
}

double seconds_of(timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// {the load averages over 1, 5 and 15 minutes (zeros when unknown), then this process's CPU
// seconds, page faults, block reads and writes, context switches and signals}.
package bf_usage(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    struct sysinfo system {};
    bool loads = sysinfo(&system) == 0;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    Var averages = new_list(3);
    for (int i = 0; i < 3; i++) averages.v.list[i + 1] = int_var(loads ? static_cast<Num>(system.loads[i]) : 0);
    const Var values[] = {
        averages,
        float_var(seconds_of(self.ru_utime)),
        float_var(seconds_of(self.ru_stime)),
        int_var(self.ru_minflt),
        int_var(self.ru_majflt),
        int_var(self.ru_inblock),
        int_var(self.ru_oublock),
        int_var(self.ru_nvcsw),
        int_var(self.ru_nivcsw),
        int_var(self.ru_nsignals),
    };
    Var r = new_list(static_cast<int>(std::size(values)));
    for (size_t i = 0; i < std::size(values); i++) r.v.list[i + 1] = values[i];
    return make_var_pack(r);
}

package bf_panic(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    panic_vesk("%s", args.has(1) ? args.str(1) : "");
}

package bf_shutdown(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::string reason = std::string("shutdown() called by ") + object_name(progr);
    if (args.has(1)) reason.append(": ").append(args.str(1));
    request_shutdown(reason.c_str());
    return make_int_pack(0);
}

package bf_dump_database(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    request_checkpoint();
    return make_int_pack(0);
}

constexpr char NO_DATABASE_FILE[] = "No database file(s) available";

package bf_db_disk_size(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num size = db_disk_size();
    if (size < 0) return make_raise_pack(E_QUOTA, NO_DATABASE_FILE, int_var(0));
    return make_int_pack(size);
}

constexpr bf_spec server_builtins[] = {
    {"server_version", 0, 1, bf_server_version, {TYPE_ANY}},
    {"renumber", 1, 1, bf_renumber, {TYPE_OBJ}},
    {"reset_max_object", 0, 0, bf_reset_max_object},
    {"memory_usage", 0, 0, bf_memory_usage},
    {"usage", 0, 0, bf_usage},
    {"panic", 0, 1, bf_panic, {TYPE_STR}},
    {"shutdown", 0, 1, bf_shutdown, {TYPE_STR}},
    {"dump_database", 0, 0, bf_dump_database},
    {"db_disk_size", 0, 0, bf_db_disk_size},
};

} // namespace

void register_server() { register_builtins(server_builtins); }
