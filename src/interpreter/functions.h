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
