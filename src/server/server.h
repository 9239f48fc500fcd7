// The server process: start-up and its command line, the main loop with its signals,
// checkpoints and panic, the server side of connections and listeners with the server
// options, the emergency console, and the server built-ins. The calls that lower floors make
// into this area are declared in their hook headers, included here.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "database/hooks.h"
#include "interpreter/hooks.h"
#include "interpreter/task_hooks.h"
#include "runtime/panic.h"
#include "runtime/structures.h"
#include "server/network_hooks.h"

// True while the emergency console runs.
extern bool in_emergency_mode;

// ==== start-up, command line and shutdown ====

// The options before the database file names, as the command line gave them.
struct startup_options {
    bool emergency = false;             // -e
    const char *script_file = nullptr;  // -f
    const char *script_line = nullptr;  // -c
    bool file_first = false;            // -f came before any -c
    const char *log_file = nullptr;     // -l
    bool clear_last_move = false;       // -m
    int32_t waif_type = 13;             // -w
    bool version = false;               // -v: the options after it are not read
};
// Reads the options after the program name and moves *argc and *argv past them; false on a
// usage error (an unknown letter, a missing or malformed argument, -e with -f or -c).
bool parse_startup_options(int *argc, char ***argv, startup_options *options);

// The initial listeners that the network words (after the database file names) ask for:
// with exactly one of -4 and -6 only that family's, else both.
struct listener_families {
    bool ipv4;
    bool ipv6;
};
listener_families initial_listener_families(int argc, char **argv);

// The server process: 0 after a normal shutdown, 1 when it cannot start or the final dump
// failed.
int server_main(int argc, char **argv);

// Measures the process's argument area, which set_server_cmdline (database/hooks.h) then
// overwrites: argv[0] and each following argument that starts right after the previous one.
void record_argument_area(int argc, char **argv);

// The start-up scripts, each run through one call of #0:do_start_script and its outcome
// logged: the file and the line in the order the options gave. A file that cannot be read
// panics.
void run_start_scripts(const startup_options &options);

// shutdown(): the reason is appended to the shutdown message and the main loop shuts down at
// its next pass.
void request_shutdown(const char *reason);

// The extensions' state, released at shutdown; defined by the extensions floor.
void sqlite_shutdown();
void curl_shutdown();
void pcre_shutdown();

// Where the shutdown sequence starts: at its beginning, or (the console's "quit", with nothing
// listening) at the collection before the final dump.
enum shutdown_entry { SHUTDOWN_FROM_START, SHUTDOWN_FROM_COLLECTION };
// Runs the shutdown sequence, consuming the shutdown request: 0 when the final dump was
// written, else 1.
int shutdown_server(shutdown_entry entry);

// ==== main loop, signals, checkpoints and panic ====

// dump_database(): a checkpoint starts in the main loop's next pass.
void request_checkpoint();

// Installs the handlers of the signal table and the wake-up pipe of the main loop; restoring
// puts back the default actions that abort_server restores (tests use both).
void install_signal_handlers();
void restore_default_signal_handlers();

// One pass of the main loop: false, having done nothing else, when a shutdown was requested.
bool main_loop_pass();

// Seconds between timed checkpoints: the option dump_interval when it is an INT of at least 60
// (its low 32 bits), else 3600.
unsigned checkpoint_interval();
// (Re-)arms the checkpoint timer with that interval.
void set_checkpoint_timer();

// Restores the default action of the signals the server handles and aborts.
[[noreturn]] void abort_server();

// Test hook, null in the server: a nonzero answer makes fork_server fail with that errno.
extern int (*fork_server_fault)();

// ==== connections, listeners and server options ====

struct nhandle;
struct nlistener;
struct tqueue;

// The server's record of a connection, on the list of all of them, newest first.
struct shandle {
    shandle *next;
    shandle **prev;
    struct nhandle *nhandle;  // null once closed
    time_t login_time;        // 0 while not logged in
    time_t last_input_time;
    Objid player;             // negative before login
    Objid listener;           // whose verbs handle it; #0 when none
    tqueue *queue;
    bool boot_requested;      // close at the next sweep; also while user_client_disconnected runs
    Objid switched_from;      // before switch_player(); 0 for none
    bool outbound;
    bool binary;              // connection option "binary"
    bool print_messages;
    bool closed;              // closed, and freed once no walk over the list stands on it
    bool client_has_spoken;   // a text line came from the client
    bool proxy_allowed;       // that first line was a PROXY line, not yet taken
};

