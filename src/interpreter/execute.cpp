// The interpreter. Owns the activation stack, the pool of small value-stack blocks, the tick
// allowance and the running task's timer, the hook to call once a task has ended, saved task
// state, the finished-task records and the entry points by which every task runs.
#include "interpreter/execute.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "database/db_file.h"
#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/waif.h"
#include "interpreter/eval_vm.h"
#include "interpreter/functions.h"
#include "interpreter/hooks.h"
#include "interpreter/task_hooks.h"
#include "language/decompile.h"
#include "language/eval_env.h"
#include "language/sym_table.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/numbers.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

volatile sig_atomic_t task_timed_out = 0;
int32_t ticks_remaining = 0;
int interpreter_is_running = 0;
timer_id task_alarm_id = -1;
const char *handler_verb_name = nullptr;
Var handler_verb_args = int_var(0);

// ---- the activation stack ----------------------------------------------------------------

static activation *activ_stack = nullptr;
static int max_stack_size = 0;
static int top_activ_stack = -1; // -1 between tasks
// The vector the bottom frame runs: -1 the main vector, else a fork vector.
static int root_activ_vector = -1;

constexpr int DEFAULT_MAX_STACK_DEPTH = 50;

static void size_activ_stack(int size) {
    if (size == max_stack_size) return;
    myfree(activ_stack, M_VM);
    activ_stack = static_cast<activation *>(mymalloc(sizeof(activation) * size, M_VM));
    max_stack_size = size;
}

static const Bytecodes &running_vector(int frame) {
    const activation &a = activ_stack[frame];
    if (frame == 0 && root_activ_vector >= 0) return a.prog->fork_vectors[root_activ_vector];
    return a.prog->main_vector;
}

// The value stacks of frames: small ones come from a list of free 15-slot blocks, linked
// through their first slot, that never shrinks.
constexpr int32_t QUICK_STACK_SLOTS = 15;
static Var *rt_stack_quick = nullptr;

static Var *alloc_rt_stack(int32_t size) {
    if (size <= QUICK_STACK_SLOTS && rt_stack_quick) {
        Var *block = rt_stack_quick;
        rt_stack_quick = static_cast<Var *>(block[0].v.ptr);
        return block;
    }
    size_t slots = static_cast<size_t>(std::max(size, QUICK_STACK_SLOTS));
    return static_cast<Var *>(mymalloc(sizeof(Var) * slots, M_RT_STACK));
}

static void free_rt_stack(Var *block, int32_t size) {
    if (size > QUICK_STACK_SLOTS) {
        myfree(block, M_RT_STACK);
        return;
    }
    block[0].v.ptr = rt_stack_quick;
    rt_stack_quick = block;
}

// An empty value stack sized for the vector.
static void give_stack(activation *a, const Bytecodes &vector) {
    a->rt_stack_size = static_cast<int32_t>(vector.max_stack);
    a->base_rt_stack = a->top_rt_stack = alloc_rt_stack(a->rt_stack_size);
}

// ---- frame variables ---------------------------------------------------------------------

// Defined with the loop, whose values they copy most.
[[gnu::always_inline]] inline void copy_var(Var *to, const Var *from);

// The first slots of a new environment for each language version: the type constants, NONE
// elsewhere; made once per version, so that a verb call copies them instead of building them.
struct constant_slots {
    unsigned count = 0;
    Var slots[SLOT_FALSE + 1];
};

// At namespace scope, so that a call's look at them pays no guard of a local static.
static constant_slots made_constants[CURRENT_DB_VERSION + 1];
static bool constants_ready[CURRENT_DB_VERSION + 1];

static const constant_slots &constants_of(DB_Version version) {
    DB_Version v = std::min(version, CURRENT_DB_VERSION);
    if (!constants_ready[v]) {
        constant_slots &c = made_constants[v];
        c.count = std::min<unsigned>(first_user_slot(v), std::size(c.slots));
        for (Var &slot : c.slots) slot = none;
        fill_in_rt_consts(c.slots, v);
        constants_ready[v] = true;
    }
    return made_constants[v];
}

// Environments of up to this many slots are blocks of the environments' pool, which
// new_unfilled_rt_env hands out unfilled and give_back_rt_env takes back unread.
constexpr unsigned POOLED_ENV_SLOTS = 32;
constexpr unsigned ALL_CONSTANTS = SLOT_FALSE + 1;

// Pooled blocks whose type-constant slots hold the current version's constants: a frame of a
// verb that keeps them (db_verb_call_info) takes one without copying them, and gives it back
// here. They are linked through the args slot, which every call fills, and marked in their
// last slot, past the variables of any frame that takes one: a marked block is in this pool
// or serves such a frame, and a frame's end gives a marked block back here.
static Var *constant_envs = nullptr;
constexpr unsigned MARK_SLOT = POOLED_ENV_SLOTS - 1;
const Var constants_mark = [] {
    Var mark = none;
    mark.v.ptr = &constant_envs;
    return mark;
}();

inline bool holds_constants_mark(const Var *env) {
    return env[MARK_SLOT].type == TYPE_NONE && env[MARK_SLOT].v.ptr == &constant_envs;
}

// A new environment for a verb of prog with its type constants in place and its own
// variables empty; the call variables (player to iobjstr) are the caller's to fill.
[[gnu::always_inline]] inline Var *new_call_env(const Program *prog, bool keeps_constants) {
    static_assert(SLOT_PLAYER == SLOT_ERR + 1 && SLOT_IOBJSTR + 1 == SLOT_INT);
    unsigned n = prog->num_var_names;
    bool markable = keeps_constants && n >= ALL_CONSTANTS && n <= MARK_SLOT;
    if (markable && constant_envs) {
        Var *env = constant_envs;
        constant_envs = static_cast<Var *>(env[SLOT_ARGS].v.ptr);
        for (Var *slot = env + ALL_CONSTANTS, *end = env + n; slot < end; slot++)
            *slot = none;
        return env;
    }
    const constant_slots &c = constants_of(prog->version);
    unsigned constants = std::min(c.count, n);
    Var *env = n <= POOLED_ENV_SLOTS ? new_unfilled_rt_env() : new_rt_env(n);
    // Only the constants are copied, the call variables between them being the caller's; at
    // the full count the ranges are fixed and the copies are unrolled into moves.
#pragma GCC unroll 8
    for (unsigned i = 0; i < SLOT_PLAYER; i++)
        env[i] = c.slots[i];
    if (constants == ALL_CONSTANTS) {
#pragma GCC unroll 8
        for (unsigned i = SLOT_INT; i < ALL_CONSTANTS; i++)
            env[i] = c.slots[i];
    } else {
        for (unsigned i = SLOT_INT; i < constants; i++)
            env[i] = c.slots[i];
    }
    for (Var *slot = env + constants, *end = env + n; slot < end; slot++)
        *slot = none;
    if (n <= MARK_SLOT) env[MARK_SLOT] = markable ? constants_mark : none;
    return env;
}

// Strings are the values frames copy most: a reference taken or dropped inline, the general
// release only for the last one. A saturated count (the shared empty string's, which a call
// copies up to four times from the command's words) is left alone both ways: counting its
// holders aside would take an atomic add per copy (see saturated_refcount).
inline const char *string_ref(const char *s) {
    uint32_t *word = refcount_word(s);
    if ((*word & REFCOUNT_MASK) != REFCOUNT_MASK) ++*word;
    return s;
}
inline void release_string(const char *s) {
    uint32_t *word = refcount_word(s);
    uint32_t count = *word & REFCOUNT_MASK;
    if (count - 2 < REFCOUNT_MASK - 2) --*word; // held on; a saturated count stays
    else if (count < 2) free_str(s);
}
inline void release_value(Var v) {
    if (v.type == TYPE_STR) release_string(v.v.str);
    else free_var(v);
}
// The header word of a list with yellow's colour bit cleared: a plain count when the list is
// green or yellow and unbuffered, the lists whose release asks nothing of the collector.
inline uint32_t plain_count(Var list) {
    return *refcount_word(list.v.list) & ~(uint32_t{GC_YELLOW} << REFCOUNT_COLOR_SHIFT);
}
// A list still held elsewhere, as the one that {a, b} = args takes apart, is only counted
// down: with a plain count of 2 or more (not saturated) that is all the general release does.
[[gnu::always_inline]] inline void release_list(Var list) {
    if (plain_count(list) - 2 < REFCOUNT_MASK - 2) --*refcount_word(list.v.list);
    else free_var(list);
}

// A call's argument list, most often one or two plain values that only the frame holds, goes
// straight back to its allocator: with a plain count of 1 that is what the general release
// does with such a list.
[[gnu::always_inline]] inline void release_args(Var args) {
    if (args.type == TYPE_LIST && plain_count(args) == 1) {
        Num n = list_length(args);
        if (n >= 1 && n <= 2 &&
            !((args.v.list[1].type | args.v.list[n].type) & TYPE_COMPLEX_FLAG)) {
            free_list_block(args);
            return;
        }
    }
    if (args.is_complex()) release_value(args);
}

// Releases a frame's variables and gives the environment back. Most slots hold constants or
// object numbers: four are tested at once.
static void release_four(Var *v) {
    if (!((v[0].type | v[1].type | v[2].type | v[3].type) & TYPE_COMPLEX_FLAG)) return;
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++)
        if (v[k].is_complex()) release_value(v[k]);
}

static void free_frame_env(Var *env, unsigned n) {
    // The built-in variables of the current version are at fixed places: the type constants,
    // player, this and caller seldom hold references and are tested together; the names and
    // args of the call one by one. A marked block's constants are the constants.
    constexpr unsigned BUILT_INS = ALL_CONSTANTS;
    static_assert(SLOT_CALLER + 1 == SLOT_VERB && SLOT_IOBJSTR + 1 == SLOT_INT && BUILT_INS == 24);
    unsigned i = 0;
    bool marked = n <= MARK_SLOT && holds_constants_mark(env);
    if (n >= BUILT_INS) {
        int32_t seldom = env[SLOT_PLAYER].type | env[SLOT_THIS].type | env[SLOT_CALLER].type;
        if (!marked) {
#pragma GCC unroll 8
            for (unsigned k = 0; k < 8; k++)
                seldom |= env[k].type | env[SLOT_INT + k].type;
        }
        // In slot order, as anonymous objects are queued for recycling in the order released.
        bool some_seldom = seldom & TYPE_COMPLEX_FLAG;
        if (some_seldom) {
            release_four(env);
            release_four(env + 4);
        }
        static_assert(SLOT_VERB + 1 == SLOT_ARGS);
        if (env[SLOT_VERB].is_complex()) release_value(env[SLOT_VERB]);
        release_args(env[SLOT_ARGS]);
#pragma GCC unroll 8
        for (unsigned k = SLOT_ARGS + 1; k < SLOT_INT; k++)
            if (env[k].is_complex()) release_value(env[k]);
        if (some_seldom) {
            release_four(env + SLOT_INT);
            release_four(env + SLOT_INT + 4);
        }
        i = BUILT_INS;
    }
    for (; i + 4 <= n; i += 4)
        release_four(env + i);
    for (; i < n; i++)
        if (env[i].is_complex()) release_value(env[i]);
    if (marked) {
        env[SLOT_ARGS].v.ptr = constant_envs;
        constant_envs = env;
        return;
    }
    if (n <= POOLED_ENV_SLOTS) {
        give_back_rt_env(env);
        return;
    }
    for (unsigned i = 0; i < n; i++)
        env[i] = none;
    free_rt_env(env, n);
}

void free_activation(activation *a, bool data_too) {
    if (a->prog)
        free_frame_env(a->rt_env, a->prog->num_var_names); // a frame being read may have none
    while (a->top_rt_stack > a->base_rt_stack)
        free_var(*--a->top_rt_stack);
    if (a->base_rt_stack) free_rt_stack(a->base_rt_stack, a->rt_stack_size);
    free_var(a->temp);
    free_var(a->this_value);
    free_var(a->verb_location);
    release_string(a->verb);
    release_string(a->fullverb);
    if (data_too && a->bi_func_pc) myfree(a->bi_func_data, M_BI_FUNC_DATA);
    if (a->prog) free_program(a->prog);
}

activation copy_top_frame_for_fork() {
    const activation &a = activ_stack[top_activ_stack];
    activation copy = a;
    copy.prog = program_ref(a.prog);
    copy.rt_env = copy_rt_env(a.rt_env, a.prog->num_var_names);
    copy.base_rt_stack = copy.top_rt_stack = nullptr;
    copy.rt_stack_size = 0;
    // The forked task starts outside any built-in: the state of the one that called this
    // frame stays with this frame, or two frames would release it.
    copy.bi_func_pc = 0;
    copy.bi_func_id = 0;
    copy.bi_func_data = nullptr;
    copy.temp = none;
    copy.this_value = var_ref(a.this_value);
    copy.verb_location = var_ref(a.verb_location);
    copy.verb = str_ref(a.verb);
    copy.fullverb = str_ref(a.fullverb);
    return copy;
}

// ---- the calling frame as built-ins see it -----------------------------------------------

// Between tasks there is no calling frame: no one calls from #0 and nothing runs threaded.
Var caller() { return top_activ_stack >= 0 ? activ_stack[top_activ_stack].this_value : nothing; }

bool get_thread_mode() { return top_activ_stack >= 0 && activ_stack[top_activ_stack].threaded; }

void set_thread_mode(bool threaded) {
    if (top_activ_stack >= 0) activ_stack[top_activ_stack].threaded = threaded;
}

// ---- verb calls --------------------------------------------------------------------------

// The first of the definer's parents (one OBJ, or a list searched in order) with the verb:
// E_INVIND for an invalid definer, an invalid single parent or an empty list.
static error find_passed_verb(const char *vname, db_verb_handle *h) {
    if (top_activ_stack < 0) return E_INVIND; // no verb to pass from
    Var definer = activ_stack[top_activ_stack].verb_location;
    if (!is_valid(definer)) return E_INVIND;
    Var parents = db_object_parents2(definer);
    if (parents.type == TYPE_OBJ) {
        if (!valid(parents.v.obj)) return E_INVIND;
        *h = db_find_callable_verb(parents, vname);
    } else if (parents.type == TYPE_LIST) {
        if (list_length(parents) == 0) return E_INVIND;
        for (Num i = 1; i <= list_length(parents) && !*h; i++)
            *h = db_find_callable_verb(parents.v.list[i], vname);
    } else {
        return E_VERBNF;
    }
    return *h ? E_NONE : E_VERBNF;
}

// The verb a call runs: on this_value itself when that is a valid anonymous object, else on
// recv, or with do_pass on the parents of the calling verb's definer.
static error find_called_verb(Objid recv, const char *vname, Var this_value, int do_pass,
                              db_verb_handle *h) {
    *h = nullptr;
    if (do_pass) return find_passed_verb(vname, h);
    if (this_value.type == TYPE_ANON && is_valid(this_value)) {
        *h = db_find_callable_verb(this_value, vname);
    } else {
        if (!valid(recv)) return E_INVIND;
        *h = db_find_callable_verb(obj_var(recv), vname);
    }
    return *h ? E_NONE : E_VERBNF;
}

// The player a called verb runs for: a wizard's frame passes on what its player variable
// holds (when an object), anyone else's the player it runs for.
static Objid player_passed_on(const activation &calling) {
    Var p = calling.rt_env[SLOT_PLAYER];
    if (p.type == TYPE_OBJ && p.v.obj != calling.player && is_wizard(calling.progr)) return p.v.obj;
    return calling.player;
}

