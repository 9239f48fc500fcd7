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

int server_main(int argc, char **argv);
// shutdown(): the reason is appended to the shutdown message and the main loop shuts down at
// its next pass.
void request_shutdown(const char *reason);

// ==== main loop, signals, checkpoints and panic ====

// dump_database(): a checkpoint starts in the main loop's next pass.
void request_checkpoint();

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
