// The server process: start-up and its command line, the main loop with its signals,
// checkpoints and panic, the server side of connections and listeners with the server
// options, the emergency console, and the server built-ins. Each section says which of its
// parts are still stand-ins.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database/db_file.h"
#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "language/disassemble.h"
#include "language/parser.h"
#include "language/unparse.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "interpreter/task_hooks.h"
#include "server/linenoise.h"
#include "server/network.h"
#include "server/net_proto.h"
#include "server/network_hooks.h"
#include "server/parse_cmd.h"
#include "server/tasks.h"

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
// No stand-ins.

// ---- values pending finalization ----

namespace {

// One queued value with a reference of its own, so that an object the collector queued
// outlives the release of its cycle while it is destroyed, and counts as held should a
// collection run before it is finalized.
struct pending_node {
    pending_node *next;
    Var value;
};

pending_node *pending_head = nullptr; // newest first
uint32_t pending_count = 0;
pending_node *pending_free = nullptr; // spare nodes, used before new ones

pending_node *new_pending_node() {
    if (!pending_free) return new pending_node{};
    pending_node *n = pending_free;
    pending_free = n->next;
    return n;
}

} // namespace

void queue_anonymous_object(Var v) {
    pending_node *n = new_pending_node();
    n->value = var_ref(v);
    n->next = pending_head;
    pending_head = n;
    pending_count++;
}

std::vector<Var> take_values_pending_finalization() {
    std::vector<Var> taken;
    taken.reserve(pending_count);
    while (pending_node *n = pending_head) {
        pending_head = n->next;
        taken.push_back(n->value);
        n->next = pending_free;
        pending_free = n;
    }
    pending_count = 0;
    return taken;
}

// ---- the connection records ----