// The variables of a called verb's frame: this, the calling frame's this as caller, the
// command's words from the calling frame, the verb's name without a leading colon, and args.
static void fill_call_variables(activation &a, const activation &calling, const char *vname,
                                Var args) {
    Var *env = a.rt_env;
    env[SLOT_PLAYER] = obj_var(a.player);
    copy_var(&env[SLOT_THIS], &a.this_value);
    copy_var(&env[SLOT_CALLER], &calling.this_value);
    // argstr, dobj, dobjstr, prepstr, iobj and iobjstr as one block, then their references.
    static_assert(SLOT_ARGSTR + 5 == SLOT_IOBJSTR);
    memcpy(env + SLOT_ARGSTR, calling.rt_env + SLOT_ARGSTR, 6 * sizeof(Var));
#pragma GCC unroll 6
    for (int slot = SLOT_ARGSTR; slot <= SLOT_IOBJSTR; slot++)
        if (env[slot].type == TYPE_STR) string_ref(env[slot].v.str);
        else var_ref(env[slot]);
    env[SLOT_VERB] = str_var(vname[0] == ':' ? str_dup(vname + 1) : string_ref(vname));
    env[SLOT_ARGS] = args;
}

// Pushes the frame of the verb found, as call_verb2 does, the frame taking over the caller's
// reference to vname when takes_name. E_MAXREC when there is no room. The handle the verb was
// found by lives in the verb cache, which later calls may flush: everything the frame needs
// was taken from it into verb, and the program gets a reference of the frame's own here.
static error push_found_verb(const db_verb_call_info &verb, Objid recv, const char *vname,
                             const Var &this_value, const Var &args, bool threaded,
                             bool takes_name) {
    // Between tasks there is no frame to call from: no room for one either.
    if (top_activ_stack < 0 || top_activ_stack >= max_stack_size - 1) return E_MAXREC;
    const activation &calling = activ_stack[top_activ_stack];
    activation &a = activ_stack[top_activ_stack + 1];
    a.prog = verb.program; // its reference is taken last, when little is held in registers
    a.progr = verb.owner;
    copy_var(&a.verb_location, &verb.definer);
    a.fullverb = string_ref(verb.names);
    a.debug = verb.flags & VERBFLAG_DEBUG;
    copy_var(&a.this_value, &this_value);
    a.receiver = recv;
    a.verb = takes_name ? vname : string_ref(vname);
    a.threaded = threaded;
    a.player = player_passed_on(calling);
    a.rt_env = new_call_env(a.prog, verb.keeps_constants);
    fill_call_variables(a, calling, vname, args);
    give_stack(&a, a.prog->main_vector);
    a.pc = a.error_pc = 0;
    a.bi_func_pc = 0;
    a.bi_func_id = 0;
    a.bi_func_data = nullptr;
    a.temp = none;
    program_ref(a.prog);
    top_activ_stack++;
    return E_NONE;
}

// call_verb2, the pushed frame taking over the caller's reference to vname when takes_name.
static error push_verb_frame(Objid recv, const char *vname, Var this_value, Var args, int do_pass,
                             bool threaded, bool takes_name) {
    db_verb_handle h;
    if (error e = find_called_verb(recv, vname, this_value, do_pass, &h)) return e;
    return push_found_verb(db_verb_for_call(h), recv, vname, this_value, args, threaded,
                           takes_name);
}

error call_verb2(Objid recv, const char *vname, Var this_value, Var args, int do_pass,
                 bool threaded) {
    return push_verb_frame(recv, vname, this_value, args, do_pass, threaded, false);
}

error call_verb(Objid recv, const char *vname, Var this_value, Var args, int do_pass) {
    const char *name = str_dup(vname);
    error e = call_verb2(recv, name, this_value, args, do_pass, true);
    free_str(name); // a pushed frame holds its own references
    return e;
}

// ---- frames pushed for evaluated code ---------------------------------------------------

int setup_activ_for_eval(Program *prog) {
    if (top_activ_stack >= max_stack_size - 1) return 0;
    const activation &calling = activ_stack[top_activ_stack];
    activation &a = activ_stack[top_activ_stack + 1];
    a.prog = prog;
    a.rt_env = new_rt_env(prog->num_var_names);
    fill_in_rt_consts(a.rt_env, prog->version);
    set_rt_env_obj(a.rt_env, SLOT_PLAYER, calling.player);
    set_rt_env_var(a.rt_env, SLOT_CALLER, var_ref(calling.this_value));
    for (int slot : {SLOT_THIS, SLOT_DOBJ, SLOT_IOBJ})
        set_rt_env_obj(a.rt_env, slot, NOTHING);
    for (int slot : {SLOT_DOBJSTR, SLOT_IOBJSTR, SLOT_ARGSTR, SLOT_PREPSTR, SLOT_VERB})
        set_rt_env_str(a.rt_env, slot, empty_string());
    set_rt_env_var(a.rt_env, SLOT_ARGS, new_list(0));
    give_stack(&a, prog->main_vector);
    a.pc = a.error_pc = 0;
    // The PACK_CALL that follows sets these; a frame is never left with them unset.
    a.bi_func_pc = 0;
    a.bi_func_id = 0;
    a.bi_func_data = nullptr;
    a.temp = none;
    a.this_value = nothing;
    a.player = calling.player;
    a.progr = calling.progr;
    a.receiver = NOTHING;
    a.verb_location = nothing;
    a.verb = empty_string();
    a.fullverb = str_dup("Input to EVAL");
    a.debug = 1;
    a.threaded = true;
    top_activ_stack++;
    return 1;
}

// ---- stack lists and tracebacks ----------------------------------------------------------

// A new list of the values, whose references pass to it.
static Var list_of(std::initializer_list<Var> values) {
    Var l = new_list(static_cast<int>(values.size()));
    int i = 0;
    for (Var v : values)
        l.v.list[++i] = v;
    return l;
}

static int frame_line(const activation *stack, int k, int root_vector) {
    const activation &a = stack[k];
    return find_line_number(a.prog, k == 0 ? root_vector : -1, a.error_pc);
}

Var make_rt_var_map(const activation &a) {
    Var map = new_map();
    for (uint32_t i = 0; i < a.prog->num_var_names; i++) {
        Var v = a.rt_env[i];
        if (v.type == TYPE_NONE || v.type == TYPE_CLEAR) continue;
        map = mapinsert(map, str_var(str_ref(a.prog->var_names[i])), var_ref(v));
    }
    return map;
}

// One entry of a stack list: the frame's own, or with bi_name the pseudo-entry of the
// built-in that called the frame's verb.
// An entry whose variables are hidden shows an empty map in their place.
static Var stack_entry(const activation &a, const char *bi_name, int line, bool line_numbers,
                       bool include_variables, bool variables_visible, Objid progr) {
    Var entry = new_list(5 + line_numbers + include_variables);
    Var *e = entry.v.list;
    if (bi_name) {
        e[1] = e[3] = e[4] = nothing;
        e[2] = str_dup_var(bi_name);
    } else {
        e[1] = anonymizing_var_ref(a.this_value, progr);
        e[2] = str_var(str_ref(a.verb));
        e[3] = obj_var(a.progr);
        e[4] = anonymizing_var_ref(a.verb_location, progr);
    }
    e[5] = obj_var(a.player);
    if (line_numbers) e[6] = int_var(line);
    if (include_variables) e[6 + line_numbers] = variables_visible ? make_rt_var_map(a) : new_map();
    return entry;
}

Var make_stack_list(const activation *stack, int first, int last, bool include_last,
                    int root_vector, bool line_numbers, bool include_variables, Objid progr,
                    bool own_frames_only) {
    auto pseudo_after = [&](int k) { return k > first && stack[k].bi_func_pc != 0; };
    bool sees_all = !own_frames_only || is_wizard(progr);
    int count = 0;
    for (int k = last; k >= first; k--)
        count += (k != last || include_last) + pseudo_after(k);
    Var list = new_list(count);
    int i = 0;
    for (int k = last; k >= first; k--) {
        const activation &a = stack[k];
        bool visible = sees_all || a.progr == progr;
        if (k != last || include_last)
            list.v.list[++i] = stack_entry(a, nullptr, frame_line(stack, k, root_vector),
                                           line_numbers, include_variables, visible, progr);
        if (pseudo_after(k))
            list.v.list[++i] = stack_entry(a, name_func_by_num(a.bi_func_id), a.bi_func_pc,
                                           line_numbers, include_variables, visible, progr);
    }
    return list;
}

// Hands each traceback line of the live stack to sink (borrowed text), msg on the top line.
template <class Sink> static void each_traceback_line(const char *msg, Sink &&sink) {
    Stream *s = new_stream(100);
    for (int k = top_activ_stack; k >= 0; k--) {
        const activation &a = activ_stack[k];
        if (k != top_activ_stack) stream_add_string(s, "... called from ");
        if (a.verb_location.type == TYPE_OBJ)
            stream_printf(s, "#%" PRId64 ":%s", a.verb_location.v.obj, a.verb);
        else
            stream_printf(s, "*anonymous*:%s", a.verb);
        if (equality(a.verb_location, a.this_value, 0)) {
            stream_add_string(s, " (this == ");
            unparse_value(s, a.this_value);
            stream_add_char(s, ')');
        }
        stream_printf(s, ", line %d", frame_line(activ_stack, k, root_activ_vector));
        if (k == top_activ_stack) stream_printf(s, ":  %s", msg);
        sink(reset_stream(s));
        if (a.bi_func_pc) {
            stream_printf(s, "... called from built-in function %s()",
                          name_func_by_num(a.bi_func_id));
            sink(reset_stream(s));
        }
    }
    sink("(End of traceback)");
    free_stream(s);
}

// The traceback lines as a list of strings; empty while the interpreter is not running.
static Var traceback_list(const char *msg) {
    if (!interpreter_is_running || top_activ_stack < 0) return new_list(0);
    int count = top_activ_stack + 2;
    for (int k = 0; k <= top_activ_stack; k++)
        count += activ_stack[k].bi_func_pc != 0;
    Var list = new_list(count);
    int i = 0;
    each_traceback_line(msg, [&](const char *line) { list.v.list[++i] = str_dup_var(line); });
    return list;
}

void print_error_backtrace(const char *msg, void (*sink)(const char *)) {
    if (interpreter_is_running && top_activ_stack >= 0) each_traceback_line(msg, sink);
}

void output_to_log(const char *line) { applog(2, "%s\n", line); }

// The stack list of every frame, for a hook: anonymous objects always show empty there.
static Var whole_stack_list() {
    return make_stack_list(activ_stack, 0, top_activ_stack, true, root_activ_vector, true,
                           server_flag_option("INCLUDE_RT_VARS", 0), NOTHING);
}

// ---- unwinding ---------------------------------------------------------------------------

// The value of a task that has finished, until run hands it over.
static Var task_result = none;

static void set_handler(const char *name, Var args) {
    free_var(handler_verb_args);
    handler_verb_name = name;
    handler_verb_args = args;
}

static Var marker(var_type type, Num payload) {
    Var m = int_var(payload);
    m.type = type;
    return m;
}

// The pair (codes, label) of the catch marker that takes an error of this code, the first
// clause first; null when none does. The search for a handler and the unwinding both ask
// this, so they cannot disagree. Codes that are not a LIST (ANY) take every error.
static const Var *matching_pair(const Var *catch_marker, Var code) {
    const Var *pairs = catch_marker - 2 * catch_marker->v.num;
    for (const Var *p = pairs; p < catch_marker; p += 2)
        if (p[0].type != TYPE_LIST || ismember(code, p[0], 0)) return p;
    return nullptr;
}

// Releases the pairs below the catch marker at catch_marker; where they began.
static Var *drop_pairs(Var *catch_marker) {
    Var *pairs = catch_marker - 2 * catch_marker->v.num;
    for (Var *p = pairs; p < catch_marker; p++)
        free_var(*p);
    return pairs;
}

// At a catch marker just popped from a's stack during a raise: when it takes the error, a
// goes on at its handler with handler_value pushed where the pairs began (true). Its pairs
// are gone either way.
static bool enter_catch(activation &a, Var handler_value) {
    Var *catch_marker = a.top_rt_stack;
    const Var *match = matching_pair(catch_marker, handler_value.v.list[1]);
    Var label = match ? match[1] : zero;
    a.top_rt_stack = drop_pairs(catch_marker);
    if (!match) return false;
    if (label.type != TYPE_INT) panic_vesk("Non-numeric PC value on stack!");
    a.pc = static_cast<uint32_t>(label.v.num);
    *a.top_rt_stack++ = handler_value;
    return true;
}

// Pops a's values down to bottom for why. True when a goes on at a finally body or a catch
// handler, which then holds value.
static bool unwind_values(activation &a, Var *bottom, Finally_Reason why, Var value) {
    while (a.top_rt_stack > bottom) {
        Var v = *--a.top_rt_stack;
        if (why == FINALLY_ABORT) {
            free_var(v);
        } else if (v.type == TYPE_FINALLY) {
            a.pc = static_cast<uint32_t>(v.v.num);
            *a.top_rt_stack++ = int_var(why);
            *a.top_rt_stack++ = value;
            return true;
        } else if (v.type == TYPE_CATCH) {
            if (why == FINALLY_RAISE && enter_catch(a, value)) return true;
            if (why != FINALLY_RAISE) a.top_rt_stack = drop_pairs(a.top_rt_stack);
        } else {
            free_var(v);
        }
    }
    return false;
}

// Re-enters a built-in whose verb frame was unwound for a reason other than a return, with
// INT 0 until it stops asking: what it answers is dropped, frames it pushes are released
// unrun.
static void reenter_discarding(unsigned id, unsigned char pc, void *data, Objid progr) {
    while (pc) {
        [[maybe_unused]] int below = top_activ_stack; // read by the assertion only
        package p = call_bi_func(id, zero, pc, progr, data);
        pc = 0;
        switch (p.kind) {
        case package::PACK_VALUE:
            free_var(p.u.ret);
            break;
        case package::PACK_RAISE:
            free_var(p.u.raise.code);
            free_str(p.u.raise.msg);
            free_var(p.u.raise.value);
            break;
        case package::PACK_CALL:
            assert(top_activ_stack == below + 1);
            free_activation(&activ_stack[top_activ_stack--], false);
            pc = p.u.call.pc;
            data = p.u.call.data;
            break;
        case package::PACK_SUSPEND:
        case package::PACK_ABORT:
            break;
        }
    }
}

// Acts in the calling frame on what a re-entered built-in answered: true when the task ended.
static bool act_on_reentry(package p, unsigned id, outcome *out);

// Pops the top frame, whose values are gone, for why. 1 when it was the bottom frame (the
// task has ended, *out set); else 0 with *done telling whether execution goes on in the
// calling frame (a return) or the unwinding continues there.
static int pop_frame(Finally_Reason why, Var value, outcome *out, bool *done) {
    activation &a = activ_stack[top_activ_stack];
    unsigned char bi_pc = a.bi_func_pc;
    unsigned bi_id = a.bi_func_id;
    void *bi_data = a.bi_func_data;
    Objid progr = a.progr;
    bool bottom = top_activ_stack == 0;
    free_activation(&a, bottom); // at the bottom no built-in is left to take its data
    top_activ_stack--;
    *done = why == FINALLY_RETURN;
    if (bottom) {
        *out = why == FINALLY_RETURN ? OUTCOME_FINISHED : OUTCOME_ABORTED;
        if (why == FINALLY_RETURN) task_result = value;
        else free_var(value);
        return 1;
    }
    if (why != FINALLY_RETURN) {
        reenter_discarding(bi_id, bi_pc, bi_data, progr);
        return 0;
    }
    if (!bi_pc) {
        activation &calling = activ_stack[top_activ_stack];
        *calling.top_rt_stack++ = value;
        return 0;
    }
    package p = call_bi_func(bi_id, value, bi_pc, activ_stack[top_activ_stack].progr, bi_data);
    return act_on_reentry(p, bi_id, out);
}

