// What the interpreter needs of the task queues and the connections, declared here and
// defined by the server: where forked and suspended tasks go, the running task's id and local
// value, the words of a parsed command, and the lines sent to a player.
#pragma once

#include <cstdint>

#include "interpreter/execute.h"

// Queues a task that runs the fork vector of the forking frame a (by value: the queue takes
// its own references, and with var_index >= 0 stores the new id in that variable of the
// frame) after delay seconds (not negative). E_QUOTA when its owner may queue no more.
error enqueue_forked_task2(activation a, int fork_vector, double delay, int var_index);
// Keeps vm until its start, seconds from now (null: until resumed). E_NONE: the queue owns it.
error enqueue_suspended_task(vmstruct *vm, const double *seconds);

// The suspenders of read() and read_http(): park vm as the reader of the connection
// *static_cast<const Objid *>(data). E_INVARG when it cannot read.
error make_reading_task(vmstruct *vm, void *data);
error make_parsing_http_request_task(vmstruct *vm, void *data);
error make_parsing_http_response_task(vmstruct *vm, void *data);
// The connection's next in-band line as a STR, INT 0 when none has come, the ERR E_INVARG
// when it cannot read.
Var read_input_now(Objid player);
// The id of the last task started for the player's input; 0 when none.
int32_t last_input_task_id(Objid player);
// The suspended task with that id (the queue keeps it), or null.
vmstruct *find_suspended_task(int32_t id);

// The running task's id and its task-local value.
extern int32_t current_task_id;
extern Var current_local;

// The words of a parsed command, borrowed from it.
struct command_words {
    const char *verb;
    const char *argstr;
    Var args;
    const char *dobjstr;
    Objid dobj;
    const char *prepstr;
    const char *iobjstr;
    Objid iobj;
};
command_words words_of_command(const Parsed_Command *pc);

// Sends line to player's connection; what the network answered.
int notify(Objid player, const char *line);
