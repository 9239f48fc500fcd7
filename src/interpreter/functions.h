// The registry through which every built-in is registered, numbered and called, and the
// loading of the server-option cache. What a handler sees (the package, the argument view,
// the registration table) is in runtime/package.h.
#pragma once

#include <cstdint>

#include "interpreter/execute.h"
#include "runtime/builtin_names.h"
#include "runtime/package.h"
#include "runtime/structures.h"


// A built-in's number travels in one byte (the call instruction's operand, the frame).
constexpr unsigned MAX_BI_FUNCTIONS = 256;

struct bft_entry {
    const char *name;        // owned
    const char *protect_str; // owned: "protect_<name>", the option that protects the built-in
    const char *verb_str;    // "bf_<name>", the verb on #0 that answers for it when protected
    int32_t minargs;
    int32_t maxargs;    // -1: no maximum
    int32_t *prototype; // one type code per tested argument (maxargs, or minargs when
                        // maxargs is -1); null when there are none
    bf_handler func;
    bf_reader read; // the saved state of a task suspended inside it; null: none
    bf_writer write;
    int32_t protected_; // cached truth of the protect_str option
};

// Registers every area's built-ins, in the order of bi_function_names.
void register_bi_functions();
// Releases every entry and empties the table.
void unregister_bi_functions();
void register_functions();

// Runs built-in n; arglist (a LIST) passes to it. On the first entry (next 1) a protected
// built-in is redirected to #0's bf_<name> verb, and the argument count and types are
// checked; re-entries go straight to the handler.
package call_bi_func(unsigned n, Var arglist, unsigned char next, Objid progr, void *vdata);

// The saved state of a frame inside built-in n: read through its reader (1 on success, 0 on
// failure), written through its writer. pc points at the frame's re-entry point, which a
// nested reader finds through pc_for_bi_func_data.
int read_bi_func_data(unsigned n, void **state, unsigned char *pc);
void write_bi_func_data(void *state, unsigned n);
unsigned char *pc_for_bi_func_data();

// Refreshes the protection flags of the built-ins and the option cache from the options.
void load_server_options();