// A break or continue inside its loop: the values above depth go and the frame goes on at
// label, after the finally bodies among them.
static void exit_to(Num depth, Num label) {
    activation &a = activ_stack[top_activ_stack];
    Var *bottom = a.base_rt_stack + depth;
    bool finally_between = std::any_of(bottom, a.top_rt_stack,
                                       [](Var v) { return v.type == TYPE_FINALLY; });
    if (finally_between) {
        outcome ignored; // an exit never leaves its frame
        unwind_stack(FINALLY_EXIT, list_of({int_var(depth), int_var(label)}), &ignored);
        return;
    }
    while (a.top_rt_stack > bottom)
        free_var(*--a.top_rt_stack);
    a.pc = static_cast<uint32_t>(label);
}

int unwind_stack(Finally_Reason why, Var value, outcome *out) {
    for (;;) {
        activation &a = activ_stack[top_activ_stack];
        Var *bottom = a.base_rt_stack;
        if (why == FINALLY_EXIT) bottom += value.v.list[1].v.num;
        if (unwind_values(a, bottom, why, value)) return 0;
        if (why == FINALLY_EXIT) {
            a.pc = static_cast<uint32_t>(value.v.list[2].v.num);
            free_var(value);
            return 0;
        }
        bool done;
        if (pop_frame(why, value, out, &done)) return 1;
        if (done) return 0;
    }
}

int raise_error(package p, outcome *out) {
    Var code = p.u.raise.code;
    for (int k = top_activ_stack; k >= 0; k--) {
        const activation &a = activ_stack[k];
        for (const Var *v = a.top_rt_stack; v-- > a.base_rt_stack;) {
            if (v->type != TYPE_CATCH || !matching_pair(v, code)) continue;
            Var stack = make_stack_list(activ_stack, k, top_activ_stack, true, root_activ_vector,
                                        true, server_flag_option("INCLUDE_RT_VARS", 0), NOTHING);
            return unwind_stack(FINALLY_RAISE,
                                list_of({code, str_var(p.u.raise.msg), p.u.raise.value, stack}),
                                out);
        }
    }
    set_handler("handle_uncaught_error",
                list_of({code, str_var(p.u.raise.msg), p.u.raise.value, whole_stack_list(),
                         traceback_list(p.u.raise.msg)}));
    return unwind_stack(FINALLY_UNCAUGHT, zero, out);
}

void abort_task(abort_reason reason) {
    switch (reason) {
    case ABORT_KILLED: // no hook, not even that of an uncaught error a finally body discarded
        set_handler(nullptr, zero);
        break;
    case ABORT_SECONDS:
    case ABORT_TICKS: {
        bool ticks = reason == ABORT_TICKS;
        set_handler("handle_task_timeout",
                    list_of({str_dup_var(ticks ? "ticks" : "seconds"), whole_stack_list(),
                             traceback_list(ticks ? "Task ran out of ticks"
                                                  : "Task ran out of seconds")}));
        break;
    }
    default:
        panic_vesk("Bad abort_reason");
    }
    outcome ignored; // abort's callers report the outcome
    if (top_activ_stack >= 0) unwind_stack(FINALLY_ABORT, zero, &ignored);
}

// ---- reporting what an instruction produced ----------------------------------------------

enum class Flow {
    GO_ON,  // in the same frame, with its stored stack top
    RELOAD, // in whatever frame is now on top, at its stored pc
    ENDED,  // the task has ended
};

// Acts in the top frame, whose locals have been stored, on the package an instruction
// produced (its operands gone); with_result: the instruction leaves a value, which an error
// takes the place of in a frame that does not raise errors.
static Flow act_on(package p, bool with_result, outcome *out) {
    activation &a = activ_stack[top_activ_stack];
    switch (p.kind) {
    case package::PACK_VALUE:
        assert(with_result);
        *a.top_rt_stack++ = p.u.ret;
        return Flow::GO_ON;
    case package::PACK_RAISE:
        if (a.debug) return raise_error(p, out) ? Flow::ENDED : Flow::RELOAD;
        if (with_result) *a.top_rt_stack++ = p.u.raise.code;
        else free_var(p.u.raise.code);
        free_str(p.u.raise.msg);
        free_var(p.u.raise.value);
        return Flow::GO_ON;
    case package::PACK_ABORT:
        abort_task(p.u.reason);
        *out = OUTCOME_ABORTED;
        return Flow::ENDED;
    case package::PACK_CALL:
        // The instruction pushed a verb's frame, which runs next; its value becomes the
        // instruction's result when it returns.
        assert(with_result);
        return Flow::RELOAD;
    case package::PACK_SUSPEND: {
        error e = suspend_task(p);
        if (e == E_NONE) {
            *out = OUTCOME_SUSPENDED;
            return Flow::ENDED;
        }
        return act_on(make_error_pack(e), with_result, out);
    }
    }
    panic_vesk("Unknown package kind");
}

// As act_on for built-in id's package, which may be a PACK_CALL: the frame it pushed goes on,
// and re-enters the built-in when it returns.
static Flow act_on_call(package p, unsigned id, outcome *out) {
    if (p.kind != package::PACK_CALL) return act_on(p, true, out);
    activation &called = activ_stack[top_activ_stack];
    called.bi_func_pc = p.u.call.pc;
    called.bi_func_id = static_cast<uint8_t>(id);
    called.bi_func_data = p.u.call.data;
    return Flow::RELOAD;
}

static bool act_on_reentry(package p, unsigned id, outcome *out) {
    return act_on_call(p, id, out) == Flow::ENDED;
}

// FORK and FORK_NAMED once the delay (consumed) is off the stack: the top frame is handed to
// the queue to run fork_vector, or the error reported; nothing is pushed either way.
static Flow fork_instruction(Var delay, uint32_t fork_vector, int var_index, outcome *out) {
    double seconds;
    if (delay.type == TYPE_INT) {
        seconds = static_cast<double>(delay.v.num);
    } else if (delay.type == TYPE_FLOAT) {
        seconds = delay.v.fnum;
    } else {
        package refusal = type_mismatch(delay.type, {TYPE_INT, TYPE_FLOAT});
        free_var(delay);
        return act_on(refusal, false, out);
    }
    if (!(seconds >= 0)) return act_on(make_error_pack(E_INVARG), false, out);
    error e = enqueue_forked_task2(activ_stack[top_activ_stack], static_cast<int>(fork_vector),
                                   seconds, var_index);
    return e == E_NONE ? Flow::GO_ON : act_on(make_error_pack(e), false, out);
}

// E_VARNF for reading a variable that holds no value: "Variable not found: name", {#-1, name}.
static package variable_not_found(const Program *prog, unsigned slot) {
    const char *name = prog->var_names[slot];
    size_t size = strlen(name) + 64;
    char *message = static_cast<char *>(mymalloc(size, M_STRING_PTRS));
    snprintf(message, size, "%s: %s", unparse_error(E_VARNF), name);
    package p = make_raise_pack(E_VARNF, message, list_of({nothing, str_var(str_ref(name))}));
    myfree(message, M_STRING_PTRS);
    return p;
}

// Removes the catch marker on top of the stack and its pairs at the end of the guarded code;
// the new top.
static Var *close_catch(Var *top) {
    Var *catch_marker = top - 1;
    if (catch_marker->type != TYPE_CATCH) {
        errlog("Marker is type %i with value %i\n", static_cast<int>(catch_marker->type),
               static_cast<int>(catch_marker->v.num));
        panic_vesk("Stack marker is not TYPE_CATCH!");
    }
    return drop_pairs(catch_marker);
}

// ---- verb calls from the loop ------------------------------------------------------------

// The #0 property naming the prototype object of each type whose values take verb calls.
constexpr struct {
    var_type type;
    const char *property;
} prototype_properties[] = {
    {TYPE_INT, "int_proto"},   {TYPE_FLOAT, "float_proto"}, {TYPE_STR, "str_proto"},
    {TYPE_ERR, "err_proto"},   {TYPE_LIST, "list_proto"},   {TYPE_MAP, "map_proto"},
};

// The valid object #0's property names, else NOTHING.
static Objid valid_system_object(const char *property) {
    Objid o = get_system_object(property);
    return valid(o) ? o : NOTHING;
}

// The object a verb call on v looks on: the object itself, #0.obj_proto for an invalid one
// (NOTHING, so E_INVIND, without it), nothing for an anonymous object (which is looked on
// itself), a waif's class, or a value's prototype. E_TYPE for a value without one.
static error call_receiver(Var v, Objid *recv) {
    switch (v.type) {
    case TYPE_OBJ:
        *recv = valid(v.v.obj) ? v.v.obj : valid_system_object("obj_proto");
        return E_NONE;
    case TYPE_ANON:
        *recv = NOTHING;
        return E_NONE;
    case TYPE_WAIF:
        *recv = waif_class_of(v.v.waif);
        return E_NONE;
    default:
        for (const auto &p : prototype_properties) {
            if (p.type != v.type) continue;
            *recv = valid_system_object(p.property);
            return *recv == NOTHING ? E_TYPE : E_NONE;
        }
        return E_TYPE;
    }
}

// A waif's verbs are its class's verbs whose names begin with a colon.
static const char *waif_verb_name(const char *name) {
    size_t n = static_cast<size_t>(memo_strlen(name));
    char *r = static_cast<char *>(mymalloc(n + 2, M_STRING));
    r[0] = ':';
    memcpy(r + 1, name, n + 1);
    return r;
}

// Pushes the frame of verb name (a STR, whose reference the frame takes over) called on obj
// with args (a LIST, which passes to the frame); the error otherwise, name and args still the
// caller's.
static error push_called_verb(Var obj, Var name, Var args) {
    Objid recv;
    if (error e = call_receiver(obj, &recv)) return e;
    if (obj.type != TYPE_WAIF) return push_verb_frame(recv, name.v.str, obj, args, 0, true, true);
    const char *vname = waif_verb_name(name.v.str);
    error e = push_verb_frame(recv, vname, obj, args, 0, true, true);
    if (e != E_NONE) free_str(vname);
    else release_value(name); // the frame holds the name with its colon
    return e;
}

// Reports the error e of CALL_VERB, whose operands it releases.
static Flow call_refused(error e, Var obj, Var name, Var args, outcome *out) {
    free_var(args);
    package p = e == E_VERBNF ? not_found_pack(E_VERBNF, obj, name.v.str, ':', "()")
                              : make_error_pack(e);
    free_var(obj);
    release_value(name);
    return act_on(p, true, out);
}

// CALL_VERB, its operands (consumed) off the stack: the called verb's frame runs next, or
// the error is reported in this one.
static Flow call_verb_instruction(Var obj, Var name, Var args, outcome *out) {
    error e = E_TYPE;
    if (name.type == TYPE_STR && args.type == TYPE_LIST) e = push_called_verb(obj, name, args);
    if (e != E_NONE) return call_refused(e, obj, name, args, out);
    free_var(obj); // the pushed frame runs next, holding the name
    return Flow::RELOAD;
}

// ---- loops -------------------------------------------------------------------------------

enum class Step { BODY, DONE, REFUSED };

// A loop over a map stands on an iterator once it has begun (NONE before). A task read back
// from the database file stands instead on the key it goes on from, or on CLEAR once the loop
// has finished: the key is sought again, and a key no longer in the map ends the loop. False
// when the loop is over.
static bool seek_map_position(Var map, Var &position) {
    switch (position.type) {
    case TYPE_ITER:
        return true;
    case TYPE_NONE:
        position = new_iter(map);
        return true;
    case TYPE_CLEAR:
        return false;
    default:
        break;
    }
    Var iter;
    bool found = mapseek(map, position, &iter, 0);
    free_var(position);
    position = found ? iter : clear;
    return found;
}

// One pass of FOR_LIST_1/2 over top[-2] (the collection) at top[-1] (the position: NONE at
// first, then the next index or a map iterator). BODY gives the element and, when asked for,
// the index or key, as new references.
static Step next_element(Var *top, Var *element, Var *key, bool want_key) {
    Var &collection = top[-2], &position = top[-1];
    if (collection.type == TYPE_MAP) {
        if (!seek_map_position(collection, position)) return Step::DONE;
        var_pair entry;
        if (!iterget(position, &entry)) return Step::DONE;
        *element = var_ref(entry.b);
        if (want_key) *key = var_ref(entry.a);
        iternext(position);
        return Step::BODY;
    }
    if (collection.type != TYPE_LIST && collection.type != TYPE_STR) return Step::REFUSED;
    Num i = position.type == TYPE_INT ? position.v.num : 1;
    bool is_list = collection.type == TYPE_LIST;
    if (i > (is_list ? list_length(collection) : memo_strlen(collection.v.str))) return Step::DONE;
    *element = is_list ? var_ref(collection.v.list[i]) : strget(collection, static_cast<int>(i));
    *key = int_var(i);
    position = int_var(i + 1);
    return Step::BODY;
}

// FOR_RANGE over two OBJs, or the refusal of any other pair: E_TYPE naming the first operand
// when it is neither an INT nor an OBJ, else the second. top[-2] and top[-1] are the bounds.
static Step next_object(Var *top, Var *element, package *refusal) {
    Var &from = top[-2], &to = top[-1];
    if (from.type != TYPE_OBJ || to.type != TYPE_OBJ) {
        bool first_fits = from.type == TYPE_INT || from.type == TYPE_OBJ;
        *refusal = type_mismatch(first_fits ? to.type : from.type, {TYPE_INT, TYPE_OBJ});
        return Step::REFUSED;
    }
    if (from.v.obj > to.v.obj) return Step::DONE;
    *element = from;
    if (from.v.obj == INT64_MAX) to.v.obj--;
    else from.v.obj++;
    return Step::BODY;
}

// Copies the 16 bytes of *from to *to as one block, the moved value's reference with them.
// These are on every path of the loop, whose size would otherwise keep them out of line.
[[gnu::always_inline]] inline void move_var(Var *to, const Var *from) {
    memcpy(to, from, sizeof(Var));
}
// The same, with a new reference for the copy.
[[gnu::always_inline]] inline void copy_var(Var *to, const Var *from) {
    move_var(to, from);
    var_ref(*to);
}

[[gnu::always_inline]] inline void assign(Var *env, unsigned slot, Var v) {
    free_var(env[slot]);
    env[slot] = v;
}

// ---- the loop ----------------------------------------------------------------------------

// INT arithmetic of the fast paths, wrapping through the unsigned bits as do_add and its kin do.
enum class Wrap { ADD, SUBTRACT, MULTIPLY };
inline Num wrapping(Wrap op, Num a, Num b) {
    uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
    return static_cast<Num>(op == Wrap::ADD ? x + y : op == Wrap::SUBTRACT ? x - y : x * y);
}

// Operand readers for one vector: W is the width every operand of the kind has (1 or 2), or 0
// when it is read at run time from the vector's widths (1, 2 or 4).
template <unsigned W> inline uint32_t fetch(const uint8_t *&ip, unsigned width) {
    if constexpr (W == 1) {
        return *ip++;
    } else if constexpr (W == 2) {
        uint32_t v = uint32_t{ip[0]} << 8 | ip[1];
        ip += 2;
        return v;
    } else {
        uint32_t v = 0;
        for (unsigned i = 0; i < width; i++)
            v = v << 8 | *ip++;
        return v;
    }
}

// LW: the label width; OW: the width of literal, variable and stack operands.
template <unsigned LW, unsigned OW> struct Operands {
    unsigned label_width, literal_width, var_width, stack_width;
    explicit Operands(const Bytecodes &bc)
        : label_width(bc.label_width), literal_width(bc.literal_width), var_width(bc.var_width),
          stack_width(bc.stack_width) {}
    uint32_t label(const uint8_t *&ip) const { return fetch<LW>(ip, label_width); }
    uint32_t literal(const uint8_t *&ip) const { return fetch<OW>(ip, literal_width); }
    uint32_t var(const uint8_t *&ip) const { return fetch<OW>(ip, var_width); }
    uint32_t stack(const uint8_t *&ip) const { return fetch<OW>(ip, stack_width); }
};