// The server's record of a listening point, on the list of all of them, newest first.
struct slistener {
    slistener *next;
    slistener **prev;
    struct nlistener *nlistener;
    Objid oid;
    Var desc; // owned
    bool print_messages;
    bool ipv6;
    std::string name, ip;
    uint16_t port;
};

// The heads of the two lists (the built-ins walk them; closed connections are skipped by
// everyone).
shandle *all_connections();
slistener *all_listeners();

// Whether the option `name` exists for oid: read from oid's own "server_options" object when
// oid has that property, else from #0's (no fall-back for a single missing option); *value
// borrows it. A value there that is not a valid object makes every option missing.
int get_server_option(Objid oid, const char *name, Var *value);

// "name (#n)" for a valid object, else "#n"; the text lasts until the next call.
const char *object_name(Objid id);
// Sends the option, read through the listener, to the connection: a STR as one line, each STR
// of a LIST, nothing for a value of another type, and the default lines when it is missing.
void send_message(Objid listener, nhandle *h, const char *option, std::initializer_list<const char *> defaults);
// A client's PROXY line: the connection's peer becomes the line's numeric source address and
// its local port the destination port, when the protocol word (TCP4, TCP6) matches both
// numeric addresses and both ports are numbers; 0 then, else 1 after the failure is logged.
int proxy_rewrite_connection(nhandle *h, const char *line);

// A PROXY line for the connection of id: -1 when it has none; 1 (logged) unless the line is
// the first the client sent; else as above.
int proxy_connected(Objid id, const char *line);

// Login finished (created: the player object was made during it), and switch_player().
void player_connected(Objid old_id, Objid new_id, bool created);
void player_connected_silent(Objid old_id, Objid new_id);
int is_player_connected(Objid id);
int is_localhost(Objid id);
// "*** Shutting down: <reason> ***" to every connection.
void send_shutdown_message(const char *reason);

// Listener records: bound by new_slistener (null and *ee set on failure), listening after
// start_listener (1, else 0 after the failure is logged).
slistener *new_slistener(Objid oid, Var desc, int print_messages, error *ee, bool ipv6);
int start_listener(slistener *l);
void free_slistener(slistener *l);

// The main loop's sweep of the connections: time-outs, recycled players, boots, switches.
void sweep_connections(time_t now);

// The anonymous objects awaiting their recycle verb, newest first, with the queue's
// references; the queue is left empty.
std::vector<Var> take_values_pending_finalization();
// #0.maxint and #0.minint, when they exist, get the integer limits.
void set_system_object_integer_limits();

// Stop or restart reading the connection of player, which must exist.
void server_suspend_input(Objid player);
void server_resume_input(Objid player);

// What the last load read, for start-up: the values pending finalization and the saved
// {connection, listener} pairs (LISTs, empty when none; the server keeps none afterwards).
Var take_pending_list();
Var take_checkpointed_connections();

// What the network layer's events reach: the connection layer's own handling, or a fake that
// a test or a fuzz target puts in its place (and puts back with real_connection_events).
struct connection_events {
    shandle *(*new_connection)(slistener *listener, nhandle *connection, bool outbound);
    void (*refuse)(slistener *listener, nhandle *connection);
    void (*receive_line)(shandle *connection, const char *line, bool out_of_band);
    void (*close)(shandle *connection);
    int (*find_network_handle)(Objid player, nhandle **connection);
};
extern connection_events connection_layer;
extern const connection_events real_connection_events;

// For tests: every connection record released without hooks or messages, as if none had been.
void forget_connections();

// ==== the emergency console ====

// How the console ended: start-up goes on, or the database is saved and the server ends.
// "abort" ends the process inside the console.
enum console_outcome { CONSOLE_CONTINUE, CONSOLE_QUIT };
console_outcome emergency_mode();

// ==== server built-ins ====

// server_version() to db_disk_size(), then the connection and listener built-ins.
void register_server();
