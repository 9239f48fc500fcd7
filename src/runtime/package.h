// What a built-in is, seen from every floor that defines one: the package by which a handler
// answers and its makers, the argument view that owns a handler's argument list, the table
// entry each area registers from, and the size-limit cache that built-ins consult. The
// registry itself (interpreter/functions.cpp) defines register_builtins and the lookups.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "runtime/structures.h"

enum abort_reason {
    ABORT_KILLED = -1, // the task was killed; no hook
    ABORT_SECONDS = 0,
    ABORT_TICKS = 1,
};

struct vmstruct;

// Takes over a suspended task; E_NONE means it kept the vmstruct.
typedef error (*suspender)(vmstruct *vm, void *data);

struct package {
    enum kind_t : int32_t {
        PACK_VALUE = 0,
        PACK_RAISE = 1,
        PACK_CALL = 2,
        PACK_SUSPEND = 3,
        PACK_ABORT = 4,
    } kind;
    union {
        Var ret;
        struct {
            Var code;
            char *msg; // a refcounted string owned by the receiver (free_str)
            Var value;
        } raise;
        struct {
            unsigned char pc;
            void *data;
        } call;
        struct {
            suspender proc;
            void *data;
        } susp;
        abort_reason reason;
    } u;
};

// The arglist is a LIST owned by the handler; next is 1 on the first entry, else the pc of
// the PACK_CALL that re-enters it; vdata is that call's saved state.
typedef package (*bf_handler)(Var arglist, unsigned char next, void *vdata, Objid progr);
typedef void *(*bf_reader)();
typedef void (*bf_writer)(void *vdata);

// The value makers are inline: nearly every built-in and instruction answers through one.
inline package make_var_pack(Var v) {
    package p;
    p.kind = package::PACK_VALUE;
    p.u.ret = v;
    return p;
}
inline package make_int_pack(Num n) { return make_var_pack(int_var(n)); }
inline package make_float_pack(double d) { return make_var_pack(float_var(d)); }
package no_var_pack();
package make_error_pack(error e);
// msg is copied; value's reference passes to the package.
package make_raise_pack(error e, const char *msg, Var value);
package make_x_not_found_pack(error e, const char *name, Objid obj);
package make_call_pack(unsigned char pc, void *data);
package tail_call_pack();
package make_suspend_pack(suspender proc, void *data);
package make_abort_pack(abort_reason reason);

// ---- the size-limit cache -------------------------------------------------------------

// The server-option cache: slots 1-11 protect the built-in properties, the rest hold the
// size limits of values and whether exceeding them is catchable. load_server_options fills
// it; until then the size limits hold the clamped default.
enum server_option_slot {
    SVO_MAX_LIST_VALUE_BYTES = 12,
    SVO_MAX_MAP_VALUE_BYTES = 13,
    SVO_MAX_STRING_CONCAT = 14,
    SVO_MAX_CONCAT_CATCHABLE = 15,
};
constexpr int SERVER_OPTION_CACHE_SIZE = 16;
// The default of max_list_value_bytes and max_string_concat.
constexpr Num DEFAULT_MAX_VALUE_BYTES = 64537861;
extern Num _server_int_option_cache[SERVER_OPTION_CACHE_SIZE];
inline Num server_int_option_cached(server_option_slot slot) {
    return _server_int_option_cache[slot];
}

// The answer of a built-in whose result would pass a size limit: E_QUOTA when the limit is
// catchable, otherwise the task is aborted as out of seconds.
package make_space_pack();

// ---- the argument view -----------------------------------------------------------------

// Owns a handler's argument list and releases it on every path out of the handler.
// Arguments are numbered from 1 and borrowed unless a method says otherwise; the registry has
// already checked the count and the tested types, so the typed readers do not check again.
class bf_args {
  public:
    explicit bf_args(Var arglist) : list_(arglist) {}
    ~bf_args();
    bf_args(const bf_args &) = delete;
    bf_args &operator=(const bf_args &) = delete;

    int count() const { return static_cast<int>(list_.v.list[0].v.num); }
    bool has(int i) const { return i <= count(); }
    Var operator[](int i) const { return list_.v.list[i]; }
    Num num(int i) const { return list_.v.list[i].v.num; }
    double fnum(int i) const { return list_.v.list[i].v.fnum; }
    Objid obj(int i) const { return list_.v.list[i].v.obj; }
    const char *str(int i) const { return list_.v.list[i].v.str; }
    int str_length(int i) const;
    // The truth of an optional argument; false when it is absent (as it usually is: tested
    // inline).
    bool flag(int i) const { return has(i) && is_true_at(i); }
    // A new reference to argument i.
    Var ref(int i) const;
    // Argument i with the reference the list held when nothing else shares the list (INT 0
    // is left in its place), so that a value only the call holds can be changed in place;
    // otherwise a new reference.
    Var take(int i);
    // The list itself, borrowed.
    Var list() const { return list_; }
    // Hands the whole list on (to a job, a verb call); the view no longer releases it.
    Var release();

  private:
    bool is_true_at(int i) const;

    Var list_;
};

// ---- registration ------------------------------------------------------------------------

// The most argument types an entry can test.
constexpr int BF_MAX_TYPES = 8;

// One built-in as its area registers it. types holds maxargs codes (minargs when maxargs is
// -1), each a var_type tag, TYPE_ANY or TYPE_NUMERIC; read and write are the saved-state
// reader and writer of built-ins inside which a task can be suspended.
struct bf_spec {
    const char *name;
    int32_t minargs;
    int32_t maxargs; // -1: no maximum
    bf_handler func;
    std::array<var_type, BF_MAX_TYPES> types{};
    bf_reader read = nullptr;
    bf_writer write = nullptr;
};

// Defined by the registry: appends the table's entries in order, which numbers them.
void register_builtins(std::span<const bf_spec> table);
// An area whose built-ins are handled in several files: registers the entries of `tables`
// in the registry's order of names, from first to last (inclusive).
void register_builtins_in_order(const char *first, const char *last,
                                std::initializer_list<std::span<const bf_spec>> tables);
// Defined by the registry: the number of the first built-in named `name` (any case), or -1
// (all bits set); a built-in's name, or "no such function".
unsigned number_func_by_name(const char *name);
const char *name_func_by_num(unsigned n);