// Whether a SCATTER's rest operand names a target: nargs + 1 names none; so does 0, which
// stands for 256.
inline bool names_rest(unsigned rest, unsigned nargs) { return rest >= 1 && rest <= nargs; }

// SCATTER from list (borrowed) when every target is required and list has one element for
// each, as in {a, b} = args: each takes its element, with no defaults and no rest to work out,
// and ip moves from the instruction's operands to the end. False, ip unmoved, for any other.
template <class Ops>
[[gnu::always_inline]] inline bool scatter_each(const Ops &R, const uint8_t *code,
                                                const uint8_t *&ip, Var list, Var *env) {
    unsigned nargs = ip[0];
    if (ip[1] != nargs || names_rest(ip[2], nargs) || list.type != TYPE_LIST ||
        list_length(list) != nargs)
        return false;
    const uint8_t *pairs = ip + 3;
    for (unsigned k = 1; k <= nargs; k++) {
        unsigned slot = R.var(pairs);
        R.label(pairs);
        free_var(env[slot]);
        copy_var(&env[slot], &list.v.list[k]);
    }
    ip = code + R.label(pairs);
    return true;
}

// Where a SCATTER goes on, and whether its list fitted the targets.
struct scattered {
    const uint8_t *next;
    bool fits;
};

// SCATTER from list (borrowed), ip at the instruction's operands: execution goes on at the
// default code of the first optional target that got no element, else at the end. Not fitting,
// *refusal and the end when list is not a list that fits the targets. Out of line, since an
// instruction position handed in by reference would keep the loop's own out of a register.
template <class Ops>
[[gnu::noinline]] static scattered scatter(const Ops &R, const uint8_t *code, const uint8_t *ip,
                                           Var list, Var *env, package *refusal) {
    unsigned nargs = *ip++, nreq = *ip++, rest = *ip++;
    bool has_rest = names_rest(rest, nargs);
    const uint8_t *pairs = ip;
    for (unsigned k = 0; k < nargs; k++) {
        R.var(ip);
        R.label(ip);
    }
    ip = code + R.label(ip);
    if (list.type != TYPE_LIST) {
        *refusal = type_mismatch(list.type, {TYPE_LIST});
        return {ip, false};
    }
    Num n = list_length(list);
    if (n < nreq || (!has_rest && n > nargs)) {
        *refusal = make_error_pack(E_ARGS);
        return {ip, false};
    }
    Num optional = nargs - nreq - (has_rest ? 1 : 0);
    Num optional_filled = std::min(n - nreq, optional);
    Num rest_length = n - nreq - optional_filled;
    Num next = 1;
    bool default_chosen = false;
    for (unsigned k = 1; k <= nargs; k++) {
        unsigned slot = R.var(pairs);
        uint32_t label = R.label(pairs);
        if (has_rest && k == rest) {
            assign(env, slot, sublist(var_ref(list), static_cast<int>(next),
                                      static_cast<int>(next + rest_length - 1)));
            next += rest_length;
        } else if (label == 0) { // required
            assign(env, slot, var_ref(list.v.list[next++]));
        } else if (optional_filled > 0) {
            optional_filled--;
            assign(env, slot, var_ref(list.v.list[next++]));
        } else if (label > 1 && !default_chosen) {
            ip = code + label;
            default_chosen = true;
        }
    }
    return {ip, true};
}

// Ordinary opcodes, as first-last ranges, and the handler of each. Dispatch is one shared jump
// through a 256-entry table of handler addresses made from these ranges: threaded code (a
// computed goto ending every handler) measured more instructions on the benchmark loops.
#define ORDINARY_HANDLERS(X)                                                                       \
    X(OP_IF, OP_ELSEIF, op_branch)                                                                 \
    X(OP_FORK, OP_FORK_NAMED, op_fork)                                                             \
    X(OP_FOR_RANGE, OP_FOR_RANGE, op_for_range)                                                    \
    X(OP_INDEXSET, OP_INDEXSET, op_index_set)                                                      \
    X(OP_PUSH_GET_PROP, OP_PUSH_GET_PROP, op_push_get_prop)                                        \
    X(OP_GET_PROP, OP_GET_PROP, op_get_prop)                                                       \
    X(OP_CALL_VERB, OP_CALL_VERB, op_call_verb)                                                    \
    X(OP_PUT_PROP, OP_PUT_PROP, op_put_prop)                                                       \
    X(OP_CALL_FUNC, OP_CALL_FUNC, op_call_func)                                                    \
    X(OP_IF_EXPR, OP_IF_EXPR, op_branch)                                                           \
    X(OP_INDEX, OP_INDEX, op_index)                                                                \
    X(OP_RANGE, OP_RANGE, op_range)                                                                \
    X(OP_MAKE_SINGLETON_LIST, OP_MAKE_SINGLETON_LIST, op_singleton)                                \
    X(OP_CHECK_LIST_FOR_SPLICE, OP_CHECK_LIST_FOR_SPLICE, op_check_splice)                         \
    X(OP_MULTIPLY, OP_MULTIPLY, op_multiply)                                                       \
    X(OP_DIVIDE, OP_DIVIDE, op_divide)                                                             \
    X(OP_MOD, OP_MOD, op_modulus)                                                                  \
    X(OP_ADD, OP_ADD, op_add)                                                                      \
    X(OP_SUBTRACT, OP_SUBTRACT, op_subtract)                                                       \
    X(OP_EQ, OP_EQ, op_eq)                                                                         \
    X(OP_NE, OP_NE, op_ne)                                                                         \
    X(OP_LT, OP_LT, op_lt)                                                                         \
    X(OP_LE, OP_LE, op_le)                                                                         \
    X(OP_GT, OP_GT, op_gt)                                                                         \
    X(OP_GE, OP_GE, op_ge)                                                                         \
    X(OP_IN, OP_IN, op_in)                                                                         \
    X(OP_AND, OP_AND, op_and)                                                                      \
    X(OP_OR, OP_OR, op_or)                                                                         \
    X(OP_NEGATE, OP_NEGATE, op_negate)                                                             \
    X(OP_NOT, OP_NOT, op_not)                                                                      \
    X(OP_PUT_SHORT, OP_PUT_SHORT + SHORT_SLOTS - 1, op_put_short)                                  \
    X(OP_PUT, OP_PUT, op_put)                                                                      \
    X(OP_PUSH_SHORT, OP_PUSH_SHORT + SHORT_SLOTS - 1, op_push_short)                               \
    X(OP_PUSH, OP_PUSH, op_push)                                                                   \
    X(OP_PUSH_CLEAR_SHORT, OP_PUSH_CLEAR_SHORT + SHORT_SLOTS - 1, op_push_clear)                   \
    X(OP_PUSH_LITERAL, OP_PUSH_LITERAL, op_push_literal)                                           \
    X(OP_MAKE_EMPTY_LIST, OP_MAKE_EMPTY_LIST, op_empty_list)                                       \
    X(OP_LIST_ADD_TAIL, OP_LIST_ADD_TAIL, op_add_tail)                                             \
    X(OP_LIST_APPEND, OP_LIST_APPEND, op_append)                                                   \
    X(OP_PUSH_INDEX, OP_PUSH_INDEX, op_push_index)                                                 \
    X(OP_PUT_TEMP, OP_PUT_TEMP, op_put_temp)                                                       \
    X(OP_PUSH_TEMP, OP_PUSH_TEMP, op_push_temp)                                                    \
    X(OP_JUMP, OP_JUMP, op_jump)                                                                   \
    X(OP_RETURN, OP_RETURN, op_return)                                                             \
    X(OP_RETURN0, OP_DONE, op_return_zero)                                                         \
    X(OP_POP, OP_POP, op_pop)                                                                      \
    X(OP_EXTENDED, OP_EXTENDED, op_extended)                                                       \
    X(OP_MAP_CREATE, OP_MAP_CREATE, op_map_create)                                                 \
    X(OP_MAP_INSERT, OP_MAP_INSERT, op_map_insert)                                                 \
    X(OP_NUM_FIRST, 255, op_num)

#define EXTENDED_HANDLERS(X)                                                                       \
    X(EOP_RANGESET, EOP_RANGESET, ext_range_set)                                                   \
    X(EOP_FIRST, EOP_LAST, ext_first_last)                                                         \
    X(EOP_PUSH_LABEL, EOP_PUSH_LABEL, ext_push_label)                                              \
    X(EOP_END_CATCH, EOP_END_EXCEPT, ext_end_catch)                                                \
    X(EOP_END_FINALLY, EOP_END_FINALLY, ext_end_finally)                                           \
    X(EOP_CONTINUE, EOP_CONTINUE, ext_continue)                                                    \
    X(EOP_CATCH, EOP_CATCH, ext_catch)                                                             \
    X(EOP_TRY_EXCEPT, EOP_TRY_EXCEPT, ext_try_except)                                              \
    X(EOP_TRY_FINALLY, EOP_TRY_FINALLY, ext_try_finally)                                           \
    X(EOP_WHILE_ID, EOP_WHILE_ID, ext_while_id)                                                    \
    X(EOP_EXIT, EOP_EXIT, ext_exit)                                                                \
    X(EOP_EXIT_ID, EOP_EXIT_ID, ext_exit_id)                                                       \
    X(EOP_SCATTER, EOP_SCATTER, ext_scatter)                                                       \
    X(EOP_EXPONENT, EOP_EXPONENT, ext_exponent)                                                    \
    X(EOP_FOR_LIST_1, EOP_FOR_LIST_2, ext_for_list)                                                \
    X(EOP_BITOR, EOP_BITSHR, ext_bitwise)                                                          \
    X(EOP_COMPLEMENT, EOP_COMPLEMENT, ext_complement)

#define DISPATCH_TO(first, last, handler)                                                          \
    case first... last:                                                                            \
        goto handler;

// Where each of the 256 ordinary opcodes is handled, as label addresses: the loop goes to the
// next instruction's handler with one indexed jump, without a switch's range test and the
// offsets it adds.
struct opcode_range {
    unsigned first, last;
    const void *handler;
};
struct handler_table {
    const void *at[256];
    handler_table(std::initializer_list<opcode_range> ranges, const void *unknown) {
        for (const void *&h : at)
            h = unknown;
        for (const opcode_range &r : ranges)
            for (unsigned op = r.first; op <= r.last; op++)
                at[op] = r.handler;
    }
};
#define HANDLER_RANGE(first, last, handler) {first, last, &&handler},

// Whether a vector runs in the loop built for LW and OW: all widths one byte, two-byte labels
// with the rest one byte, or (0, 0) any other.
template <unsigned LW, unsigned OW>
[[gnu::always_inline]] inline bool runs_in(const Bytecodes &v) {
    bool narrow = v.literal_width == 1 && v.var_width == 1 && v.stack_width == 1;
    if (narrow && v.label_width == 1) return LW == 1 && OW == 1;
    if (narrow && v.label_width == 2) return LW == 2 && OW == 1;
    return LW == 0 && OW == 0;
}

