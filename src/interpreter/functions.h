// Built-in functions: the package by which a handler answers and its makers, the registry
// through which every built-in is registered, numbered and called, and the server-option
// cache.
#pragma once

#include <cstdint>
#include <iterator>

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

// Every built-in, in the order in which the areas register them, which fixes their numbers.
// Each area's registration function registers its part of this list in this order.
inline constexpr const char *bi_function_names[] = {
    // 0: register_gc
    "run_gc", "gc_stats",
    // 2: register_collection
    "is_member",
    // 3: register_disassemble
    "disassemble",
    // 4: register_extensions
    "log_cache_stats", "verb_cache_stats",
    // 6: register_execute
    "call_function", "raise", "suspend", "yin", "read", "read_http", "seconds_left",
    "ticks_left", "pass", "set_task_perms", "task_perms", "caller_perms", "callers",
    "task_stack",
    // 20: register_functions
    "function_info", "load_server_options",
    // 22: register_list
    "value_bytes", "decode_binary", "encode_binary", "chr", "length", "setadd", "setremove",
    "listappend", "listinsert", "listdelete", "listset", "equal", "explode", "reverse", "slice",
    "sort", "all_members", "tostr", "toliteral", "match", "rmatch", "substitute", "index",
    "rindex", "strcmp", "strsub", "strtr", "parse_ansi", "remove_ansi",
    // 51: register_log
    "server_log",
    // 52: register_map
    "mapdelete", "mapkeys", "mapvalues", "maphaskey",
    // 56: register_numbers
    "toint", "tofloat", "min", "max", "abs", "random", "reseed_random", "frandom", "round",
    "random_bytes", "time", "ctime", "ftime", "floatstr", "sqrt", "cbrt", "sin", "cos", "tan",
    "asin", "acos", "atan", "sinh", "cosh", "tanh", "acosh", "atanh", "asinh", "atan2", "exp",
    "log", "log10", "ceil", "floor", "trunc", "distance", "relative_heading",
    // 93: register_objects
    "toobj", "typeof", "create", "recreate", "recycle", "object_bytes", "valid", "chparents",
    "chparent", "parents", "parent", "children", "ancestors", "descendants", "max_object",
    "players", "is_player", "set_player_flag", "move", "isa", "locate_by_name", "occupants",
    "locations", "clear_ancestor_cache", "recycled_objects", "next_recycled_object",
    "owned_objects",
    // 120: register_property
    "properties", "property_info", "set_property_info", "add_property", "delete_property",
    "clear_property", "is_clear_property",
    // 127: register_server
    "server_version", "renumber", "reset_max_object", "memory_usage", "usage", "panic",
    "shutdown", "dump_database", "db_disk_size", "open_network_connection", "connected_players",
    "connected_seconds", "idle_seconds", "connection_name", "notify", "boot_player",
    "set_connection_option", "connection_options", "connection_info", "connection_name_lookup",
    "listen", "unlisten", "listeners", "buffered_output_length",
    // 151: register_tasks
    "task_id", "queued_tasks", "finished_tasks", "kill_task", "output_delimiters", "queue_info",
    "resume", "force_input", "flush_input", "set_task_local", "task_local", "switch_player",
    "set_thread_mode",
    // 164: register_verbs
    "verbs", "verb_info", "set_verb_info", "verb_args", "set_verb_args", "add_verb",
    "delete_verb", "verb_code", "set_verb_code", "respond_to", "eval",
    // 175: register_yajl
    "parse_json", "generate_json",
    // 177: register_base64
    "encode_base64", "decode_base64",
    // 179: register_fileio
    "file_version", "file_handles", "file_open", "file_close", "file_name", "file_openmode",
    "file_readline", "file_readlines", "file_writeline", "file_grep", "file_read", "file_write",
    "file_flush", "file_seek", "file_tell", "file_eof", "file_count_lines", "file_list",
    "file_mkdir", "file_rmdir", "file_remove", "file_rename", "file_chmod", "file_size",
    "file_mode", "file_type", "file_last_access", "file_last_modify", "file_last_change",
    "file_stat",
    // 209: register_system
    "getenv",
    // 210: register_exec
    "exec",
    // 211: register_crypto
    "salt", "crypt", "string_hash", "binary_hash", "value_hash", "string_hmac", "binary_hmac",
    "value_hmac",
    // 219: register_sqlite
    "sqlite_open", "sqlite_close", "sqlite_handles", "sqlite_info", "sqlite_query",
    "sqlite_execute", "sqlite_last_insert_row_id", "sqlite_limit", "sqlite_interrupt",
    // 228: register_pcre
    "pcre_match", "pcre_replace", "pcre_cache_stats",
    // 231: register_background
    "threads", "thread_info", "thread_pool",
    // 234: register_waif
    "new_waif", "waif_stats",
    // 236: register_simplexnoise
    "simplex_noise",
    // 237: register_argon2
    "argon2", "argon2_verify",
    // 239: register_spellcheck
    "spellcheck",
    // 240: register_curl
    "curl", "url_encode", "url_decode",
};
static_assert(std::size(bi_function_names) == 243);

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

// Appends one entry; ncodes must be the prototype's length. A 257th built-in cannot be
// numbered and stops the server.
void register_common(const char *name, int minargs, int maxargs, bf_handler func, bf_reader read,
                     bf_writer write, const int32_t *codes, int ncodes);

// The type codes follow the handler: maxargs of them, or minargs when maxargs is -1. Each is
// a var_type tag, TYPE_ANY or TYPE_NUMERIC.
template <typename... Codes>
void register_function(const char *name, int minargs, int maxargs, bf_handler func,
                       Codes... codes) {
    const int32_t prototype[] = {static_cast<int32_t>(codes)..., 0};
    register_common(name, minargs, maxargs, func, nullptr, nullptr, prototype, sizeof...(Codes));
}

template <typename... Codes>
void register_function_with_read_write(const char *name, int minargs, int maxargs, bf_handler func,
                                       bf_reader read, bf_writer write, Codes... codes) {
    const int32_t prototype[] = {static_cast<int32_t>(codes)..., 0};
    register_common(name, minargs, maxargs, func, read, write, prototype, sizeof...(Codes));
}

// Registers every area's built-ins, in the order of bi_function_names.
void register_bi_functions();
// Releases every entry and empties the table.
void unregister_bi_functions();
void register_functions();

// The number of the first built-in named `name` (any case), or -1 (all bits set).
unsigned number_func_by_name(const char *name);
// The built-in's name, or "no such function".
const char *name_func_by_num(unsigned n);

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
