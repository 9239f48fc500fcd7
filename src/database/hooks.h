// What the object database needs of the server, declared here and defined there.
#pragma once

#include <sys/types.h>

#include "runtime/structures.h"

// Takes over an anonymous object whose last reference went while it was still valid, until
// the main loop has run its recycle verb.
void queue_anonymous_object(Var v);

// The `this` of the verb calling the running built-in (borrowed).
Var builtin_caller_this();

struct Program;
// eval(): starts prog in a new frame of the running task, which then holds prog's reference;
// 0, leaving prog to the caller, when the stack is full.
int start_eval_frame(Program *prog);
// The server option support_numeric_verbname_strings (default off), read at each call.
int numeric_verbname_strings();

// Splits the writable text into words in place (spaces separate words, double quotes group
// them, a backslash makes the next character literal) and returns the server's one array of
// word pointers into the text, valid until the next call; *nwords receives the count.
char **parse_into_words(char *input, int *nwords);

// ---- the database file: the sections the server owns, and the checkpoint process ----

// Each writes its section of the file through the value codec (database/db_io.h): the values
// pending finalization, the task queue, the saved connections.
void write_values_pending_finalization();
void write_task_queue();
void write_active_connections();
// Each reads its section back, at dbio_input_version, and answers nonzero on success; a
// failure has been logged. What they read waits in the server for its start-up.
int read_values_pending_finalization();
int read_task_queue();
int read_active_connections();
// A load that failed after the readers ran: the server drops what they kept.
void discard_loaded_server_sections();
// Forks for subject ("checkpointer"): 0 in the parent with the child's process id in *child,
// 1 in the child, 2 when the process cannot be forked ("Forking " and the subject logged
// with the system error).
int fork_server(const char *subject, pid_t *child);
// Shows text as the process's command line in process listings.
void set_server_cmdline(const char *text);

// ---- what the object built-ins need of the interpreter and the server ----

// Calls the verb vname of obj (an OBJ, or an ANON through its value) from the running
// built-in with args (consumed either way). E_NONE when the verb's frame was pushed: the
// built-in then answers a call package and is re-entered with the verb's value. Otherwise
// E_INVIND, E_VERBNF or E_MAXREC.
error call_verb_from_builtin(Var obj, const char *vname, Var args);
// Disconnects the player, if it is connected.
void boot_player(Objid player);