// Runs the top frame, whose vector's operand widths fit LW and OW, until the task ends (true,
// *out set) or another frame, or another position in this one, must be taken up (false); a
// frame whose vector runs in this same loop is taken up here. pc, the stack top and the tick
// allowance live in locals and are stored back before every call that can raise, call out
// or end the task.
template <unsigned LW, unsigned OW> static bool execute(outcome *out) {
    static const handler_table handlers({ORDINARY_HANDLERS(HANDLER_RANGE)}, &&unknown_opcode);
    // The vector of the frame on top, found once each time a frame is taken up.
    const Bytecodes *top_vector = &running_vector(top_activ_stack);
    // Taken up again here, without a return to the caller, when the frame now on top runs
    // in this same loop (a verb call, a return).
reload:
    activation *const a = &activ_stack[top_activ_stack];
    const Bytecodes &vector = *top_vector;
    const Operands<LW, OW> R(vector);
    const uint8_t *const code = vector.code;
    const Var *const literals = a->prog->literals;
    Var *const env = a->rt_env;
    const uint8_t *ip = code + a->pc;
    const uint8_t *start = ip; // the instruction being executed
    Var *sp = a->top_rt_stack;
    int32_t ticks = ticks_remaining;
    unsigned op; // the opcode being executed
    unsigned slot;
    uint32_t label;
    Var x, y;

#define NEXT() goto dispatch
#define STORE()                                                                                    \
    do {                                                                                           \
        a->pc = static_cast<uint32_t>(ip - code);                                                  \
        a->error_pc = static_cast<uint32_t>(start - code);                                         \
        a->top_rt_stack = sp;                                                                      \
        ticks_remaining = ticks;                                                                   \
    } while (0)
    // The tick of a ticking instruction, charged before it runs: when none would be left, or
    // the task's seconds are up, the instruction does not run.
#define TICK()                                                                                     \
    do {                                                                                           \
        if (__builtin_expect(ticks <= 1 || task_timed_out, 0)) goto out_of_time;                   \
        --ticks;                                                                                   \
    } while (0)
#define TAKE_UP_TOP_FRAME() TAKE_UP(&running_vector(top_activ_stack), false)
    // The same, the top frame running next_vector; same_vector: the vector of the frame being
    // left, which then needs no test of its widths (a recursive call, a return from one).
#define TAKE_UP(next_vector, same_vector)                                                          \
    do {                                                                                           \
        top_vector = (next_vector);                                                                \
        if ((same_vector) || runs_in<LW, OW>(*top_vector)) goto reload;                            \
        return false;                                                                              \
    } while (0)
#define FOLLOW(flow)                                                                               \
    do {                                                                                           \
        switch (flow) {                                                                            \
        case Flow::ENDED:                                                                          \
            return true;                                                                           \
        case Flow::RELOAD:                                                                         \
            TAKE_UP_TOP_FRAME();                                                                   \
        case Flow::GO_ON:                                                                          \
            break;                                                                                 \
        }                                                                                          \
        sp = a->top_rt_stack;                                                                      \
        ip = code + a->pc;                                                                         \
        NEXT();                                                                                    \
    } while (0)
    // Reports an instruction's package; its operands are off the stack.
#define ACT(pack, with_result)                                                                     \
    do {                                                                                           \
        STORE();                                                                                   \
        FOLLOW(act_on((pack), (with_result), out));                                                \
    } while (0)
#define TRUTH(value) ((value).type == TYPE_INT ? (value).v.num != 0 : is_true(value))
#define BINARY_OPERANDS() (y = *--sp, x = *--sp)
    // INT is tag 0, so one test finds two INT operands on top of the stack.
    static_assert(TYPE_INT == 0);
#define BOTH_INTS() __builtin_expect((sp[-2].type | sp[-1].type) == TYPE_INT, 1)
#define INT_RESULT(n)                                                                              \
    do {                                                                                           \
        sp[-2].v.num = (n);                                                                        \
        sp--;                                                                                      \
        NEXT();                                                                                    \
    } while (0)
#define INT_COMPARISON(relation, opcode)                                                           \
    TICK();                                                                                        \
    if (BOTH_INTS()) INT_RESULT(sp[-2].v.num relation sp[-1].v.num);                               \
    BINARY_OPERANDS();                                                                             \
    ACT(vm_compare(opcode, x, y), true);
    // An operation of the number runtime, reported through its vm_ form on an error.
#define NUMBER_OPERATION(operation, reported)                                                      \
    BINARY_OPERANDS();                                                                             \
    {                                                                                              \
        Var r = operation(x, y);                                                                   \
        if (r.type != TYPE_ERR) {                                                                  \
            *sp++ = r;                                                                             \
            NEXT();                                                                                \
        }                                                                                          \
    }                                                                                              \
    ACT(reported(x, y), true);

dispatch:
    start = ip;
    op = *ip++;
    goto *handlers.at[op];
unknown_opcode:
    panic_vesk("Unknown opcode!");

op_branch: // IF, WHILE, ELSEIF, IF_EXPR
    TICK();
    label = R.label(ip);
    x = *--sp;
    if (x.type == TYPE_INT) {
        if (x.v.num == 0) ip = code + label;
        NEXT();
    }
    if (!is_true(x)) ip = code + label;
    free_var(x);
    NEXT();

op_for_range:
    TICK();
    slot = R.var(ip);
    label = R.label(ip);
    if (BOTH_INTS()) {
        Var &from = sp[-2], &to = sp[-1];
        if (from.v.num > to.v.num) {
            sp -= 2;
            ip = code + label;
            NEXT();
        }
        free_var(env[slot]);
        move_var(&env[slot], &from);
        // At the largest INT the bound moves down instead, so that the next pass ends the loop.
        if (from.v.num == INT64_MAX) to.v.num--;
        else from.v.num++;
        NEXT();
    }
    {
        package refusal;
        Var from;
        switch (next_object(sp, &from, &refusal)) {
        case Step::BODY:
            assign(env, slot, from);
            NEXT();
        case Step::DONE:
            sp -= 2;
            ip = code + label;
            NEXT();
        case Step::REFUSED:
            break;
        }
        free_var(*--sp);
        free_var(*--sp);
        ip = code + label;
        ACT(refusal, false);
    }

op_call_func:
    TICK();
    slot = *ip++; // the built-in's number
    x = *--sp;
    if (x.type != TYPE_LIST) {
        free_var(x);
        ACT(make_error_pack(E_TYPE), true);
    }
    STORE();
    {
        package p = call_bi_func(slot, x, 1, a->progr, nullptr);
        ticks = ticks_remaining;
        if (p.kind == package::PACK_VALUE) {
            *sp++ = p.u.ret;
            NEXT();
        }
        FOLLOW(act_on_call(p, slot, out));
    }

op_call_verb:
    TICK();
    {
        Var args = *--sp, name = *--sp, obj = *--sp;
        STORE();
        // A valid object's verb, the usual call, is pushed from here; any other is left to
        // call_verb_instruction.
        db_verb_handle h;
        db_verb_call_info verb;
        if (obj.type == TYPE_OBJ && name.type == TYPE_STR && args.type == TYPE_LIST &&
            db_find_object_verb_for_call(obj.v.obj, name.v.str, &h, &verb)) {
            error e = E_VERBNF;
            if (h) e = push_found_verb(verb, obj.v.obj, name.v.str, obj, args, true, true);
            // The frame holds the name; obj holds nothing. Above the bottom a frame runs its
            // program's main vector.
            if (e == E_NONE)
                TAKE_UP(&verb.program->main_vector, &verb.program->main_vector == &vector);
            FOLLOW(call_refused(e, obj, name, args, out));
        }
        FOLLOW(call_verb_instruction(obj, name, args, out));
    }

op_singleton:
    TICK();
    sp[-1] = singleton_list(sp[-1]);
    NEXT();

op_check_splice:
    TICK();
    if (sp[-1].type == TYPE_LIST) NEXT();
    x = *--sp;
    free_var(x);
    ACT(type_mismatch(x.type, {TYPE_LIST}), true);

op_multiply:
    TICK();
    if (BOTH_INTS()) INT_RESULT(wrapping(Wrap::MULTIPLY, sp[-2].v.num, sp[-1].v.num));
    NUMBER_OPERATION(do_multiply, vm_multiply)
op_divide:
    TICK();
    NUMBER_OPERATION(do_divide, vm_divide)
op_modulus:
    TICK();
    // The common positive divisor; do_modulus has the rest.
    if (BOTH_INTS() && sp[-1].v.num > 0) {
        Num r = sp[-2].v.num % sp[-1].v.num;
        INT_RESULT(r < 0 ? r + sp[-1].v.num : r);
    }
    NUMBER_OPERATION(do_modulus, vm_modulus)

op_add:
    TICK();
    if (BOTH_INTS()) INT_RESULT(wrapping(Wrap::ADD, sp[-2].v.num, sp[-1].v.num));
    BINARY_OPERANDS();
    ACT(vm_add(x, y), true);

op_subtract:
    TICK();
    if (BOTH_INTS()) INT_RESULT(wrapping(Wrap::SUBTRACT, sp[-2].v.num, sp[-1].v.num));
    BINARY_OPERANDS();
    ACT(vm_subtract(x, y), true);

op_eq:
op_ne:
    TICK();
    BINARY_OPERANDS();
    {
        bool equal = x.type == TYPE_INT && y.type == TYPE_INT ? x.v.num == y.v.num
                                                              : equality(x, y, 0) != 0;
        free_var(x);
        free_var(y);
        *sp++ = int_var(equal == (op == OP_EQ));
    }
    NEXT();

op_lt:
    INT_COMPARISON(<, OP_LT)
op_le:
    INT_COMPARISON(<=, OP_LE)
op_gt:
    INT_COMPARISON(>, OP_GT)
op_ge:
    INT_COMPARISON(>=, OP_GE)

op_in:
    TICK();
    BINARY_OPERANDS();
    ACT(vm_in(x, y), true);

op_and:
op_or:
    TICK();
    label = R.label(ip);
    if (TRUTH(sp[-1]) == (op == OP_OR)) {
        ip = code + label; // the value stays as the expression's
        NEXT();
    }
    free_var(*--sp);
    NEXT();

op_negate:
    TICK();
    x = *--sp;
    if (x.type == TYPE_INT) {
        *sp++ = int_var(wrapping(Wrap::SUBTRACT, 0, x.v.num));
        NEXT();
    }
    ACT(vm_negate(x), true);

op_not:
    TICK();
    x = sp[-1];
    sp[-1] = int_var(!TRUTH(x));
    free_var(x);
    NEXT();

op_put_short:
    TICK();
    slot = op - OP_PUT_SHORT;
    goto put;
op_put:
    TICK();
    slot = R.var(ip);
put:
    free_var(env[slot]); // the value on the stack holds its own reference
    // A POP right after moves the value into the variable instead of copying and releasing.
    if (*ip == OP_POP) {
        move_var(&env[slot], --sp);
        ip++;
    } else {
        copy_var(&env[slot], &sp[-1]);
    }
    NEXT();

op_push_short:
    slot = op - OP_PUSH_SHORT;
    goto push;
op_push:
    slot = R.var(ip);
push:
    if (__builtin_expect(env[slot].type == TYPE_NONE, 0))
        ACT(variable_not_found(a->prog, slot), true);
    copy_var(sp++, &env[slot]);
    NEXT();

op_push_clear: // the variable's last read moves its value
    slot = op - OP_PUSH_CLEAR_SHORT;
    if (__builtin_expect(env[slot].type == TYPE_NONE, 0))
        ACT(variable_not_found(a->prog, slot), true);
    move_var(sp++, &env[slot]);
    env[slot] = none;
    NEXT();

op_push_literal:
    copy_var(sp++, &literals[R.literal(ip)]);
    NEXT();

op_empty_list:
    *sp++ = new_list(0);
    NEXT();

op_add_tail:
    BINARY_OPERANDS();
    {
        package p = vm_list_add_tail(x, y);
        if (p.kind == package::PACK_VALUE) {
            *sp++ = p.u.ret;
            NEXT();
        }
        ACT(p, true);
    }

op_append:
    BINARY_OPERANDS();
    ACT(vm_list_append(x, y), true);

op_put_temp:
    free_var(a->temp);
    a->temp = var_ref(sp[-1]);
    NEXT();

op_push_temp:
    *sp++ = a->temp;
    a->temp = none;
    NEXT();

op_jump:
    ip = code + R.label(ip);
    NEXT();

op_return:
    x = *--sp;
    goto leave;
op_return_zero:
    x = zero;
leave:
    // A plain verb's frame with nothing left on its stack returns straight to its caller,
    // which keeps only the ticks and the empty stack of it; anything else unwinds, running
    // finally bodies and re-entering built-ins.
    if (sp == a->base_rt_stack && a != activ_stack && !a->bi_func_pc) {
        a->top_rt_stack = sp;
        ticks_remaining = ticks;
        activation *calling = a - 1;
        const Bytecodes *next = &running_vector(top_activ_stack - 1);
        bool same_vector = next == &vector; // asked while this frame still holds its program
        free_activation(a, false);
        top_activ_stack--;
        *calling->top_rt_stack++ = x;
        TAKE_UP(next, same_vector);
    }
    STORE();
    if (unwind_stack(FINALLY_RETURN, x, out)) return true;
    TAKE_UP_TOP_FRAME();

op_pop:
    free_var(*--sp);
    NEXT();

op_extended:
    switch (*ip++) {
        EXTENDED_HANDLERS(DISPATCH_TO)
    default:
        panic_vesk("Unknown extended opcode!");
    }

op_map_create:
    *sp++ = new_map();
    NEXT();

op_map_insert: // the key was pushed after the value
    {
        Var key = *--sp, value = *--sp, map = *--sp;
        ACT(vm_map_insert(map, key, value), true);
    }

op_num:
    *sp++ = int_var(static_cast<Num>(op) - OP_NUM_ZERO);
    NEXT();

ext_push_label:
    *sp++ = int_var(R.label(ip));
    NEXT();

ext_while_id:
    TICK();
    slot = R.var(ip);
    label = R.label(ip);
    x = *--sp;
    assign(env, slot, x); // the loop's name holds the condition's value
    if (!TRUTH(x)) ip = code + label;
    NEXT();

ext_exit_id:
    TICK();
    R.var(ip); // the loop's name
    goto exit_operands;
ext_exit:
    TICK();
exit_operands:
    slot = R.stack(ip);
    label = R.label(ip);
    STORE();
    exit_to(slot, label); // in this frame, at the target or a finally body on the way
    FOLLOW(Flow::GO_ON);

ext_scatter:
    TICK();
    {
        Var list = sp[-1];
        if (!scatter_each(R, code, ip, list, env)) {
            package refusal;
            scattered s = scatter(R, code, ip, list, env, &refusal);
            ip = s.next;
            if (!s.fits) {
                free_var(*--sp);
                ACT(refusal, true);
            }
        }
        // A scattering statement drops its value next: that POP, which is free and cannot
        // fail, is done here as its own dispatch would do it.
        if (*ip == OP_POP) {
            ip++;
            release_list(*--sp);
        }
        NEXT();
    }

ext_exponent:
    TICK();
    NUMBER_OPERATION(do_power, vm_power)

ext_for_list:
    TICK();
    {
        bool two = start[1] == EOP_FOR_LIST_2;
        slot = R.var(ip);
        unsigned key_slot = two ? R.var(ip) : 0;
        label = R.label(ip);
        Var element, key;
        switch (next_element(sp, &element, &key, two)) {
        case Step::BODY:
            assign(env, slot, element);
            if (two) assign(env, key_slot, key);
            NEXT();
        case Step::DONE:
            free_var(*--sp);
            free_var(*--sp);
            ip = code + label;
            NEXT();
        case Step::REFUSED:
            break;
        }
        free_var(*--sp);
        x = *--sp;
        free_var(x);
        ip = code + label;
        ACT(type_mismatch(x.type, {TYPE_STR, TYPE_LIST, TYPE_MAP}), false);
    }

ext_bitwise:
    TICK();
    BINARY_OPERANDS();
    ACT(vm_bitwise(static_cast<extended_opcode>(start[1]), x, y), true);

ext_complement:
    TICK();
    x = *--sp;
    ACT(vm_complement(x), true);

    // The markers of try statements and catch expressions tick with the same checks as every
    // other ticking opcode, so that the budget never goes below zero.
ext_try_except:
    TICK();
    *sp++ = marker(TYPE_CATCH, *ip++);
    NEXT();

ext_catch:
    TICK();
    *sp++ = marker(TYPE_CATCH, 1);
    NEXT();

ext_try_finally:
    TICK();
    *sp++ = marker(TYPE_FINALLY, R.label(ip));
    NEXT();

ext_end_catch: // and END_EXCEPT, which has no value above the marker
    label = R.label(ip);
    {
        bool with_value = start[1] == EOP_END_CATCH;
        if (with_value) x = *--sp;
        sp = close_catch(sp);
        if (with_value) *sp++ = x;
    }
    ip = code + label;
    NEXT();

ext_end_finally: // the finally body follows, run with nothing pending
    if (sp[-1].type != TYPE_FINALLY) panic_vesk("Stack marker is not TYPE_FINALLY!");
    sp[-1] = int_var(FINALLY_FALL_THROUGH);
    *sp++ = zero;
    NEXT();

ext_continue: // the end of a finally body: the pending reason goes on
    y = *--sp;
    x = *--sp;
    if (x.type != TYPE_INT) panic_vesk("Unknown FINALLY reason!");
    switch (x.v.num) {
    case FINALLY_FALL_THROUGH:
        NEXT();
    case FINALLY_RAISE:
    case FINALLY_UNCAUGHT:
    case FINALLY_RETURN:
    case FINALLY_EXIT:
        STORE();
        if (unwind_stack(static_cast<Finally_Reason>(x.v.num), y, out)) return true;
        TAKE_UP_TOP_FRAME();
    default:
        panic_vesk("Unknown FINALLY reason!");
    }

// Indexing and ranges: a value goes straight onto the stack, anything else is reported. After
// PUSH_INDEX the base and index stay below its result; in a frame without the debug flag an
// error takes the result's place, so the stores that follow find the layout they expect.
#define INDEXING_RESULT(pack)                                                                      \
    do {                                                                                           \
        package p = (pack);                                                                        \
        if (p.kind == package::PACK_VALUE) {                                                       \
            *sp++ = p.u.ret;                                                                       \
            NEXT();                                                                                \
        }                                                                                          \
        ACT(p, true);                                                                              \
    } while (0)

op_index:
    TICK();
    BINARY_OPERANDS();
    INDEXING_RESULT(vm_index(x, y));

op_push_index:
    INDEXING_RESULT(vm_push_index(&sp[-2], sp[-1]));

op_index_set:
    TICK();
    {
        Var value = *--sp, index = *--sp, base = *--sp;
        INDEXING_RESULT(vm_index_set(base, index, value));
    }

op_range:
    TICK();
    {
        Var to = *--sp, from = *--sp, base = *--sp;
        INDEXING_RESULT(vm_range(base, from, to));
    }

ext_range_set:
    {
        Var value = *--sp, to = *--sp, from = *--sp, base = *--sp;
        INDEXING_RESULT(vm_range_set(base, from, to, value));
    }

ext_first_last:
    slot = R.stack(ip);
    INDEXING_RESULT(vm_first_last(start[1] == EOP_FIRST, a->base_rt_stack[slot]));

op_get_prop:
    TICK();
    BINARY_OPERANDS();
    {
        package got = vm_get_prop(x, y, a->progr);
        free_var(x);
        free_var(y);
        INDEXING_RESULT(got);
    }

op_push_get_prop: // for an assignment to an element of the property: object and name stay
    TICK();
    INDEXING_RESULT(vm_get_prop(sp[-2], sp[-1], a->progr));

op_put_prop:
    TICK();
    {
        Var value = *--sp, name = *--sp, obj = *--sp;
        STORE(); // a change of a wizard bit logs the traceback of this instruction
        INDEXING_RESULT(vm_put_prop(obj, name, value, a->progr));
    }

#undef INDEXING_RESULT

op_fork:
    TICK();
    {
        uint32_t fork_vector = fetch<0>(ip, vector.fork_width);
        int var_index = op == OP_FORK_NAMED ? static_cast<int>(R.var(ip)) : -1;
        Var delay = *--sp;
        STORE();
        FOLLOW(fork_instruction(delay, fork_vector, var_index, out));
    }

out_of_time:
    if (ticks <= 1) {
        ticks = 0;
        STORE();
        abort_task(ABORT_TICKS);
    } else {
        --ticks;
        STORE();
        abort_task(ABORT_SECONDS);
    }
    *out = OUTCOME_ABORTED;
    return true;

#undef NEXT
#undef STORE
#undef TAKE_UP_TOP_FRAME
#undef TAKE_UP
#undef TICK
#undef FOLLOW
#undef ACT
#undef TRUTH
#undef BINARY_OPERANDS
#undef BOTH_INTS
#undef INT_RESULT
#undef INT_COMPARISON
#undef NUMBER_OPERATION
}

