// The names of every built-in in registration order, which fixes their numbers: the one list
// the registry, the areas' registration and the tests follow.
#pragma once

#include <iterator>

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
// The last area starts at 240 and holds three names, numbers 240 to 242, hence 243. The count
// catches a name dropped or added by accident, and also a forgotten comma: the language joins
// adjacent string literals, so "curl" "url_encode" would become one entry and leave 242. It can't
// catch two names swapped, or one replaced by another, since the total stays the same. A name
// inserted in the middle raises the number of every name after it, so the starting numbers in the
// comments of the later areas must move along with this total.
static_assert(std::size(bi_function_names) == 243);
