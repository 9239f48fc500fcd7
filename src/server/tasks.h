// Task queues and the scheduler: the queued tasks of every player, the waiting and external
// queues, which task runs next, server tasks and task ids; and the HTTP reading state of a
// queue (the parser, the texts it collects while a task waits in read_http()).
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "database/db_verbs.h"
#include "interpreter/execute.h"
#include "runtime/streams.h"
#include "runtime/structures.h"

struct tqueue;

// One per queue, made on its first HTTP read and kept until the queue goes. Collected texts
// are binary strings, so every byte survives.
struct http_parsing_state {
    http_parser parser;  // user data: the queue
    int32_t status;      // HTTP_STATE_RESET, _PARSING or _COMPLETE
    Var uri;             // STR collected so far, or NONE
    Var headers;         // MAP of complete header fields, or NONE
    Var header_field;    // STR of the name being collected, or NONE
    Var header_value;    // STR of the value being collected, or NONE
    Var body;            // STR collected so far, or NONE
    Var result;          // the MAP handed to the reader
};

enum : int32_t { HTTP_STATE_RESET = 1, HTTP_STATE_PARSING = 2, HTTP_STATE_COMPLETE = 3 };

// A new state: reset, every value NONE.
http_parsing_state *new_http_parsing_state();
// Releases the state and what it collected.
void free_http_parsing_state(http_parsing_state *state);
// Releases what the state collected: status reset, every value NONE.
void reset_http_parsing_state(http_parsing_state *state);
// Sets the state parsing a new message of the type (HTTP_REQUEST or HTTP_RESPONSE) for the
// queue, whose reader will receive it.
void start_http_parsing(http_parsing_state *state, http_parser_type type, tqueue *queue);

// Whether a line came with its line end removed (a text-mode line) or is the raw bytes of a
// read with their line ends (a binary-mode line).
enum class http_line_kind { END_REMOVED, ENDS_KEPT };

// What a line made of the read: still waiting for more lines, or finished with result (one
// reference, the caller's: the message map, or INT 0 for a line that is no binary string).
// rest is what came after the message (or the upgrade) on the line, in the line's form and
// in order, for the caller to put back in front of the input; empty when nothing did.
struct http_step_outcome {
    bool finished;
    Var result;
    std::vector<std::string> rest;
};

// Feeds one input line (a binary line's bytes in binary form, a text line as it is) to the
// parser. A finished read leaves the state reset; the reader is resumed with the result by
// the caller. The parser's errors come as "error" -> {name, description}; a URI, header name,
// header value or body longer than the string limit as "error" -> {"TOO_LARGE", "message
// part longer than the string limit"}.
http_step_outcome http_parse_line(http_parsing_state *state, const char *line,
                                  http_line_kind kind);
// The connection has ended: finished with the map when that ends the message (a body that
// runs to the end of the connection); otherwise not finished, no result. The state is reset.
http_step_outcome http_end_of_input(http_parsing_state *state);

// ---- when a queued task is due ----

// A start time, as from gettimeofday.
struct task_start {
    int64_t seconds;
    int64_t microseconds;
};
// The start of a task that waits delay seconds from now: never past the far future in which a
// task suspended without a time sleeps (the largest second count); no delay, or one that is
// not a number, means now.
task_start task_start_after(double delay);
// That far future.
constexpr task_start FAR_FUTURE{INT64_MAX, 0};

// ---- task records and queues ----

enum task_kind : int32_t {
    TASK_INBAND = 0,
    TASK_OOB = 1,
    TASK_QUOTED = 2,
    TASK_BINARY = 3,
    TASK_FORKED = 4,
    TASK_SUSPENDED = 5,
};

// A fork waiting to run: its own program reference, a copy of the forking frame (no value
// stack; its this, verb location and verb names held; its prog not used), the copied
// variables, the vector (-1 main) and its start.
struct forked_task {
    int32_t id;
    Program *program;
    activation a;
    Var *rt_env;
    int fork_vector;
    task_start start;
};

// One queued task; only the fields of its kind are meaningful.
struct task {
    task_kind kind;
    // input kinds
    Var line;        // STR, owned until it runs
    int32_t length;  // its byte length when queued
    int64_t order;   // place in its queue's input, earliest lowest
    // TASK_FORKED
    forked_task forked;
    // TASK_SUSPENDED
    vmstruct *vm;
    task_start start;
    Var value; // handed to the task when it resumes
    // forked and suspended kinds
    int32_t held_id; // the id kept from reuse while the task is queued, or 0
};