// Runs the top frame through the loop built for its vector's widths: all one byte, two-byte
// labels with the rest one byte, or any.
static bool execute_top_frame(outcome *out) {
    const Bytecodes &v = running_vector(top_activ_stack);
    if (runs_in<1, 1>(v)) return execute<1, 1>(out);
    if (runs_in<2, 1>(v)) return execute<2, 1>(out);
    return execute<0, 0>(out);
}

outcome run(bool raise, error e, Var *result) {
    outcome out = OUTCOME_FINISHED;
    bool ended = false;
    if (raise) {
        Flow f = act_on(make_error_pack(e), true, &out);
        ended = f == Flow::ENDED;
    }
    while (!ended)
        ended = execute_top_frame(&out);
    if (out == OUTCOME_FINISHED) {
        if (result) *result = task_result;
        else free_var(task_result);
        task_result = none;
    }
    return out;
}

// ---- saved task state --------------------------------------------------------------------

vmstruct *new_vm(int task_id, Var local, int count) {
    vmstruct *vm = static_cast<vmstruct *>(mymalloc(sizeof(vmstruct), M_VM));
    vm->task_id = task_id;
    vm->local = local;
    vm->activ_stack = static_cast<activation *>(mymalloc(sizeof(activation) * count, M_VM));
    vm->max_stack_size = static_cast<uint32_t>(count);
    vm->top_activ_stack = 0;
    vm->root_activ_vector = -1;
    vm->aux_id = 0;
    return vm;
}

void free_vm(vmstruct *vm, bool with_frames) {
    free_var(vm->local);
    if (with_frames)
        for (uint32_t i = 0; i <= vm->top_activ_stack; i++)
            free_activation(&vm->activ_stack[i], true);
    myfree(vm->activ_stack, M_VM);
    myfree(vm, M_VM);
}

activation top_activ(const vmstruct *vm) { return vm->activ_stack[vm->top_activ_stack]; }

Objid progr_of_cur_verb(const vmstruct *vm) { return top_activ(vm).progr; }

int suspended_lineno_of_vm(const vmstruct *vm) {
    const activation &a = vm->activ_stack[vm->top_activ_stack];
    int vector = vm->top_activ_stack == 0 ? vm->root_activ_vector : -1;
    return find_line_number(a.prog, vector, a.error_pc);
}

// ---- saved task state: the text in the database file --------------------------------------

namespace {

// The first value of a verb context, which readers skip.
constexpr Num VERB_CONTEXT_PLACEHOLDER = -111;
constexpr const char *VERB_CONTEXT_FILLERS[] = {"No", "More", "Parse", "Infos"};
// The activation stack of a task whose file did not save its size.
constexpr uint32_t UNSAVED_STACK_SIZE = 50;
// No running task gets a deeper activation stack than this: a larger saved size is damage,
// and believing it would make resuming the task allocate without bound.
constexpr Num LARGEST_SAVED_STACK = 1 << 20;
// Fewer bytes than any frame's text takes, so that the rest of the file bounds a frame count.
constexpr Num FEWEST_FRAME_BYTES = 64;
// A variable's text is at least its name's line and a value's type line.
constexpr Num FEWEST_VARIABLE_BYTES = 3;
constexpr int TEXT_LINE_SIZE = 256;

// The values of saved variables, kept alive while the database loads (see reorder_rt_env).
std::vector<Var> temp_vars;

// A failure that leaves the text read through the end of the frame (a program that does not
// compile, a pc that is not a resumption point) is a damaged task; any other loses the input.
bool frame_in_step = true;

// The numbers at the start of line, separated by single blanks, into out (at most max): how
// many, with *rest where the text after them starts.
int leading_numbers(const char *line, Num *out, int max, const char **rest) {
    const char *p = line, *end = line + strlen(line);
    int n = 0;
    while (n < max) {
        const char *at = n == 0 ? p : p + 1;
        if (n > 0 && *p != ' ') break;
        auto [next, ec] = std::from_chars(at, end, out[n]);
        if (ec != std::errc()) break;
        p = next;
        n++;
    }
    *rest = p;
    return n;
}

// Reads a line of min to max numbers followed by exactly tail; the count, or 0.
int numbers_line(Num *out, int min, int max, const char *tail = "\n") {
    char line[TEXT_LINE_SIZE];
    if (!dbio_read_line(line, sizeof line)) return 0;
    const char *rest;
    int n = leading_numbers(line, out, max, &rest);
    return n >= min && strcmp(rest, tail) == 0 ? n : 0;
}

bool fits_u32(Num n) {
    return n >= 0 && n <= UINT32_MAX;
}
bool fits_i32(Num n) {
    return n >= INT32_MIN && n <= INT32_MAX;
}

// A count line "<n><tail>" whose n elements, each at least per bytes, the rest of the input
// can hold.
bool count_line(const char *tail, Num per, Num *n) {
    return numbers_line(n, 1, 1, tail) && *n >= 0 && *n <= dbio_input_remaining() / per;
}

const char *suspended_task_context(void *) {
    return "suspended task";
}

// The instructions after which a frame can wait for another: a verb call, a built-in call,
// and indexing or index assignment on a waif, whose class's verb runs.
bool waits_after(const instruction &ins) {
    if (ins.extended >= 0) return false;
    return ins.opcode == OP_CALL_VERB || ins.opcode == OP_CALL_FUNC || ins.opcode == OP_INDEX ||
           ins.opcode == OP_INDEXSET;
}

// True when pc starts an instruction of bc right after one the frame can wait at.
bool resumption_point(const Bytecodes &bc, uint32_t pc) {
    instruction ins, next;
    for (unsigned at = 0; at < pc; at += ins.size) {
        if (!decode_instruction(bc, at, &ins) || ins.size == 0) return false;
        if (at + ins.size == pc) return waits_after(ins) && decode_instruction(bc, pc, &next);
    }
    return false;
}

const Bytecodes *vector_of_frame(const Program *prog, int vector) {
    if (vector < 0) return &prog->main_vector;
    if (static_cast<uint32_t>(vector) >= prog->num_fork_vectors) return nullptr;
    return &prog->fork_vectors[vector];
}

// The verb location's object number on the context line; #-1 for one that is not an OBJ.
Objid verb_location_number(Var where) {
    return where.type == TYPE_OBJ ? where.v.obj : NOTHING;
}

bool read_failed() {
    if (dbio_input_failed()) frame_in_step = false;
    return dbio_input_failed();
}

// After a logged fault that loses the input: the frame's reader fails.
int lose_step() {
    frame_in_step = false;
    return 0;
}

// The program at its language version, read through its "." line in every case.
Program *read_frame_program() {
    DB_Version version = dbio_input_version;
    if (dbio_input_version >= DBV_FLOAT) {
        static constexpr char prefix[] = "language version ";
        char line[TEXT_LINE_SIZE];
        const char *rest;
        Num n;
        if (!dbio_read_line(line, sizeof line) || strncmp(line, prefix, sizeof prefix - 1) != 0 ||
            leading_numbers(line + sizeof prefix - 1, &n, 1, &rest) != 1 ||
            strcmp(rest, "\n") != 0) {
            errlog("READ_ACTIV: Malformed language version\n");
            lose_step();
            return nullptr;
        }
        if (n < 0 || n > CURRENT_DB_VERSION) {
            errlog("READ_ACTIV: Unrecognized language version: %" PRId64 "\n", n);
            // The text still compiles far enough to be passed over.
            if (Program *skipped =
                    dbio_read_program(CURRENT_DB_VERSION, suspended_task_context, nullptr))
                free_program(skipped);
            read_failed();
            return nullptr;
        }
        version = static_cast<DB_Version>(n);
    }
    Program *prog = dbio_read_program(version, suspended_task_context, nullptr);
    if (!prog || read_failed()) {
        if (prog) free_program(prog);
        errlog("READ_ACTIV: Malformed program\n");
        read_failed();
        return nullptr;
    }
    return prog;
}

// The value stack's values from the bottom up, into a stack sized for the vector.
// bc null: the frame is read only to be passed over, its stack as large as the values given.
bool read_frame_stack(activation *a, const Bytecodes *bc) {
    Num in_use;
    Num room = bc ? bc->max_stack : std::min<Num>(dbio_input_remaining() / 2, INT32_MAX);
    if (!numbers_line(&in_use, 1, 1, " rt_stack slots in use\n") || in_use < 0 || in_use > room) {
        errlog("READ_ACTIV: Bad stack_in_use number\n");
        return lose_step();
    }
    if (bc) {
        give_stack(a, *bc);
    } else {
        a->rt_stack_size = static_cast<int32_t>(in_use);
        a->base_rt_stack = a->top_rt_stack = alloc_rt_stack(a->rt_stack_size);
    }
    for (Num i = 0; i < in_use; i++)
        *a->top_rt_stack++ = dbio_read_stack_var();
    return !read_failed();
}

int stack_in_use(const activation &a) {
    return static_cast<int>(a.top_rt_stack - a.base_rt_stack);
}

// The pc line: pc, bi_func_pc and, in files that have it, error_pc.
bool read_frame_pcs(activation *a) {
    Num pcs[3];
    int n = numbers_line(pcs, 2, 3);
    if (n == 2) pcs[2] = pcs[0]; // a file without error pcs
    if (n == 0 || !fits_u32(pcs[0]) || pcs[1] < 0 || pcs[1] > UINT8_MAX || !fits_u32(pcs[2])) {
        errlog("READ_ACTIV: bad pc, next. stack_in_use = %d\n", stack_in_use(*a));
        return lose_step();
    }
    a->pc = static_cast<uint32_t>(pcs[0]);
    a->bi_func_pc = static_cast<uint8_t>(pcs[1]);
    a->error_pc = static_cast<uint32_t>(pcs[2]);
    return true;
}

// The name and saved state of the built-in that called the frame.
bool read_frame_builtin(activation *a) {
    unsigned char pc = a->bi_func_pc;
    a->bi_func_pc = 0; // until its state is there
    std::string name = dbio_read_string();
    if (read_failed()) return false;
    unsigned n = number_func_by_name(name.c_str());
    if (n >= MAX_BI_FUNCTIONS) {
        errlog("READ_ACTIV: Unknown built-in function `%s'\n", name.c_str());
        frame_in_step = false; // its state, which follows, cannot be passed over
        return false;
    }
    a->bi_func_id = static_cast<uint8_t>(n);
    if (!read_bi_func_data(n, &a->bi_func_data, &pc) || read_failed()) {
        errlog("READ_ACTIV: Bad saved state for built-in function `%s'\n", name.c_str());
        if (a->bi_func_data) myfree(a->bi_func_data, M_BI_FUNC_DATA);
        a->bi_func_data = nullptr;
        return lose_step();
    }
    a->bi_func_pc = pc;
    return true;
}

// A frame of prog with its variables and nothing else yet, which free_activation releases.
activation bare_frame(Program *prog, Var *rt_env) {
    activation a{};
    a.prog = prog;
    a.rt_env = rt_env;
    a.temp = a.this_value = a.verb_location = none;
    a.verb = str_dup("");
    a.fullverb = str_dup("");
    return a;
}

// Reads the frame after its variables; false leaves in *a what free_activation releases. Without
// the vector (bc null) the frame is read through its end only to be passed over.
bool read_frame_rest(activation *a, const Bytecodes *bc) {
    if (!read_frame_stack(a, bc)) return false;
    const char *bare_verb = a->verb, *bare_fullverb = a->fullverb;
    if (!read_activ_as_pi(a)) {
        errlog("READ_ACTIV: Bad activ. stack_in_use = %d\n", stack_in_use(*a));
        return lose_step();
    }
    release_string(bare_verb);
    release_string(bare_fullverb);
    a->temp = dbio_read_var();
    if (read_failed() || !read_frame_pcs(a)) return false;
    if (a->bi_func_pc && !read_frame_builtin(a)) return false;
    if (!bc) return false;
    bool waits = resumption_point(*bc, a->pc) &&
                 (a->error_pc == a->pc || is_instruction_start(*bc, a->error_pc));
    if (!waits) {
        errlog("READ_ACTIV: Bad PC for suspended task.\n");
        return false;
    }
    return true;
}

} // namespace

void write_rt_env(const char *const *names, const Var *values, unsigned count) {
    dbio_printf("%u variables\n", count);
    for (unsigned i = 0; i < count; i++) {
        dbio_write_string(names[i]);
        dbio_write_var(values[i]);
    }
}

int read_rt_env(const char ***names, Var **values, unsigned *count) {
    Num n;
    if (!count_line(" variables\n", FEWEST_VARIABLE_BYTES, &n)) {
        errlog("READ_RT_ENV: Bad count.\n");
        return 0;
    }
    unsigned c = static_cast<unsigned>(n);
    const char **read_names =
        static_cast<const char **>(mymalloc(sizeof(char *) * std::max(c, 1u), M_NAMES));
    Var *read_values = new_rt_env(c);
    for (unsigned i = 0; i < c; i++) {
        read_names[i] = dbio_read_string_intern();
        read_values[i] = dbio_read_var();
    }
    if (dbio_input_failed()) {
        for (unsigned i = 0; i < c; i++)
            free_str(read_names[i]);
        myfree(read_names, M_NAMES);
        free_rt_env(read_values, c);
        return 0;
    }
    *names = read_names;
    *values = read_values;
    *count = c;
    return 1;
}

// The saved values go to temp_vars; the names and the arrays are released.
static void set_aside(Var *values, const char **names, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        temp_vars.push_back(values[i]);
        values[i] = none;
        free_str(names[i]);
    }
    free_rt_env(values, count);
    myfree(names, M_NAMES);
}