namespace {

shandle *all_shandles = nullptr;
slistener *all_slisteners = nullptr;
Objid next_unconnected_player = -2;

// How many walks over all_shandles are under way: closed records are freed only when none is,
// so that a hook run from a walk cannot free the record the walk stands on.
int walks_under_way = 0;

template <typename T> void link_at_head(T *&head, T *r) {
    r->next = head;
    r->prev = &head;
    if (head) head->prev = &r->next;
    head = r;
}

template <typename T> void unlink(T *r) {
    *r->prev = r->next;
    if (r->next) r->next->prev = r->prev;
}

void free_closed_shandles() {
    if (walks_under_way > 0) return;
    for (shandle *h = all_shandles, *next; h; h = next) {
        next = h->next;
        if (!h->closed) continue;
        unlink(h);
        delete h;
    }
}

// Held while the list is walked or a record is used across a hook.
struct walk_guard {
    walk_guard() { walks_under_way++; }
    ~walk_guard() {
        walks_under_way--;
        free_closed_shandles();
    }
    walk_guard(const walk_guard &) = delete;
    walk_guard &operator=(const walk_guard &) = delete;
};

// The first open record of id, or null.
shandle *find_shandle(Objid id) {
    for (shandle *h = all_shandles; h; h = h->next)
        if (!h->closed && h->player == id) return h;
    return nullptr;
}

shandle *find_unbooted_shandle(Objid id) {
    shandle *h = find_shandle(id);
    return h && !h->boot_requested ? h : nullptr;
}

// The network side goes at once (its queued output written once), the queue is let go; the
// record itself waits on the list, marked closed, until no walk stands on it.
void close_shandle(shandle *h) {
    if (h->closed) return;
    h->closed = true;
    network_close(h->nhandle);
    h->nhandle = nullptr;
    if (h->queue) free_task_queue(h->queue);
    h->queue = nullptr;
}

// The connection's name, copied under its lock.
std::string connection_name(shandle *h) {
    lock_connection_name_mutex(h->nhandle);
    std::string name = network_connection_name(h->nhandle);
    unlock_connection_name_mutex(h->nhandle);
    return name;
}

Var single_object_list(Objid id) {
    Var args = new_list(1);
    args.v.list[1] = obj_var(id);
    return args;
}

// Runs hook on the connection's listener as a server task for player, with {argument}.
void run_listener_hook(Objid listener, const char *hook, Objid player, Objid argument) {
    run_server_task(player, obj_var(listener), hook, single_object_list(argument), "", nullptr);
}

void send_if_printing(shandle *h, const char *option, std::initializer_list<const char *> defaults) {
    if (h->print_messages && h->nhandle) send_message(h->listener, h->nhandle, option, defaults);
}

constexpr const char *SERVER_FULL_LINES[] = {
    "*** Sorry, but the server cannot accept any more connections right now.",
    "*** Please try again later.",
};

void log_new_connection(shandle *h) {
    if (!h->outbound) {
        oklog("ACCEPT: #%ld on %s\n", static_cast<long>(h->player),
              full_network_connection_name(h->nhandle, false).c_str());
        return;
    }
    std::string ip = network_ip_address(h->nhandle);
    lock_connection_name_mutex(h->nhandle);
    oklog("CONNECT: #%ld to %s [%s], port %i\n", static_cast<long>(h->player),
          network_connection_name(h->nhandle), ip.c_str(), network_port(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
}

shandle *new_connection(slistener *l, nhandle *nh, bool outbound) {
    shandle *h = new shandle{};
    link_at_head(all_shandles, h);
    h->nhandle = nh;
    h->last_input_time = time(nullptr);
    h->player = next_unconnected_player--;
    h->outbound = outbound;
    h->listener = l ? l->oid : SYSTEM_OBJECT;
    h->print_messages = l && l->print_messages;
    h->queue = new_task_queue(h->player, h->listener);
    if (l) {
        // The listener's login verb sees an empty command before any line of the client's.
        new_input_task(h->queue, "", 0, false);
        task_suspend_input(h->queue);
    }
    log_new_connection(h);
    return h;
}

void refuse_connection(slistener *l, nhandle *nh) {
    if (l && l->print_messages)
        send_message(l->oid, nh, "server_full_msg", {SERVER_FULL_LINES[0], SERVER_FULL_LINES[1]});
    lock_connection_name_mutex(nh);
    errlog("SERVER FULL: refusing connection on %s from %s\n", l ? l->name.c_str() : "",
           network_connection_name(nh));
    unlock_connection_name_mutex(nh);
}

constexpr char PROXY_WORD[] = "PROXY";

void receive_line(shandle *h, const char *line, bool out_of_band) {
    if (h->closed) return;
    h->last_input_time = time(nullptr);
    // Telnet negotiation comes out of band and does not count: a proxy's announcement is text.
    if (!out_of_band && !h->client_has_spoken) {
        h->client_has_spoken = true;
        h->proxy_allowed = strncmp(line, PROXY_WORD, sizeof PROXY_WORD - 1) == 0;
    }
    if (h->queue) new_input_task(h->queue, line, h->binary, out_of_band);
}

void close_from_network(shandle *h) {
    if (!h || h->closed) return;
    walk_guard guard;
    lock_connection_name_mutex(h->nhandle);
    oklog("CLIENT DISCONNECTED: %s on %s\n", object_name(h->player), network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    h->boot_requested = true;
    run_listener_hook(h->listener, "user_client_disconnected", h->player, h->player);
    close_shandle(h);
}

int find_network_handle_of(Objid player, nhandle **connection) {
    shandle *h = find_unbooted_shandle(player);
    if (!h) return -1;
    *connection = h->nhandle;
    return 0;
}

} // namespace

const connection_events real_connection_events = {
    new_connection, refuse_connection, receive_line, close_from_network, find_network_handle_of,
};
connection_events connection_layer = real_connection_events;

shandle *server_new_connection(slistener *listener, nhandle *connection, bool outbound) {
    return connection_layer.new_connection(listener, connection, outbound);
}

void server_refuse_connection(slistener *listener, nhandle *connection) {
    connection_layer.refuse(listener, connection);
}

void server_receive_line(shandle *connection, const char *line, bool out_of_band) {
    connection_layer.receive_line(connection, line, out_of_band);
}

void server_close(shandle *connection) {
    connection_layer.close(connection);
}

int find_network_handle(Objid player, nhandle **connection) {
    return connection_layer.find_network_handle(player, connection);
}

shandle *all_connections() { return all_shandles; }
slistener *all_listeners() { return all_slisteners; }

void forget_connections() {
    for (shandle *h = all_shandles; h; h = h->next) close_shandle(h);
    int walks = walks_under_way;
    walks_under_way = 0;
    free_closed_shandles();
    walks_under_way = walks;
}

// ---- the events of a connection's life ----

namespace {

// An older connection of the player gives way to the new one h.
const char *redirect(shandle *h, shandle *older, Objid new_id) {
    std::string was = connection_name(older);
    lock_connection_name_mutex(h->nhandle);
    oklog("REDIRECTED: %s, was %s, now %s\n", object_name(new_id), was.c_str(),
          network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    send_if_printing(older, "redirect_from_msg", {"*** Redirecting connection to new port ***"});
    send_if_printing(h, "redirect_to_msg", {"*** Redirecting old connection to this port ***"});
    Objid old_listener = older->listener;
    close_shandle(older);
    if (old_listener == h->listener) return "user_reconnected";
    h->boot_requested = true;
    run_listener_hook(old_listener, "user_client_disconnected", new_id, new_id);
    h->boot_requested = false;
    return "user_connected";
}

const char *first_login(shandle *h, Objid new_id, bool created) {
    oklog("%s: %s on %s\n", created ? "CREATED" : "CONNECTED", object_name(new_id),
          full_network_connection_name(h->nhandle, false).c_str());
    if (created) {
        send_if_printing(h, "create_msg", {"*** Created ***"});
        return "user_created";
    }
    send_if_printing(h, "connect_msg", {"*** Connected ***"});
    return "user_connected";
}

shandle *connected_shandle(Objid old_id) {
    shandle *h = find_shandle(old_id);
    if (!h) panic_vesk("Non-existent shandle connected");
    return h;
}

} // namespace

void player_connected(Objid old_id, Objid new_id, bool created) {
    walk_guard guard;
    shandle *older = find_shandle(new_id);
    shandle *h = connected_shandle(old_id);
    h->player = new_id;
    h->login_time = time(nullptr);
    const char *hook = older ? redirect(h, older, new_id) : first_login(h, new_id, created);
    if (!h->closed) run_listener_hook(h->listener, hook, new_id, new_id);
}

void player_connected_silent(Objid old_id, Objid new_id) {
    std::string old_name = object_name(old_id);
    shandle *other = find_shandle(new_id);
    shandle *h = connected_shandle(old_id);
    h->switched_from = old_id;
    h->player = new_id;
    h->login_time = time(nullptr);
    if (other) close_shandle(other);
    lock_connection_name_mutex(h->nhandle);
    oklog("%s %s is now %s on %s\n", old_id < 0 ? "CONNECTED:" : "SWITCHED:", old_name.c_str(),
          object_name(new_id), network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    free_closed_shandles();
}

void boot_player(Objid id) {
    if (shandle *h = find_shandle(id)) h->boot_requested = true;
}

int notify(Objid id, const char *line) {
    if (in_emergency_mode) {
        printf("#%ld <- %s\n", static_cast<long>(id), line);
        return 1;
    }
    shandle *h = find_unbooted_shandle(id);
    return h ? network_send_line(h->nhandle, line, true, true) : 1;
}

int is_player_connected(Objid id) { return find_unbooted_shandle(id) ? 1 : 0; }

int is_localhost(Objid id) {
    shandle *h = find_shandle(id);
    return h && network_is_localhost(h->nhandle) ? 1 : 0;
}

void server_suspend_input(Objid player) {
    if (shandle *h = find_shandle(player)) network_suspend_input(h->nhandle);
}

void server_resume_input(Objid player) {
    if (shandle *h = find_shandle(player)) network_resume_input(h->nhandle);
}

void send_shutdown_message(const char *reason) {
    std::string line = std::string("*** Shutting down: ") + reason + " ***";
    for (shandle *h = all_shandles; h; h = h->next)
        if (!h->closed) network_send_line(h->nhandle, line.c_str(), true, true);
}

// ---- the sweep ----

namespace {

constexpr int DEFAULT_CONNECT_TIMEOUT = 300;

// Seconds an unlogged inbound connection may go without input; 0 for no limit.
int64_t connect_timeout(Objid listener) {
    Var v = none;
    if (!get_server_option(listener, "connect_timeout", &v)) return DEFAULT_CONNECT_TIMEOUT;
    return v.type == TYPE_INT && v.v.num > 0 ? v.v.num : 0;
}

// Closes h with its log line and, when it prints them, its message.
void close_with(shandle *h, const char *tag, const char *who, const char *option, const char *default_line) {
    lock_connection_name_mutex(h->nhandle);
    oklog("%s: %s on %s\n", tag, who, network_connection_name(h->nhandle));
    unlock_connection_name_mutex(h->nhandle);
    send_if_printing(h, option, {default_line});
    close_shandle(h);
}

std::string id_text(Objid id) { return "#" + std::to_string(id); }

// Each step answers whether it closed h; a hook may have closed it too.
bool sweep_timed_out(shandle *h, time_t now) {
    if (h->outbound || h->login_time != 0) return false;
    int64_t limit = connect_timeout(h->listener);
    if (limit <= 0 || now - h->last_input_time <= limit) return false;
    run_listener_hook(h->listener, "user_disconnected", h->player, h->player);
    if (!h->closed) close_with(h, "TIMEOUT", id_text(h->player).c_str(), "timeout_msg", "*** Timed-out waiting for login. ***");
    return true;
}

bool sweep_recycled(shandle *h) {
    if (h->login_time == 0 || valid(h->player)) return false;
    close_with(h, "RECYCLED", id_text(h->player).c_str(), "recycle_msg", "*** Recycled ***");
    return true;
}

bool sweep_booted(shandle *h) {
    if (!h->boot_requested) return false;
    run_listener_hook(h->listener, "user_disconnected", h->player, h->player);
    if (!h->closed) close_with(h, "DISCONNECTED", object_name(h->player), "boot_msg", "*** Disconnected ***");
    return true;
}

void sweep_switched(shandle *h) {
    Objid from = h->switched_from;
    if (from == 0) return;
    if (is_user(from)) run_listener_hook(h->listener, "user_disconnected", from, from);
    if (!h->closed && is_user(h->player)) run_listener_hook(h->listener, "user_connected", h->player, h->player);
    h->switched_from = 0;
}

} // namespace

void sweep_connections(time_t now) {
    walk_guard guard;
    for (shandle *h = all_shandles; h; h = h->next) {
        // A name lookup holds the network record: it is left alone until the lookup is done.
        if (h->closed || nhandle_refcount(h->nhandle) > 1) continue;
        if (sweep_timed_out(h, now) || sweep_recycled(h) || sweep_booted(h)) continue;
        sweep_switched(h);
    }
}

// ---- listeners ----

slistener *new_slistener(Objid oid, Var desc, int print_messages, error *ee, bool ipv6) {
    slistener *l = new slistener{};
    error e = network_make_listener(l, desc, &l->nlistener, &l->name, &l->ip, &l->port, ipv6);
    if (e != E_NONE) {
        delete l;
        *ee = e;
        return nullptr;
    }
    l->oid = oid;
    l->desc = var_ref(desc);
    l->print_messages = print_messages != 0;
    l->ipv6 = ipv6;
    link_at_head(all_slisteners, l);
    return l;
}

int start_listener(slistener *l) {
    if (!network_listen(l->nlistener)) {
        errlog("LISTEN: Can't start #%ld listening on %s [%s], port %i\n", static_cast<long>(l->oid),
               l->name.c_str(), l->ip.c_str(), l->port);
        return 0;
    }
    oklog("LISTEN: #%ld now listening on %s [%s], port %i\n", static_cast<long>(l->oid),
          l->name.c_str(), l->ip.c_str(), l->port);
    return 1;
}

void free_slistener(slistener *l) {
    network_close_listener(l->nlistener);
    oklog("UNLISTEN: #%ld no longer listening on %s\n", static_cast<long>(l->oid), l->name.c_str());
    unlink(l);
    free_var(l->desc);
    delete l;
}

// ---- the database file's server sections ----

void write_values_pending_finalization() {
    dbio_printf("%ld values pending finalization\n", static_cast<long>(pending_count));
    for (pending_node *n = pending_head; n; n = n->next) dbio_write_var(n->value);
}

void write_active_connections() {
    long count = 0;
    for (shandle *h = all_shandles; h; h = h->next) count += h->closed ? 0 : 1;
    dbio_printf("%ld active connections with listeners\n", count);
    for (shandle *h = all_shandles; h; h = h->next)
        if (!h->closed) dbio_printf("%ld %ld\n", static_cast<long>(h->player), static_cast<long>(h->listener));
}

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

// The option of #0's options object, borrowed into *v; false when missing.
static bool find_option(const char *name, Var *v) { return get_server_option(SYSTEM_OBJECT, name, v); }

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

void set_system_object_integer_limits() {
    static const std::pair<const char *, Num> limits[] = {
        {"maxint", INT64_MAX},
        {"minint", -INT64_MAX}, // not INT64_MIN: its negation would overflow
    };
    if (!valid(SYSTEM_OBJECT)) return;
    for (const auto &[name, value] : limits) {
        db_prop_handle h = db_find_property(obj_var(SYSTEM_OBJECT), name, nullptr);
        if (h.ptr && !h.built_in) db_set_property_value(h, int_var(value));
    }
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
// destination ports; false when there are fewer, when the protocol names another family than
// either address's, or when the source port is no number (the destination port is the
// rewrite's to check). Only numeric forms are taken: the text comes from the client.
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
    uint16_t port;
    for (const auto &[protocol, family] : families)
        if ((*words)[1] == protocol)
            return inet_pton(family, (*words)[2].c_str(), address) == 1 &&
                   inet_pton(family, (*words)[3].c_str(), address) == 1 && parse_port((*words)[4].c_str(), &port);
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

// Only the client's first line may announce a proxy, once: a later one would let the client
// rename itself at will.
int proxy_connected(Objid id, const char *line) {
    shandle *h = find_shandle(id);
    if (!h) return -1;
    if (!h->proxy_allowed) {
        errlog("PROXY: Proxy command refused: not the connection's first line.\n");
        return 1;
    }
    h->proxy_allowed = false;
    return proxy_rewrite_connection(h->nhandle, line);
}

// ==== the emergency console ====
// The operator's console between the start-up scripts and the listeners: code evaluated as a
// wizard, verbs listed, disassembled and programmed, and the three ways out. Lines come from
// read_stdin_line. Stand-ins: none.

namespace {

constexpr const char *CONSOLE_BANNER[] = {
    "\nOstrevan Emergency Holographic Wizard Mode",
    "-------------------------------------------",
    "\"Please state the nature of the wizardly emergency...\"",
    "(Type `help' for assistance.)\n",
};

constexpr const char *CONSOLE_HELP[] = {
    ";EXPR                 Evaluate Vesk expression, print result.",
    ";;CODE                Execute whole Vesk verb, print result.",
    "    (For above, omitting EXPR or CODE lets you enter several lines",
    "     of input at once; type a period alone on a line to finish.)",
    "program OBJ:VERB      Set the Vesk code of an existing verb.",
    "list OBJ:VERB         List the Vesk code of an existing verb.",
    "disassemble OBJ:VERB  List the internal form of an existing verb.",
    "debug                 Toggle evaluation with(out) `d' bit.",
    "wizard #XX            Execute future commands as wizard #XX.",
    "continue              End emergency mode, continue start-up.",
    "quit                  Exit server normally, saving database.",
    "abort                 Exit server *without* saving database.",
    "help, ?               Print this text.\n",
    "NOTE: *NO* forked or suspended tasks will run until you exit this mode.\n",
};

constexpr char ENTERING_LOG[] = "EMERGENCY_MODE: Entering mode...\n";
constexpr char LEAVING_LOG[] = "EMERGENCY_MODE: Leaving mode; %s continue...\n";
constexpr char INPUT_ENDED_LOG[] = "EMERGENCY_MODE: Input ended%s; leaving without saving...\n";
constexpr char ENTRY_DROPPED_NOTE[] = " (the unfinished entry is dropped)";

constexpr char NOT_A_WIZARD[] = "** Object #%ld is not a wizard...\n";
constexpr char WIZZED[] = "** No wizards in database; wizzed #%ld.\n";
constexpr char CREATED[] = "** No objects in database; created #%ld.\n";
constexpr char NOW_RUNNING[] = "** Now running emergency commands as #%ld ...\n\n";
constexpr char PROMPT[] = "(#%ld)%s: ";
constexpr char NO_DEBUG_MARK[] = "[!d]";
constexpr char ENTRY_PROMPT[] = " ";
constexpr char TYPE_CODE[] = "Type one or more lines of code, ending with `.' ";
constexpr char ALONE_ON_A_LINE[] = "alone on a line.";
constexpr char PARSE_ERRORS[] = "** %ld errors during parsing:\n";
constexpr char PARSE_ERROR[] = "  %s\n";
constexpr char RESULT[] = "=> %s\n";
constexpr char ABORTED[] = "=> *Aborted*";
constexpr char SUSPENDED[] = "=> *Suspended*";
constexpr char PROGRAMMED[] = "Verb programmed.";
constexpr char NOT_PROGRAMMED[] = "Verb not programmed.";
constexpr char SWITCHING[] = "** Switching to wizard #%ld...\n";
constexpr char MALFORMED[] = "** Unknown or malformed command.";
constexpr char BYE[] = "Bye.  (%s)\n\n";
// A line the reader could not hold is dropped whole; an entry that lost one is not used.
constexpr char LINE_DROPPED[] = "** Line longer than 4095 bytes dropped.";
constexpr char ENTRY_DROPPED[] = "** This entry lost an over-long line, so it is not used.";

constexpr char CODE_VERB_NAME[] = "emergency_mode";

struct console_state {
    Objid wizard = NOTHING;
    bool debug = true;
};

// What a command leaves to do.
enum class console_step { next_round, malformed, continue_startup, quit_server };

void print_lines(const char *const *lines, size_t count) {
    for (size_t i = 0; i < count; i++) printf("%s\n", lines[i]);
}

// "abort": the server ends at once.
[[noreturn]] void leave_without_saving() {
    printf(BYE, "NOT saving database");
    exit(1);
}

// The input ended: nothing typed so far is used and, as with "abort", nothing is saved.
[[noreturn]] void leave_at_end_of_input(bool in_entry) {
    oklog(INPUT_ENDED_LOG, in_entry ? ENTRY_DROPPED_NOTE : "");
    leave_without_saving();
}

// A line for the console; false for a line that was too long, which is dropped with a message.
// Does not return at the end of the input.
bool read_console_line(const char *prompt, bool in_entry, std::string *line) {
    const char *text = read_stdin_line(prompt);
    switch (last_stdin_ending()) {
    case stdin_ending::input_ended:
        leave_at_end_of_input(in_entry);
    case stdin_ending::too_long:
        puts(LINE_DROPPED);
        return false;
    default:
        *line = text;
        return true;
    }
}

// Appends the lines typed up to one that is exactly "." to *lines; false (with a message) when
// one of them was dropped as too long.
bool read_entry(Var *lines) {
    bool whole = true;
    std::string line;
    for (;;) {
        if (!read_console_line(ENTRY_PROMPT, true, &line)) {
            whole = false;
            continue;
        }
        if (line == ".") break;
        *lines = listappend(*lines, str_dup_var(line.c_str()));
    }
    if (!whole) puts(ENTRY_DROPPED);
    return whole;
}

// The program of lines (borrowed), or null after its errors are printed.
Program *compile_entry(Var lines) {
    Var errors;
    Program *prog = parse_list_as_program(lines, &errors);
    if (!prog) {
        printf(PARSE_ERRORS, static_cast<long>(list_length(errors)));
        for (int i = 1; i <= list_length(errors); i++) printf(PARSE_ERROR, errors.v.list[i].v.str);
    }
    free_var(errors);
    return prog;
}

void print_value(Var v) {
    thread_local local_stream text;
    Stream *s = text.take();
    unparse_value(s, v);
    printf(RESULT, stream_contents(s));
}

void run_code(const console_state &c, Program *prog) {
    Var result;
    outcome o = run_server_program_task(nothing, CODE_VERB_NAME, new_list(0), nothing,
                                        CODE_VERB_NAME, prog, c.wizard, c.debug, c.wizard, "",
                                        &result);
    if (o == OUTCOME_FINISHED) {
        print_value(result);
        free_var(result);
    } else {
        puts(o == OUTCOME_ABORTED ? ABORTED : SUSPENDED);
    }
}

// A line that begins with ";": ";;" and a verb body, or ";" and an expression; with nothing
// after the semicolons the code is typed on the lines that follow.
void evaluate(const console_state &c, const std::string &line) {
    bool whole_verb = line.starts_with(";;");
    size_t start = line.find_first_not_of(' ', whole_verb ? 2 : 1);
    Var lines = new_list(0);
    if (!whole_verb) lines = listappend(lines, str_dup_var("return"));
    bool whole = true;
    if (start == std::string::npos) {
        fputs(TYPE_CODE, stdout);
        puts(ALONE_ON_A_LINE);
        whole = read_entry(&lines);
    } else {
        lines = listappend(lines, str_dup_var(line.c_str() + start));
    }
    lines = listappend(lines, str_dup_var(";"));
    Program *prog = whole ? compile_entry(lines) : nullptr;
    free_var(lines);
    if (!prog) return;
    run_code(c, prog);
    free_program(prog);
}

// The verb that words[2] names, or null after the lookup's message is printed; with
// always_tell the message is printed either way.
db_verb_handle find_console_verb(const console_state &c, Var words, bool always_tell) {
    const char *message = "", *name = nullptr;
    db_verb_handle h = find_verb_for_programming(c.wizard, words.v.list[2].v.str, &message, &name);
    if (!h || always_tell) puts(message);
    return h;
}

console_step program_command(console_state &c, Var words) {
    db_verb_handle h = find_console_verb(c, words, true);
    if (!h) return console_step::next_round;
    Var lines = new_list(0);
    Program *prog = read_entry(&lines) ? compile_entry(lines) : nullptr;
    free_var(lines);
    if (prog) db_set_verb_program(h, prog);
    puts(prog ? PROGRAMMED : NOT_PROGRAMMED);
    return console_step::next_round;
}

console_step list_command(console_state &c, Var words) {
    if (db_verb_handle h = find_console_verb(c, words, false))
        unparse_to_file(stdout, db_verb_program(h), 0, 1, -1);
    return console_step::next_round;
}

console_step disassemble_command(console_state &c, Var words) {
    if (db_verb_handle h = find_console_verb(c, words, false))
        disassemble_to_file(stdout, db_verb_program(h));
    return console_step::next_round;
}

console_step debug_command(console_state &c, Var) {
    c.debug = !c.debug;
    return console_step::next_round;
}

// "#" and a decimal number, nothing else.
bool parse_object_number(const char *word, Objid *out) {
    if (word[0] != '#' || word[1] == '\0') return false;
    const char *end = word + strlen(word);
    std::from_chars_result r = std::from_chars(word + 1, end, *out);
    return r.ec == std::errc() && r.ptr == end;
}

console_step wizard_command(console_state &c, Var words) {
    Objid id;
    if (!parse_object_number(words.v.list[2].v.str, &id)) return console_step::malformed;
    c.wizard = id;
    printf(SWITCHING, static_cast<long>(id));
    return console_step::next_round;
}

// Standard output closes with the operator's session. /dev/null takes descriptor 1, so that
// no file opened later becomes standard output and a stray print reaches no one.
void close_standard_output() {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) {
        close(STDOUT_FILENO);
        return;
    }
    dup2(null, STDOUT_FILENO);
    close(null);
}

void leave_console(const char *bye, const char *will) {
    printf(BYE, bye);
    close_standard_output();
    in_emergency_mode = false;
    oklog(LEAVING_LOG, will);
}

console_step continue_command(console_state &, Var) {
    leave_console("continuing", "will");
    return console_step::continue_startup;
}

console_step quit_command(console_state &, Var) {
    leave_console("saving database", "won't");
    return console_step::quit_server;
}

console_step abort_command(console_state &, Var) { leave_without_saving(); }

console_step help_command(console_state &, Var) {
    print_lines(CONSOLE_HELP, std::size(CONSOLE_HELP));
    return console_step::next_round;
}

constexpr int ANY_WORDS = -1;

struct console_command {
    const char *name;
    int further_words; // or ANY_WORDS
    console_step (*run)(console_state &, Var words);
};

constexpr console_command CONSOLE_COMMANDS[] = {
    {"program", 1, program_command},  {".program", 1, program_command},
    {"list", 1, list_command},        {"disassemble", 1, disassemble_command},
    {"debug", 0, debug_command},      {"wizard", 1, wizard_command},
    {"continue", 0, continue_command}, {"quit", 0, quit_command},
    {"abort", 0, abort_command},      {"help", ANY_WORDS, help_command},
    {"?", ANY_WORDS, help_command},
};

// A command line's words (a LIST of STR, borrowed) run as their command.
console_step run_command(console_state &c, Var words) {
    int further = list_length(words) - 1;
    for (const console_command &command : CONSOLE_COMMANDS)
        if (strcasecmp(command.name, words.v.list[1].v.str) == 0 &&
            (command.further_words == ANY_WORDS || command.further_words == further))
            return command.run(c, words);
    return console_step::malformed;
}

// The first valid object with the wizard flag, NOTHING when none has it.
Objid first_wizard() {
    for (Objid id = 0; id <= db_last_used_objid(); id++)
        if (valid(id) && is_wizard(id)) return id;
    return NOTHING;
}

// The first valid object, made when there is none, gets the wizard flag.
Objid make_wizard() {
    Objid id = 0;
    while (id <= db_last_used_objid() && !valid(id)) id++;
    if (id > db_last_used_objid()) {
        id = db_create_object(NOTHING);
        db_set_object_owner(id, id);
        db_change_parents(obj_var(id), nothing, none);
        printf(CREATED, static_cast<long>(id));
    }
    db_set_object_flag(id, OBJFLAG_WIZARD);
    printf(WIZZED, static_cast<long>(id));
    return id;
}

void choose_wizard(console_state &c) {
    if (is_wizard(c.wizard)) return;
    if (c.wizard >= 0) printf(NOT_A_WIZARD, static_cast<long>(c.wizard));
    c.wizard = first_wizard();
    if (c.wizard == NOTHING) c.wizard = make_wizard();
    printf(NOW_RUNNING, static_cast<long>(c.wizard));
}

// One prompt and its line: the step the line leaves.
console_step console_round(console_state &c) {
    choose_wizard(c);
    char prompt[64];
    snprintf(prompt, sizeof prompt, PROMPT, static_cast<long>(c.wizard),
             c.debug ? "" : NO_DEBUG_MARK);
    std::string line;
    if (!read_console_line(prompt, false, &line)) return console_step::next_round;
    if (line.starts_with(";")) {
        evaluate(c, line);
        return console_step::next_round;
    }
    Var words = parse_into_wordlist(line.c_str());
    console_step step = list_length(words) > 0 ? run_command(c, words) : console_step::next_round;
    free_var(words);
    return step;
}

} // namespace

console_outcome emergency_mode() {
    oklog(ENTERING_LOG);
    in_emergency_mode = true;
    print_lines(CONSOLE_BANNER, std::size(CONSOLE_BANNER));
    console_state c;
    for (;;) {
        switch (console_round(c)) {
        case console_step::next_round:
            break;
        case console_step::malformed:
            puts(MALFORMED);
            break;
        case console_step::continue_startup:
            return CONSOLE_CONTINUE;
        case console_step::quit_server:
            return CONSOLE_QUIT;
        }
    }
}

// ==== server built-ins ====