enum tqueue_flag : uint16_t {
    TQ_HOLD_INPUT = 1 << 0,
    TQ_DISABLE_OOB = 1 << 1,
    TQ_READING = 1 << 2,
    TQ_PARSING = 1 << 3,
};
constexpr int ICMD_FLAGS_SHIFT = 4;                       // bit i of that byte: command i
constexpr uint16_t ALL_ICMD_FLAGS = 0x3e << ICMD_FLAGS_SHIFT; // commands 1 to 5

// The queue of one player (or of a connection before login, or an orphan of player -1).
// The input is kept as two FIFOs, in-band and out-of-band lines, each line numbered in
// arrival order, so that the first line of either kind and the first of all are at hand.
struct tqueue {
    Objid player;
    Objid handler;
    bool connected;
    std::deque<task *> inband_input; // kinds other than TASK_OOB
    std::deque<task *> oob_input;    // TASK_OOB
    int64_t next_order;              // numbers for lines queued at the back, rising from 0
    int64_t front_order;             // and at the front, falling from -1
    int32_t total_input_length;
    int32_t last_input_task_id;
    bool input_suspended;
    std::deque<task *> background; // forked and suspended tasks that are due
    int32_t usage;                 // whole seconds run; -1 exactly when idle
    int32_t num_bg_tasks;          // in waiting_tasks plus in background
    const char *output_prefix;
    const char *output_suffix;
    const char *flush_command;
    Stream *program_stream;
    Objid program_object;
    const char *program_verb;
    uint16_t flags;
    http_parsing_state *parsing_state;
    vmstruct *reading_vm;
    std::list<tqueue *>::iterator place; // in the active or idle list
};

// The queue of player (never an orphan's for -1), or with create a new idle one; null when
// there is none and create is false.
tqueue *find_tqueue(Objid player, bool create);
// Finds or creates the player's queue for a new connection, with handler.
tqueue *new_task_queue(Objid player, Objid handler);
// The connection is gone: a reader that waits idle is woken (with E_INVARG).
void free_task_queue(tqueue *q);
// Stops reading the queue's connection.
void task_suspend_input(tqueue *q);
// Moves an idle queue into the active list, behind the queues of its usage.
void activate_tqueue(tqueue *q);
// The flush command of a new queue (a copy), or null when there is none.
const char *default_flush_command();

// Puts an input line (STR, passed in) of kind 0 to 3 into q's input, at the back or front;
// counts its length. Deciding whether to activate is the caller's.
void append_input_task(tqueue *q, Var line, task_kind kind, bool at_front);
enum dequeue_how : int { DQ_FIRST = -1, DQ_OOB = 0, DQ_INBAND = 1 };
// Takes one input line as described by how, its kind normalised; null when there is none.
task *dequeue_input_task(tqueue *q, dequeue_how how);
bool has_input(const tqueue *q);
// Gives from's forked and suspended tasks (the due ones and the count) to to, after its own;
// to is activated when due tasks came.
void move_background_tasks(tqueue *from, tqueue *to);

// Makes tasks of each kind; the records pass to the caller.
task *new_input_task_record(Var line, task_kind kind);
task *new_forked_task_record(const forked_task &f);
task *new_suspended_task_record(vmstruct *vm, task_start start, Var value);
// Releases a task; with free_all also what the task would have run with.
void free_task(task *t, bool free_all);

// Queues a forked or suspended task (passed in) until its start, counted for its owner.
void enqueue_waiting(task *t);
// One scheduling step: due tasks move to their queues, then at most one task runs.
void run_ready_tasks();
// Frees the queues whose connections went and that hold no task: shutdown's share of what a
// scheduling step does, since a connection may close in the last pass before it.
void free_closed_task_queues();
// Microseconds the main loop may wait for a task to be due: 0 when one may run now, all
// bits set when nothing waits.
unsigned next_task_start();

// The tasks a component outside the scheduler keeps, offered one by one to a closure.
enum task_enum_action { TEA_CONTINUE = 0, TEA_STOP = 1, TEA_KILL = 2 };
using task_closure = task_enum_action (*)(vmstruct *vm, const char *status, void *data);
using task_enumerator = task_enum_action (*)(task_closure closure, void *data);
void register_task_queue(task_enumerator enumerator);
// Offers every externally kept task, newest registration first; the first action that is
// not TEA_CONTINUE, or TEA_CONTINUE.
task_enum_action for_each_external_task(task_closure closure, void *data);

// A fresh task id, 1 to 2147483647, that no queued, reading, external or running task has.
int32_t new_task_id();
// Runs verb on handler (its class's verb for a waif) as a server task with a new id and an
// empty local map; args are consumed. INT 0 and OUTCOME_FINISHED when there is no such verb.
outcome run_server_task(Objid player, Var handler, const char *verb, Var args, const char *argstr,
                        Var *result);
// The same, leaving current_task_id and current_local set for the caller to reset; the id
// goes to *task_id when given.
outcome run_server_task_setting_id(Objid player, Var handler, const char *verb, Var args,
                                   const char *argstr, Var *result, int32_t *task_id);