Var *reorder_rt_env(Var *values, const char **names, unsigned count, const Program *prog) {
    std::unordered_map<std::string, unsigned> first_of;
    for (unsigned i = 0; i < count; i++) {
        std::string key = names[i];
        for (char &c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        first_of.emplace(std::move(key), i);
    }
    Var *env = new_call_env(prog, false); // a read frame's values take the slots
    for (unsigned i = SLOT_PLAYER; i <= SLOT_IOBJSTR && i < prog->num_var_names; i++)
        env[i] = none; // a call fills these; here only a saved value does
    for (unsigned i = 0; i < prog->num_var_names; i++) {
        std::string key = prog->var_names[i];
        for (char &c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto found = first_of.find(key);
        if (found == first_of.end()) continue;
        free_var(env[i]);
        env[i] = var_ref(values[found->second]);
    }
    set_aside(values, names, count);
    return env;
}

void free_reordered_rt_env_values() {
    std::vector<Var> values;
    values.swap(temp_vars);
    for (Var v : values)
        free_var(v);
}

void write_activ_as_pi(const activation &a) {
    dbio_write_var(int_var(VERB_CONTEXT_PLACEHOLDER));
    dbio_write_var(a.this_value);
    dbio_write_var(a.verb_location);
    dbio_write_num(a.threaded);
    dbio_printf("%" PRId64 " -7 -8 %" PRId64 " -9 %" PRId64 " %" PRId64 " -10 %d\n", a.receiver,
                a.player, a.progr, verb_location_number(a.verb_location), a.debug);
    for (const char *filler : VERB_CONTEXT_FILLERS)
        dbio_write_string(filler);
    dbio_write_string(a.verb);
    dbio_write_string(a.fullverb);
}

int read_activ_as_pi(activation *a) {
    free_var(dbio_read_var());
    uint32_t v = dbio_input_version;
    Var this_value = v >= DBV_FRAME_THIS ? dbio_read_var() : none;
    Var verb_location = v >= DBV_ANON ? dbio_read_var() : none;
    bool threaded = v >= DBV_THREAD_FLAG ? dbio_read_num() != 0 : true;
    Num n[9];
    if (dbio_input_failed() || !numbers_line(n, 9, 9) || !fits_i32(n[8])) {
        free_var(this_value);
        free_var(verb_location);
        errlog("READ_A: Bad numbers.\n");
        return 0;
    }
    if (v < DBV_FRAME_THIS) this_value = obj_var(n[0]);
    if (v < DBV_ANON) verb_location = obj_var(n[6]);
    for (size_t i = 0; i < std::size(VERB_CONTEXT_FILLERS); i++)
        dbio_read_string();
    const char *verb = dbio_read_string_intern();
    const char *fullverb = dbio_read_string_intern();
    if (dbio_input_failed()) {
        for (Var v : {this_value, verb_location})
            free_var(v);
        for (const char *s : {verb, fullverb})
            free_str(s);
        return 0;
    }
    a->this_value = this_value;
    a->verb_location = verb_location;
    a->threaded = threaded;
    a->receiver = n[0];
    a->player = n[3];
    a->progr = n[5];
    a->debug = static_cast<int32_t>(n[8]);
    a->verb = verb;
    a->fullverb = fullverb;
    return 1;
}

void write_activ(const activation &a) {
    dbio_printf("language version %u\n", a.prog->version);
    dbio_write_program(a.prog);
    write_rt_env(a.prog->var_names, a.rt_env, a.prog->num_var_names);
    dbio_printf("%d rt_stack slots in use\n", static_cast<int>(a.top_rt_stack - a.base_rt_stack));
    for (const Var *v = a.base_rt_stack; v < a.top_rt_stack; v++)
        dbio_write_var(*v);
    write_activ_as_pi(a);
    dbio_write_var(a.temp);
    dbio_printf("%u %u %u\n", a.pc, static_cast<unsigned>(a.bi_func_pc), a.error_pc);
    if (a.bi_func_pc) {
        dbio_write_string(name_func_by_num(a.bi_func_id));
        write_bi_func_data(a.bi_func_data, a.bi_func_id);
    }
}

int read_activ(activation *a, int vector) {
    // A frame without a program it can run is still read through its end, to be dropped.
    Program *prog = read_frame_program();
    if (!prog && !frame_in_step) return 0;
    const char **names;
    Var *values;
    unsigned count;
    if (!read_rt_env(&names, &values, &count)) {
        if (prog) free_program(prog);
        errlog("READ_ACTIV: Malformed runtime environment\n");
        return lose_step();
    }
    Var *env = nullptr;
    if (prog)
        env = reorder_rt_env(values, names, count, prog);
    else
        set_aside(values, names, count);
    *a = bare_frame(prog, env);
    const Bytecodes *bc = prog ? vector_of_frame(prog, vector) : nullptr;
    if (prog && !bc) errlog("READ_ACTIV: Malformed program\n"); // no such fork vector
    int read = read_frame_rest(a, bc);
    if (!read) free_activation(a, true);
    return read;
}

void write_vm(const vmstruct *vm) {
    dbio_write_var(vm->local);
    dbio_printf("%u %d %u %u\n", vm->top_activ_stack, vm->root_activ_vector, vm->aux_id,
                vm->max_stack_size);
    for (uint32_t i = 0; i <= vm->top_activ_stack; i++)
        write_activ(vm->activ_stack[i]);
}

namespace {

struct vm_header {
    uint32_t top;
    int32_t root_vector;
    uint32_t aux_id;
    uint32_t stack_size;
};

// The header line; false for one that is malformed or that no written task could have.
bool read_vm_header(vm_header *h) {
    Num n[4];
    int count = numbers_line(n, 3, 4);
    if (count == 0 || !fits_u32(n[0]) || !fits_i32(n[1]) || n[1] < -1 || !fits_u32(n[2]))
        return false;
    Num size = count == 4 ? n[3] : UNSAVED_STACK_SIZE;
    Num frames = n[0] + 1;
    if (size < frames || size > LARGEST_SAVED_STACK ||
        frames > dbio_input_remaining() / FEWEST_FRAME_BYTES)
        return false;
    *h = {static_cast<uint32_t>(n[0]), static_cast<int32_t>(n[1]), static_cast<uint32_t>(n[2]),
          static_cast<uint32_t>(size)};
    return true;
}

} // namespace

vmstruct *read_vm(int task_id, bool *in_step) {
    if (in_step) *in_step = false;
    Var local = dbio_input_version >= DBV_TASK_LOCAL ? dbio_read_var() : new_map();
    vm_header h;
    if (dbio_input_failed() || !read_vm_header(&h)) {
        free_var(local);
        if (!dbio_input_failed()) errlog("READ_VM: Bad vm header\n");
        return nullptr;
    }
    vmstruct *vm = new_vm(task_id, local, static_cast<int>(h.top) + 1);
    vm->max_stack_size = h.stack_size;
    vm->root_activ_vector = h.root_vector;
    vm->aux_id = h.aux_id;
    frame_in_step = true;
    int failed_at = -1;
    for (uint32_t i = 0; i <= h.top && frame_in_step; i++) {
        activation a;
        if (read_activ(&a, i == 0 ? h.root_vector : -1)) {
            if (failed_at < 0)
                vm->activ_stack[i] = a;
            else
                free_activation(&a, true);
            continue;
        }
        errlog("READ_VM: Bad activ number %d\n", static_cast<int>(i));
        if (failed_at < 0) failed_at = static_cast<int>(i);
    }
    if (failed_at < 0) {
        vm->top_activ_stack = h.top;
        return vm;
    }
    // A damaged task: what was kept goes, and the text after it is read when still in step.
    for (int i = 0; i < failed_at; i++)
        free_activation(&vm->activ_stack[i], true);
    vm->top_activ_stack = 0;
    free_vm(vm, false);
    if (in_step) *in_step = frame_in_step && !dbio_input_failed();
    return nullptr;
}

// ---- the running task's limits and measures ----------------------------------------------

namespace {

constexpr int FEWEST_TICKS = 100;
constexpr int FEWEST_SECONDS = 1;
constexpr double DEFAULT_LAG_THRESHOLD = 5.0;
constexpr double LOWEST_LAG_THRESHOLD = 0.1; // below it lag is not reported
constexpr int DEFAULT_FINISHED_TASKS_LIMIT = 15;

struct budget_options {
    const char *ticks, *seconds;
    int default_ticks, default_seconds;
};
constexpr budget_options background_budget{"bg_ticks", "bg_seconds", 30000, 3};
constexpr budget_options foreground_budget{"fg_ticks", "fg_seconds", 60000, 5};

struct budget {
    int ticks;
    int seconds;
};

budget budget_of(bool foreground) {
    const budget_options &o = foreground ? foreground_budget : background_budget;
    return {std::max(server_int_option(o.ticks, o.default_ticks), FEWEST_TICKS),
            std::max(server_int_option(o.seconds, o.default_seconds), FEWEST_SECONDS)};
}

double lag_threshold() {
    return server_float_option("task_lag_threshold", DEFAULT_LAG_THRESHOLD);
}

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// What the run in progress needs after its frames are gone: when it began, and the stack list
// for the lag hook, taken at a suspension (NONE until then; the frames of a task that finished
// or was aborted are gone before the lag is known, and their list stays empty).
struct run_state {
    double started;
    Var lag_stack;
};
run_state current_run{0, none};

} // namespace

void task_timeout(timer_id, void *) { task_timed_out = 1; }

// The stack list that the lag hook gets: the live frames without the top one.
static Var lag_stack_list() {
    return make_stack_list(activ_stack, 0, top_activ_stack, false, root_activ_vector, true,
                           server_flag_option("INCLUDE_RT_VARS", 0),
                           activ_stack[top_activ_stack].progr);
}

error suspend_task(package p) {
    int count = top_activ_stack + 1;
    vmstruct *vm = new_vm(current_task_id, var_ref(current_local), count);
    vm->max_stack_size = static_cast<uint32_t>(max_stack_size);
    vm->top_activ_stack = static_cast<uint32_t>(top_activ_stack);
    vm->root_activ_vector = root_activ_vector;
    memcpy(vm->activ_stack, activ_stack, sizeof(activation) * count);
    double threshold = lag_threshold();
    bool may_lag = threshold >= LOWEST_LAG_THRESHOLD &&
                   wall_seconds() - current_run.started >= threshold;
    Var lag_stack = may_lag ? lag_stack_list() : none;
    error e = p.u.susp.proc(vm, p.u.susp.data);
    if (e != E_NONE) {
        free_vm(vm, false); // the frames are still the live ones
        free_var(lag_stack);
        return e;
    }
    top_activ_stack = -1;
    free_var(current_run.lag_stack);
    current_run.lag_stack = lag_stack;
    return E_NONE;
}

// ---- finished-task records ---------------------------------------------------------------

namespace {

enum record_key { K_THIS, K_PLAYER, K_PROGRAMMER, K_RECEIVER, K_OBJECT, K_VERB, K_FULLVERB,
                  K_FOREGROUND, K_SUSPENDED, K_TIME, RECORD_KEYS };

// The keys, made once and shared by every record.
Var key(record_key k) {
    static const Var keys[RECORD_KEYS] = {
        str_dup_var("this"),     str_dup_var("player"),     str_dup_var("programmer"),
        str_dup_var("receiver"), str_dup_var("object"),     str_dup_var("verb"),
        str_dup_var("fullverb"), str_dup_var("foreground"), str_dup_var("suspended"),
        str_dup_var("time")};
    return var_ref(keys[k]);
}

Var finished_tasks = none; // LIST once a task has run

Var name_or_na(const char *name) { return str_dup_var(name && *name ? name : "n/a"); }

} // namespace

// The start of the run's record, from the frame on top as it begins.
static Var start_record(bool foreground) {
    const activation &a = activ_stack[top_activ_stack];
    Var r = new_map();
    r = mapinsert(r, key(K_THIS), var_ref(a.this_value));
    r = mapinsert(r, key(K_PLAYER), obj_var(a.player));
    r = mapinsert(r, key(K_PROGRAMMER), obj_var(a.progr));
    r = mapinsert(r, key(K_RECEIVER), obj_var(a.receiver));
    r = mapinsert(r, key(K_OBJECT), var_ref(a.verb_location));
    r = mapinsert(r, key(K_VERB), name_or_na(a.verb));
    r = mapinsert(r, key(K_FULLVERB), name_or_na(a.fullverb));
    return mapinsert(r, key(K_FOREGROUND), int_var(foreground));
}

// Completes the record (consumed) and appends it; the oldest go while the list is longer than
// finished_tasks_limit, but the newest always stays.
static void keep_record(Var record, bool suspended, double seconds) {
    record = mapinsert(record, key(K_SUSPENDED), int_var(suspended));
    record = mapinsert(record, key(K_TIME), float_var(seconds));
    if (finished_tasks.type != TYPE_LIST) finished_tasks = new_list(0);
    finished_tasks = listappend(finished_tasks, record);
    int limit = std::max(server_int_option("finished_tasks_limit", DEFAULT_FINISHED_TASKS_LIMIT), 1);
    int length = list_length(finished_tasks);
    if (length > limit) finished_tasks = sublist(finished_tasks, length - limit + 1, length);
}

Var finished_tasks_list() {
    return finished_tasks.type == TYPE_LIST ? var_ref(finished_tasks) : new_list(0);
}

// ---- running a task ----------------------------------------------------------------------

// True while a hook runs: its own runs start no hook, so a lag hook that lags itself cannot
// nest without end.
static bool running_hook = false;

// Runs #0's callable verb name, if any, as a server task for player with args (consumed),
// under the foreground limits and without hooks of its own. True when it ran and finished with
// a true value or suspended.
static bool run_hook(const char *name, Var args, Objid player) {
    db_verb_handle h = db_find_callable_verb(obj_var(SYSTEM_OBJECT), name);
    if (!h) {
        free_var(args);
        return false;
    }
    Var result = none;
    bool outer = running_hook;
    running_hook = true;
    outcome out = do_server_verb_task(obj_var(SYSTEM_OBJECT), name, args, h, player, "", &result,
                                      false);
    running_hook = outer;
    bool handled = out == OUTCOME_SUSPENDED || (out == OUTCOME_FINISHED && is_true(result));
    free_var(result);
    return handled;
}

// An aborted task's hook, or failing that its traceback (the last of args, borrowed) told to
// player line by line.
static void report_ended_task(const char *hook, Var args, Objid player, bool do_db_tracebacks) {
    if (do_db_tracebacks && run_hook(hook, var_ref(args), player)) return;
    Var lines = args.v.list[list_length(args)];
    for (int i = 1; i <= list_length(lines); i++)
        notify(player, lines.v.list[i].v.str);
}

outcome run_interpreter(bool raise, error e, Var *result, bool foreground, bool do_db_tracebacks) {
    budget b = budget_of(foreground);
    task_alarm_id = set_virtual_timer(static_cast<unsigned>(b.seconds), task_timeout, nullptr);
    task_timed_out = 0;
    // The previous run's hook arguments stay until here, where its caller has read them.
    set_handler(nullptr, zero);
    ticks_remaining = b.ticks;
    Var record = start_record(foreground);
    // Read now: the frames are gone when it is needed.
    Objid player = activ_stack[0].player;
    free_var(current_run.lag_stack);
    current_run = {wall_seconds(), none};

    interpreter_is_running = 1;
    outcome out = run(raise, e, result);
    double lag = wall_seconds() - current_run.started;
    interpreter_is_running = 0;
    if (task_alarm_id != -1) cancel_timer(task_alarm_id);
    task_alarm_id = -1;
    task_timed_out = 0;

    double threshold = lag_threshold();
    bool lagged = threshold >= LOWEST_LAG_THRESHOLD && lag >= threshold;
    if (lagged) errlog("LAG: %f seconds\n", lag);
    keep_record(record, out == OUTCOME_SUSPENDED, lag);
    // What the hooks need, taken before they run: each is a run of its own.
    Var lag_stack = current_run.lag_stack;
    current_run.lag_stack = none;
    const char *hook = out == OUTCOME_ABORTED ? handler_verb_name : nullptr;
    Var hook_args = var_ref(handler_verb_args);

    if (lagged && !running_hook) {
        Var stack = lag_stack.type == TYPE_LIST ? lag_stack : new_list(0);
        run_hook("handle_lagging_task", list_of({stack, float_var(lag)}), player);
    } else {
        free_var(lag_stack);
    }
    if (hook) report_ended_task(hook, hook_args, player, do_db_tracebacks);
    free_var(hook_args);
    return out;
}

outcome do_task(Program *prog, int vector, Var *result, bool foreground, bool do_db_tracebacks) {
    activation &a = activ_stack[0];
    a.prog = program_ref(prog);
    root_activ_vector = vector;
    give_stack(&a, running_vector(0));
    a.pc = a.error_pc = 0;
    a.bi_func_pc = 0;
    a.bi_func_id = 0;
    a.bi_func_data = nullptr;
    a.temp = none;
    return run_interpreter(false, E_NONE, result, foreground, do_db_tracebacks);
}

// Makes the activation stack the size of a new task's and the bottom frame its top.
static activation &new_task_frame() {
    assert(top_activ_stack < 0); // one task at a time
    size_activ_stack(std::max(server_int_option("max_stack_depth", DEFAULT_MAX_STACK_DEPTH),
                              DEFAULT_MAX_STACK_DEPTH));
    top_activ_stack = 0;
    return activ_stack[0];
}

// Who runs the bottom frame of a new task, and for whom (all borrowed).
struct task_origin {
    Var this_value;
    Objid receiver;
    Objid caller;
    Objid player;
    Objid progr;
    Var verb_location;
    const char *fullverb;
    int debug;
};

// Fills the new task's bottom frame for prog from origin and the command's words (whose
// args pass to the frame; the strings are copied).
static void fill_bottom_frame(const Program *prog, const task_origin &o, const command_words &w) {
    activation &a = new_task_frame();
    a.rt_env = new_rt_env(prog->num_var_names);
    fill_in_rt_consts(a.rt_env, prog->version);
    set_rt_env_obj(a.rt_env, SLOT_PLAYER, o.player);
    set_rt_env_var(a.rt_env, SLOT_THIS, var_ref(o.this_value));
    set_rt_env_obj(a.rt_env, SLOT_CALLER, o.caller);
    set_rt_env_str(a.rt_env, SLOT_VERB, str_dup(w.verb));
    set_rt_env_var(a.rt_env, SLOT_ARGS, w.args);
    set_rt_env_str(a.rt_env, SLOT_ARGSTR, str_dup(w.argstr));
    set_rt_env_obj(a.rt_env, SLOT_DOBJ, w.dobj);
    set_rt_env_str(a.rt_env, SLOT_DOBJSTR, str_dup(w.dobjstr));
    set_rt_env_str(a.rt_env, SLOT_PREPSTR, str_dup(w.prepstr));
    set_rt_env_obj(a.rt_env, SLOT_IOBJ, w.iobj);
    set_rt_env_str(a.rt_env, SLOT_IOBJSTR, str_dup(w.iobjstr));
    a.this_value = var_ref(o.this_value);
    a.player = o.player;
    a.progr = o.progr;
    a.receiver = o.receiver;
    a.verb_location = var_ref(o.verb_location);
    a.verb = str_dup(w.verb);
    a.fullverb = str_dup(o.fullverb);
    a.debug = o.debug;
    a.threaded = true;
}

// The receiver of a server task: an object's number, a waif's class, else nothing.
static Objid receiver_of(Var this_value) {
    if (this_value.type == TYPE_OBJ) return this_value.v.obj;
    if (this_value.type == TYPE_WAIF) return waif_class_of(this_value.v.waif);
    return NOTHING;
}

outcome do_server_program_task(Var this_value, const char *verb, Var args, Var verb_location,
                               const char *fullverb, Program *prog, Objid progr, int debug,
                               Objid player, const char *argstr, Var *result,
                               bool do_db_tracebacks) {
    task_origin o{this_value, receiver_of(this_value), NOTHING, player, progr, verb_location,
                  fullverb, debug};
    fill_bottom_frame(prog, o, {verb, argstr, args, "", NOTHING, "", "", NOTHING});
    return do_task(prog, -1, result, true, do_db_tracebacks);
}

outcome do_server_verb_task(Var this_value, const char *verb, Var args, db_verb_handle h,
                            Objid player, const char *argstr, Var *result, bool do_db_tracebacks) {
    return do_server_program_task(this_value, verb, args, db_verb_definer(h), db_verb_names(h),
                                  db_verb_program(h), db_verb_owner(h),
                                  db_verb_flags(h) & VERBFLAG_DEBUG, player, argstr, result,
                                  do_db_tracebacks);
}

outcome do_input_task(Objid player, const Parsed_Command *pc, Objid this_obj, db_verb_handle h) {
    command_words w = words_of_command(pc);
    w.args = var_ref(w.args);
    Program *prog = db_verb_program(h);
    task_origin o{obj_var(this_obj), this_obj, player, player, db_verb_owner(h),
                  db_verb_definer(h), db_verb_names(h),
                  static_cast<int>(db_verb_flags(h) & VERBFLAG_DEBUG)};
    fill_bottom_frame(prog, o, w);
    return do_task(prog, -1, nullptr, true, true);
}

outcome do_forked_task(Program *prog, Var *rt_env, activation a, int vector) {
    activation &bottom = new_task_frame();
    bottom = a;
    bottom.rt_env = rt_env;
    return do_task(prog, vector, nullptr, false, true);
}

outcome resume_from_previous_vm(vmstruct *vm, Var v) {
    assert(top_activ_stack < 0);
    int count = static_cast<int>(vm->top_activ_stack) + 1;
    size_activ_stack(std::max(static_cast<int>(vm->max_stack_size), count));
    memcpy(activ_stack, vm->activ_stack, sizeof(activation) * count);
    top_activ_stack = count - 1;
    root_activ_vector = vm->root_activ_vector;
    free_vm(vm, false); // the frames are live again
    if (v.type == TYPE_ERR) return run_interpreter(true, v.v.err, nullptr, false, true);
    activation &top = activ_stack[top_activ_stack];
    *top.top_rt_stack++ = var_ref(v);
    return run_interpreter(false, E_NONE, nullptr, false, true);
}

// ---- built-ins of the running task -------------------------------------------------------

// call_function's saved state while the built-in it named waits for a verb it called.
struct call_function_state {
    unsigned fnum;
    void *inner; // that built-in's own state
};

// Passes p on; a PACK_CALL that will re-enter (pc not 0) is wrapped so that the re-entry
// comes back through call_function to built-in fnum.
static package wrap_inner_call(unsigned fnum, package p) {
    if (p.kind != package::PACK_CALL || p.u.call.pc == 0) return p;
    auto *s = static_cast<call_function_state *>(
        mymalloc(sizeof(call_function_state), M_BI_FUNC_DATA));
    *s = {fnum, p.u.call.data};
    return make_call_pack(p.u.call.pc, s);
}

// call_function(name, args...): the named built-in, checked as if called directly.
static package bf_call_function(Var arglist, unsigned char next, void *vdata, Objid progr) {
    if (next != 1) {
        auto *s = static_cast<call_function_state *>(vdata);
        call_function_state saved = *s;
        myfree(s, M_BI_FUNC_DATA);
        return wrap_inner_call(saved.fnum,
                               call_bi_func(saved.fnum, arglist, next, progr, saved.inner));
    }
    bf_args args(arglist);
    unsigned fnum = number_func_by_name(args.str(1));
    if (fnum == static_cast<unsigned>(-1))
        return make_raise_pack(E_INVARG, "Unknown built-in function", args.ref(1));
    Var rest = listdelete(args.release(), 1);
    return wrap_inner_call(fnum, call_bi_func(fnum, rest, 1, progr, nullptr));
}

constexpr char CALL_FUNCTION_PREFIX[] = "bf_call_function data: fname = ";

static void bf_call_function_write(void *vdata) {
    auto *s = static_cast<call_function_state *>(vdata);
    dbio_printf("%s%s\n", CALL_FUNCTION_PREFIX, name_func_by_num(s->fnum));
    write_bi_func_data(s->inner, s->fnum);
}

static void *bf_call_function_read() {
    const char *line = dbio_read_string();
    size_t prefix = sizeof CALL_FUNCTION_PREFIX - 1;
    if (strncmp(line, CALL_FUNCTION_PREFIX, prefix) != 0) return nullptr;
    unsigned fnum = number_func_by_name(line + prefix);
    if (fnum == static_cast<unsigned>(-1)) {
        errlog("CALL_FUNCTION: Unknown built-in function: %s\n", line + prefix);
        return nullptr;
    }
    void *inner;
    if (!read_bi_func_data(fnum, &inner, pc_for_bi_func_data())) return nullptr;
    auto *s = static_cast<call_function_state *>(
        mymalloc(sizeof(call_function_state), M_BI_FUNC_DATA));
    *s = {fnum, inner};
    return s;
}

// raise(code[, message[, value]]): any value may be the code; the message defaults to the
// code's string form.
static package bf_raise(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    const char *standard = args.has(2) ? nullptr : value2str(args[1]);
    package p = make_raise_pack(E_NONE, args.has(2) ? args.str(2) : standard,
                                args.has(3) ? args.ref(3) : int_var(0));
    if (standard) free_str(standard);
    p.u.raise.code = args.ref(1);
    return p;
}

// The seconds of the pending suspend() or yin(), which the suspender copies at once.
static double suspend_seconds;

static error suspend_until_resumed(vmstruct *vm, void *) {
    return enqueue_suspended_task(vm, nullptr);
}

static error suspend_for_seconds(vmstruct *vm, void *data) {
    return enqueue_suspended_task(vm, static_cast<const double *>(data));
}

// INT or FLOAT argument i as seconds; false when negative (or not a number at all).
static bool seconds_argument(const bf_args &args, int i, double *seconds) {
    Var v = args[i];
    *seconds = v.type == TYPE_INT ? static_cast<double>(v.v.num) : v.v.fnum;
    return *seconds >= 0;
}

static package suspend_pack_for(double seconds) {
    suspend_seconds = seconds;
    return make_suspend_pack(suspend_for_seconds, &suspend_seconds);
}

// suspend([seconds]): until resume(), or for that many seconds.
static package bf_suspend(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!args.has(1)) return make_suspend_pack(suspend_until_resumed, nullptr);
    double seconds;
    if (!seconds_argument(args, 1, &seconds)) return make_error_pack(E_INVARG);
    return suspend_pack_for(seconds);
}

// The whole seconds left on the running task's timer.
static Num seconds_left() {
    return task_alarm_id == -1 ? 0 : static_cast<Num>(timer_wakeup_interval(task_alarm_id));
}

// yin([seconds[, min_ticks[, min_seconds]]]): suspends for seconds only when fewer than
// min_ticks ticks or min_seconds seconds are left.
static package bf_yin(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    double seconds = 0;
    Num min_ticks = 2000, min_seconds = 2;
    if (args.count() > 0) {
        if (args.has(2)) min_ticks = args.num(2);
        if (args.has(3)) min_seconds = args.num(3);
        bool fits = seconds_argument(args, 1, &seconds) && min_ticks > 0 &&
                    min_ticks < server_int_option("fg_ticks", 60000) && min_seconds > 0 &&
                    min_seconds < server_int_option("fg_seconds", 5);
        if (!fits) return make_error_pack(E_INVARG);
    }
    if (ticks_remaining >= min_ticks && seconds_left() >= min_seconds) return make_int_pack(0);
    return suspend_pack_for(seconds);
}

// The connection of the pending read() or read_http(), which the suspender copies at once.
static Objid read_connection;

// The connection that read() or read_http() may use: argument i, allowed to a wizard or the
// valid object's owner; without it the bottom frame's player, allowed to a wizard in the
// task of that player's last input. False: E_PERM.
static bool reading_connection(const bf_args &args, int i, Objid progr, Objid *connection) {
    if (args.has(i)) {
        *connection = args.obj(i);
        return is_wizard(progr) || (valid(*connection) && db_object_owner(*connection) == progr);
    }
    *connection = activ_stack[0].player;
    return is_wizard(progr) && last_input_task_id(*connection) == current_task_id;
}

static package read_pack(suspender reader, Objid connection) {
    read_connection = connection;
    return make_suspend_pack(reader, &read_connection);
}

// read([connection[, non_blocking]]): the connection's next line.
static package bf_read(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Objid connection;
    if (top_activ_stack < 0 || !reading_connection(args, 1, progr, &connection))
        return make_error_pack(E_PERM);
    if (!args.flag(2)) return read_pack(make_reading_task, connection);
    Var line = read_input_now(connection);
    if (line.type == TYPE_ERR) return make_error_pack(line.v.err);
    return make_var_pack(line);
}

// read_http(type[, connection]): the next HTTP "request" or "response", parsed.
static package bf_read_http(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    suspender reader = !strcasecmp(args.str(1), "request")    ? make_parsing_http_request_task
                       : !strcasecmp(args.str(1), "response") ? make_parsing_http_response_task
                                                              : nullptr;
    if (!reader) return make_error_pack(E_INVARG);
    Objid connection;
    if (top_activ_stack < 0 || !reading_connection(args, 2, progr, &connection))
        return make_error_pack(E_PERM);
    return read_pack(reader, connection);
}

static package bf_seconds_left(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(seconds_left());
}

static package bf_ticks_left(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(ticks_remaining);
}

// pass(args...): the calling verb's name runs from the parents of its definer, on the same
// this, and its value is pass()'s.
static package bf_pass(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (top_activ_stack < 0) return make_error_pack(E_INVIND); // no verb to pass from
    const activation &a = activ_stack[top_activ_stack];
    switch (error e = call_verb2(a.receiver, a.verb, a.this_value, args.list(), 1, true)) {
    case E_NONE:
        args.release(); // the parent verb's frame holds it now
        return tail_call_pack();
    case E_VERBNF:
        return make_x_not_found_pack(E_VERBNF, a.verb, a.receiver);
    default:
        return make_error_pack(e);
    }
}

// set_task_perms(who): the calling frame runs with who's permissions from here on.
static package bf_set_task_perms(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Objid who = args.obj(1);
    if (progr != who && !is_wizard(progr)) return make_error_pack(E_PERM);
    if (top_activ_stack >= 0) activ_stack[top_activ_stack].progr = who;
    return no_var_pack();
}

static package bf_task_perms(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    return make_var_pack(obj_var(progr));
}

// The programmer of the frame below the calling one; #-1 for the bottom frame.
static package bf_caller_perms(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (top_activ_stack < 1) return make_var_pack(nothing);
    return make_var_pack(obj_var(activ_stack[top_activ_stack - 1].progr));
}

// callers([line_numbers]): the stack list of the frames below the calling one.
static package bf_callers(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (top_activ_stack < 0) return make_var_pack(new_list(0));
    return make_var_pack(make_stack_list(activ_stack, 0, top_activ_stack, false,
                                         root_activ_vector, args.flag(1), false, progr));
}

// task_stack(task_id[, line_numbers[, include_variables]]): a suspended task's stack list,
// for a wizard or the programmer of its top frame.
static package bf_task_stack(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    vmstruct *vm = find_suspended_task(static_cast<int>(args.num(1)));
    if (!vm) return make_error_pack(E_INVARG);
    if (!is_wizard(progr) && progr != progr_of_cur_verb(vm)) return make_error_pack(E_PERM);
    int top = static_cast<int>(vm->top_activ_stack);
    return make_var_pack(make_stack_list(vm->activ_stack, 0, top, true, vm->root_activ_vector,
                                         args.flag(2), args.flag(3), progr, true));
}

constexpr bf_spec execute_builtins[] = {
    {"call_function", 1, -1, bf_call_function, {TYPE_STR}, bf_call_function_read,
     bf_call_function_write},
    {"raise", 1, 3, bf_raise, {TYPE_ANY, TYPE_STR, TYPE_ANY}},
    {"suspend", 0, 1, bf_suspend, {TYPE_NUMERIC}},
    {"yin", 0, 3, bf_yin, {TYPE_NUMERIC, TYPE_INT, TYPE_INT}},
    {"read", 0, 2, bf_read, {TYPE_OBJ, TYPE_ANY}},
    {"read_http", 1, 2, bf_read_http, {TYPE_STR, TYPE_OBJ}},
    {"seconds_left", 0, 0, bf_seconds_left},
    {"ticks_left", 0, 0, bf_ticks_left},
    {"pass", 0, -1, bf_pass},
    {"set_task_perms", 1, 1, bf_set_task_perms, {TYPE_OBJ}},
    {"task_perms", 0, 0, bf_task_perms},
    {"caller_perms", 0, 0, bf_caller_perms},
    {"callers", 0, 1, bf_callers, {TYPE_ANY}},
    {"task_stack", 1, 3, bf_task_stack, {TYPE_INT, TYPE_ANY, TYPE_ANY}},
};

void register_execute() { register_builtins(execute_builtins); }
