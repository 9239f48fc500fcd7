// The interpreter: frames and the activation stack, the loop that runs the top frame, the way
// errors, returns and loop exits unwind the stacks, task aborts, saved task state, and the
// entry points by which every task runs under its limits. The task-ending reasons are in
// runtime/package.h; the time-out flag, which lower floors poll, in runtime/hooks.h.
#pragma once

#include <cstdint>

#include "database/db_verbs.h"
#include "language/program.h"
#include "runtime/hooks.h"
#include "runtime/package.h"
#include "runtime/structures.h"
#include "runtime/timers.h"

// One frame. Copied by value into saved tasks and fork records.
struct activation {
    Program *prog; // one reference
    Var *rt_env;   // one slot per variable name of prog
    Var *base_rt_stack;
    Var *top_rt_stack; // the next free slot
    int32_t rt_stack_size;
    uint32_t pc;       // of the next instruction in the running vector
    uint32_t error_pc; // of the instruction being executed
    uint8_t bi_func_pc; // 0: a plain frame; else where the built-in that called this verb resumes
    uint8_t bi_func_id;
    void *bi_func_data;
    Var temp; // NONE when empty
    Var this_value;
    Objid player;
    Objid progr;
    Objid receiver;
    Var verb_location;
    const char *verb;     // as called
    const char *fullverb; // every alias
    int32_t debug;        // errors are raised; when 0 they become the values of what failed
    bool threaded;
};

// A task that has left the interpreter: its frames by value, which it owns with its local
// value.
struct vmstruct {
    int32_t task_id;
    Var local;
    activation *activ_stack; // index 0 the bottom frame
    uint32_t max_stack_size; // the size of the activation stack it ran with
    uint32_t top_activ_stack;
    int32_t root_activ_vector; // the bottom frame's vector: -1 main, else a fork vector
    uint32_t aux_id;
};

// A vmstruct with room for count frames, owning local; the caller fills the rest.
vmstruct *new_vm(int task_id, Var local, int count);
// Releases the local value, with with_frames frames 0..top (their built-in state too), the
// frame array and the struct.
void free_vm(vmstruct *vm, bool with_frames);
// A copy of the top frame (sharing its references).
activation top_activ(const vmstruct *vm);
Objid progr_of_cur_verb(const vmstruct *vm);
// The line of the top frame's error_pc.
int suspended_lineno_of_vm(const vmstruct *vm);

// ---- saved task state in the database file (the value codec's streams) ----
// Every reader logs what it refuses and answers null or 0, releasing what it had read.

// The task-local value, the header line and frames 0..top.
void write_vm(const vmstruct *vm);
// A saved task at dbio_input_version, or null. When in_step is given it tells, after a
// failure, whether the text of the whole task was still read through its end, so that the
// caller can drop this task and go on with the next one; otherwise the input is lost.
vmstruct *read_vm(int task_id, bool *in_step = nullptr);
// One frame; vector is the code vector it runs (-1 main, else a fork vector).
void write_activ(const activation &a);
int read_activ(activation *a, int vector);
// The verb context of a frame, also the activation of a fork record. The reader fills
// this_value, verb_location, threaded, receiver, player, progr, debug, verb and fullverb on
// success only, without releasing what they held.
void write_activ_as_pi(const activation &a);
int read_activ_as_pi(activation *a);
// A count line, then each variable's name and value. The reader's arrays (names of category
// M_NAMES, values from new_rt_env) and their contents pass to the caller.
void write_rt_env(const char *const *names, const Var *values, unsigned count);
int read_rt_env(const char ***names, Var **values, unsigned *count);
// A new environment for prog, each of its variables holding the value of the first saved name
// equal to its own ignoring case (its type constants when none). The saved values are set
// aside until free_reordered_rt_env_values; the names and the old array are released.
Var *reorder_rt_env(Var *values, const char **names, unsigned count, const Program *prog);
// Releases the values set aside by reorder_rt_env; called once the database has loaded.
void free_reordered_rt_env_values();

enum outcome {
    OUTCOME_FINISHED = 0,
    OUTCOME_ABORTED = 1, // aborted, or ended by an uncaught error
    OUTCOME_SUSPENDED = 2,
};

// Why the stacks are being unwound; the value that travels with each is described at
// unwind_stack.
enum Finally_Reason {
    FINALLY_FALL_THROUGH = 0,
    FINALLY_RAISE = 1,
    FINALLY_UNCAUGHT = 2,
    FINALLY_RETURN = 3,
    FINALLY_ABORT = 4,
    FINALLY_EXIT = 5,
};

// The running task's tick allowance; the loop keeps it in a local and stores it back before
// anything it calls.
extern int32_t ticks_remaining;
// 1 while the loop runs.
extern int interpreter_is_running;
// What is to be called on #0 once the task has ended ("handle_uncaught_error" or
// "handle_task_timeout"; null: nothing) and its arguments (INT 0 when none). Set at most once
// per run, by an uncaught error or a time-out.
extern const char *handler_verb_name;
extern Var handler_verb_args;

// A copy of the running frame for a fork record, with references of its own: no value stack
// (the forked task gets a new one), no temp and no built-in state. free_activation releases it.
activation copy_top_frame_for_fork();

// The top frame's `this` (borrowed): while a built-in runs, the this of the verb calling it;
// #-1 between tasks.
Var caller();
// The top frame's thread mode; off between tasks.
bool get_thread_mode();
void set_thread_mode(bool threaded);