outcome run_server_program_task(Var this_value, const char *verb, Var args, Var verb_location,
                                const char *fullverb, Program *program, Objid progr, int debug,
                                Objid player, const char *argstr, Var *result);
// Back to no running task: id -1, local released.
void reset_current_task();
// The id of the last task started for the player's input; 0 without a queue.
int32_t last_input_task_id(Objid player);

// What the scheduler calls outside itself: the clocks and the entry points. Tests put fakes
// here; the defaults are the real ones.
struct scheduler_services {
    task_start (*time_of_day)();
    int64_t (*wall_second)();
    outcome (*run_forked)(Program *program, Var *rt_env, activation a, int vector);
    outcome (*resume)(vmstruct *vm, Var value);
    outcome (*run_verb)(Var this_value, const char *verb, Var args, db_verb_handle h,
                        Objid player, const char *argstr, Var *result, bool tracebacks);
    int (*login)(tqueue *q, const char *line);   // 1
    int (*command)(tqueue *q, const char *line); // 0 when the line held no command
};
extern scheduler_services scheduler;
extern const scheduler_services default_scheduler_services;

// ---- forked and suspended tasks ----

// 1 when user may queue one more forked or suspended task, 0 at the limit: the user's
// "queued_task_limit" property when it holds a non-negative INT, else the server option; a
// negative limit means none.
int check_user_task_limit(Objid user);
// Hands vm back to the scheduler, due at once, to go on with value (consumed).
void resume_task(vmstruct *vm, Var value);
// The vm of the suspended, reading or externally kept task with that id (borrowed), or null.
vmstruct *find_suspended_task(int32_t id);
// The waiting tasks, earliest first, taken from the queue and no longer counted for their
// owners (a queue left with nothing goes): the records pass to the caller (free_task).
std::vector<task *> take_waiting_tasks();
// Frees every waiting task: a load that failed drops what the task section read.
void discard_waiting_tasks();

// Every queue and queued task freed, no task running: for tests.
void clear_task_queues();
// The queues, active (ascending usage) then idle (newest first): for tests.
std::vector<const tqueue *> active_tqueues_in_order();
std::vector<const tqueue *> idle_tqueues_in_order();

// ==== input lines, login and the command loop ====

// Every line a connection receives: the flush command flushes, anything else is queued.
void new_input_task(tqueue *q, const char *line, int binary, bool out_of_band);
// Classifies the line (copied) and queues it at the back or the front; wakes the queue when
// the line may run, and stops reading the connection once the queue holds too much.
void enqueue_input_task(tqueue *q, const char *line, bool at_front, int binary, bool out_of_band);
// Discards all pending input; with show, the player is told what went.
void flush_input(tqueue *q, bool show);
// Whether reading may resume as far as the number of queued lines goes (the bytes are counted
// apart).
bool input_lines_allow_reading(const tqueue *q);

// The connection options kept with the queue ("flush-command", "hold-input", "disable-oob",
// "intrinsic-commands", names in any case). Set: 1 when the name is one of these and the
// value was accepted. Get: 1 and a new value. All: list (consumed) with the {name, value}
// pairs appended.
int tasks_set_connection_option(tqueue *q, const char *name, Var value);
int tasks_connection_option(tqueue *q, const char *name, Var *value);
Var tasks_connection_options(tqueue *q, Var list);

enum intrinsic_command : int {
    ICMD_SUFFIX = 1,
    ICMD_OUTPUTSUFFIX = 2,
    ICMD_OUTPUTPREFIX = 3,
    ICMD_PREFIX = 4,
    ICMD_PROGRAM = 5,
};
// Which intrinsic command word names, 1 to 5, or 0.
int icmd_index(const char *word);
// The names of the commands whose bits (bit i for command i) are set, ".program" first.
Var icmd_list(unsigned icmd_bits);

// The connection's queue q becomes player's, as at a login or switch_player(): q's forked and
// suspended tasks stay with its old id, and an older queue of player gives up its input
// (discarded) and its tasks (to q) and is orphaned.
void take_over_player_queue(tqueue *q, Objid player);

// One line of a connection not logged in (always 1), and of a logged-in player (0 when the
// line held no command).
int do_login_task(tqueue *q, const char *line);
int do_command_task(tqueue *q, const char *line);
// The verb that ".program object:verb" (and the console) would program for player: null and
// *message why not, or the verb with *message and *verbname set (valid until the next call).
db_verb_handle find_verb_for_programming(Objid player, const char *text, const char **message,
                                         const char **verbname);

// ==== task built-ins ====

// task_id() to set_thread_mode(): the running task, the queued tasks and the queues.
void register_tasks();
