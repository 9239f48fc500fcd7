// Built-in functions: the package by which a handler answers, and its makers.
#pragma once

#include <cstdint>

#include "interpreter/execute.h"
#include "runtime/structures.h"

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

package make_var_pack(Var v);
package make_int_pack(Num n);
package make_float_pack(double d);
package no_var_pack();
package make_error_pack(error e);
// msg is copied; value's reference passes to the package.
package make_raise_pack(error e, const char *msg, Var value);
package make_x_not_found_pack(error e, const char *name, Objid obj);
package make_call_pack(unsigned char pc, void *data);
package tail_call_pack();
package make_suspend_pack(suspender proc, void *data);
package make_abort_pack(abort_reason reason);

// The server-option cache: slots 1-11 protect the built-in properties, the rest hold the
// size limits of values and whether exceeding them is catchable.
enum server_option_slot {
    SVO_MAX_LIST_VALUE_BYTES = 12,
    SVO_MAX_MAP_VALUE_BYTES = 13,
    SVO_MAX_STRING_CONCAT = 14,
    SVO_MAX_CONCAT_CATCHABLE = 15,
};
constexpr int SERVER_OPTION_CACHE_SIZE = 16;
extern Num _server_int_option_cache[SERVER_OPTION_CACHE_SIZE];
inline Num server_int_option_cached(server_option_slot slot) { return _server_int_option_cache[slot]; }

// The answer of a built-in whose result would pass a size limit: E_QUOTA when the limit is
// catchable, otherwise the task is aborted as out of seconds.
package make_space_pack();

// The number of the first built-in named `name` (any case), or -1 (all bits set).
unsigned number_func_by_name(const char *name);
// The built-in's name, or "no such function".
const char *name_func_by_num(unsigned n);