// Finds verb vname (a refcounted string) on recv, on this_value when that is a valid
// anonymous object, or with do_pass on the parents of the calling verb's definer, and pushes
// its frame, which then owns args; on an error nothing is pushed and args stays the caller's.
// Errors: E_INVIND, E_VERBNF, E_MAXREC (also when no task is running).
error call_verb2(Objid recv, const char *vname, Var this_value, Var args, int do_pass,
                 bool threaded);

// call_verb2 for built-ins that call verbs, with a copy of vname (which need not be a
// refcounted string) and the frame threaded.
error call_verb(Objid recv, const char *vname, Var this_value, Var args, int do_pass);

// Pushes a frame for evaluated code running prog (whose reference passes to the frame) in the
// context of the calling frame: 1, or 0 when the stack is full. The PACK_CALL its built-in
// answers sets the frame's re-entry point.
int setup_activ_for_eval(Program *prog);

// Releases the frame's variables, the values left on its stack, the stack (when it has one),
// temp, this, the definer, the verb names and the program; with data_too also the state of
// the built-in that called it (a block of category M_BI_FUNC_DATA).
// A frame being read back may have no program yet, and then no variables.
void free_activation(activation *a, bool data_too);

// Runs the top frame (and those it leads to) until the task finishes, is aborted or suspends.
// With raise it first reports e in the top frame. A finished task's value goes to *result
// (the caller's) when result is given, else it is released.
outcome run(bool raise, error e, Var *result);

// Raises p (a PACK_RAISE, whose code, message and value pass on): 1 when the task has ended
// (*out set), 0 when it goes on in a handler.
int raise_error(package p, outcome *out);
// Pops values and frames from the top for `why`: the returned value for FINALLY_RETURN, the
// list {INT depth, INT label} of a break or continue for FINALLY_EXIT, INT 0 for the others;
// value passes to whoever takes over. 1 when the task has ended (*out set), 0 when it goes on
// in the frame now on top.
int unwind_stack(Finally_Reason why, Var value, outcome *out);
// Prepares the time-out hook for ticks and seconds, then pops every frame. The caller returns
// OUTCOME_ABORTED.
void abort_task(abort_reason reason);

// The stack list of frames last down to first (last only with include_last), each entry
// {this, verb, programmer, definer, player[, line][, variables]} followed, for a frame above
// first that a built-in called, by that built-in's {#-1, name, #-1, #-1, player[, its pc]
// [, variables]}. root_vector is frame 0's vector; anonymous objects show as progr may see
// them. With own_frames_only a frame's variables, and those of the built-in that called its
// verb, show only to a wizard progr or the frame's programmer (an empty map for the others).
Var make_stack_list(const activation *stack, int first, int last, bool include_last,
                    int root_vector, bool line_numbers, bool include_variables, Objid progr,
                    bool own_frames_only = false);
// The frame's variables that hold a value, as a MAP from their names.
Var make_rt_var_map(const activation &a);
// While the interpreter runs, hands the traceback of the live stack, msg on its top line, to
// sink line by line, ending with "(End of traceback)"; otherwise does nothing.
void print_error_backtrace(const char *msg, void (*sink)(const char *));
// The sink that logs each line.
void output_to_log(const char *line);

// The task-control built-ins, from call_function() to task_stack().
void register_execute();

// Performs a PACK_SUSPEND: the live frames go into a new vmstruct handed to p's suspender.
// E_NONE: the suspender kept it and the live stack is empty; otherwise the frames stay live.
error suspend_task(package p);

// The finished-task records, oldest first (a new reference): maps of "this", "player",
// "programmer", "receiver", "object", "verb", "fullverb", "foreground", "suspended" and "time".
Var finished_tasks_list();

// The timer of the running task's CPU seconds, -1 when none is set.
extern timer_id task_alarm_id;
// The timer's callback: the running task's seconds are up.
void task_timeout(timer_id id, void *data);

// Runs the task whose bottom frame is ready, under the limits of a foreground or background
// run, then records it, reports lag and runs the hook of an uncaught error or time-out (or
// tells the player the traceback) once it has completely ended.
outcome run_interpreter(bool raise, error e, Var *result, bool foreground, bool do_db_tracebacks);
// Completes the bottom frame with prog (borrowed; the frame takes a reference) running vector
// (-1: the main vector, else a fork vector) and runs it.
outcome do_task(Program *prog, int vector, Var *result, bool foreground, bool do_db_tracebacks);
// Starts a task of the server's own: frame 0 runs prog on this_value with the verb name and
// full name given (copied), args (which the frame takes over), the definer verb_location
// (borrowed), programmer progr, debug flag and player, with argstr (copied) and the other
// command variables empty; in the foreground.
outcome do_server_program_task(Var this_value, const char *verb, Var args, Var verb_location,
                               const char *fullverb, Program *prog, Objid progr, int debug,
                               Objid player, const char *argstr, Var *result,
                               bool do_db_tracebacks);
// do_server_program_task for the verb h (its program, owner, full name, definer and debug
// flag) on this_value.
outcome do_server_verb_task(Var this_value, const char *verb, Var args, db_verb_handle h,
                            Objid player, const char *argstr, Var *result, bool do_db_tracebacks);
struct Parsed_Command;
// A player's command: verb h on this, with the variables of the parsed command; foreground.
outcome do_input_task(Objid player, const Parsed_Command *pc, Objid this_obj, db_verb_handle h);
// A forked task: frame 0 is the saved activation a (whose references pass to the frame) with
// the variables rt_env (likewise) running vector of prog (borrowed); background.
outcome do_forked_task(Program *prog, Var *rt_env, activation a, int vector);
// Takes over the frames of vm, releases its shell, and goes on with v (borrowed) as the value
// of the suspending call, or raises it when an ERR; background.
outcome resume_from_previous_vm(vmstruct *vm, Var v);
