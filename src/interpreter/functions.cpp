// The built-in registry and the loading of the server-option cache. Owns bf_table (filled at
// start-up, read-only while the server runs).
#include "interpreter/functions.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/db_file.h"
#include "database/db_objects.h"
#include "database/extensions.h"
#include "database/hooks.h"
#include "database/objects.h"
#include "database/property.h"
#include "database/verbs.h"
#include "database/waif.h"
#include "interpreter/execute.h"
#include "interpreter/extension_hooks.h"
#include "interpreter/hooks.h"
#include "interpreter/server_hooks.h"
#include "runtime/collection.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/numbers.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "runtime/panic.h"

// ---- the registry ----------------------------------------------------------------------

static std::vector<bft_entry> bf_table;
// Lower-cased name to number, the first registration of a name winning: the compiler looks up
// every built-in call it meets, so a database load does this for each call in its programs.
// Looked up by string_view, so that a lookup builds no std::string.
struct bf_name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
static std::unordered_map<std::string, unsigned, bf_name_hash, std::equal_to<>> bf_numbers;

static std::string lowered(const char *name) {
    std::string text(name);
    for (char &c : text) c = static_cast<char>(ascii_tolower(static_cast<unsigned char>(c)));
    return text;
}

static int prototype_length(int minargs, int maxargs) { return maxargs == -1 ? minargs : maxargs; }

static const char *formatted_name(const char *format, const char *name) {
    static Stream *names = new_stream(30);
    stream_printf(names, format, name);
    return str_dup(reset_stream(names));
}

// Appends one entry; ncodes must be the prototype's length. A 257th built-in cannot be
// numbered and stops the server.
static void register_common(const char *name, int minargs, int maxargs, bf_handler func,
                            bf_reader read, bf_writer write, const var_type *codes, int ncodes) {
    if (bf_table.size() >= MAX_BI_FUNCTIONS)
        panic_vesk("REGISTER_FUNCTION: too many built-in functions to register %s()", name);
    if (ncodes != prototype_length(minargs, maxargs))
        panic_vesk("REGISTER_FUNCTION: %s() has %d argument types for %d-%d arguments", name,
                   ncodes, minargs, maxargs);
    int32_t *prototype = nullptr;
    if (ncodes > 0) {
        prototype = static_cast<int32_t *>(mymalloc(sizeof(int32_t) * ncodes, M_PROTOTYPE));
        std::copy(codes, codes + ncodes, prototype);
    }
    bf_numbers.emplace(lowered(name), static_cast<unsigned>(bf_table.size()));
    bf_table.push_back({str_dup(name), formatted_name("protect_%s", name),
                        formatted_name("bf_%s", name), minargs, maxargs, prototype, func, read,
                        write, 0});
}

void register_builtins(std::span<const bf_spec> table) {
    for (const bf_spec &b : table) {
        int ncodes = prototype_length(b.minargs, b.maxargs);
        if (ncodes > BF_MAX_TYPES)
            panic_vesk("REGISTER_FUNCTION: %s() tests more than %d argument types", b.name,
                       BF_MAX_TYPES);
        register_common(b.name, b.minargs, b.maxargs, b.func, b.read, b.write, b.types.data(),
                        ncodes);
    }
}

void unregister_bi_functions() {
    for (bft_entry &f : bf_table) {
        free_str(f.name);
        free_str(f.protect_str);
        free_str(f.verb_str);
        myfree(f.prototype, M_PROTOTYPE);
    }
    bf_table.clear();
    bf_numbers.clear();
}

unsigned number_func_by_name(const char *name) {
    // A name of up to 64 bytes (every built-in's) is lowered on the stack; a longer one builds
    // a string.
    char buffer[64];
    size_t n = strlen(name);
    std::string long_name = n > sizeof buffer ? lowered(name) : std::string();
    if (long_name.empty())
        for (size_t i = 0; i < n; i++)
            buffer[i] = static_cast<char>(ascii_tolower(static_cast<unsigned char>(name[i])));
    std::string_view key = long_name.empty() ? std::string_view(buffer, n) : std::string_view(long_name);
    auto found = bf_numbers.find(key);
    return found == bf_numbers.end() ? static_cast<unsigned>(-1) : found->second;
}

const char *name_func_by_num(unsigned n) {
    return n < bf_table.size() ? bf_table[n].name : "no such function";
}

// ---- calling ----

namespace {

// The messages of refused calls are composed here and copied out.
Stream *message_stream() {
    static Stream *messages = new_stream(20);
    return messages;
}

package refusal(Var arglist, error e) {
    free_var(arglist);
    return make_raise_pack(e, reset_stream(message_stream()), int_var(0));
}

bool called_from_system_object() {
    Var this_value = caller();
    return this_value.type == TYPE_OBJ && this_value.v.obj == SYSTEM_OBJECT;
}

// A protected built-in called from anywhere but #0 runs #0:bf_<name> instead; when that verb
// cannot be called only wizards get the built-in itself. Empty: go on with the built-in.
std::optional<package> protection_redirect(const bft_entry &f, Var arglist, Objid progr) {
    if (!f.protected_ || called_from_system_object()) return std::nullopt;
    Var system_object = obj_var(SYSTEM_OBJECT);
    switch (call_verb2(SYSTEM_OBJECT, f.verb_str, system_object, arglist, 0, get_thread_mode())) {
    case E_NONE:
        return tail_call_pack();
    case E_MAXREC:
        free_var(arglist);
        return make_error_pack(E_MAXREC);
    default:
        if (is_wizard(progr)) return std::nullopt;
        free_var(arglist);
        return make_error_pack(E_PERM);
    }
}

bool accepts(int32_t code, Var arg) {
    if (code == TYPE_ANY) return true;
    if (code == TYPE_NUMERIC) return arg.type == TYPE_INT || arg.type == TYPE_FLOAT;
    return arg.type == code;
}

// Whether f takes arglist: as many arguments as it allows, each checked one of its type.
bool takes(const bft_entry &f, Var arglist) {
    int nargs = static_cast<int>(list_length(arglist));
    if (nargs < f.minargs || (f.maxargs != -1 && nargs > f.maxargs)) return false;
    int checked = f.maxargs == -1 ? f.minargs : nargs;
    for (int i = 1; i <= checked; i++)
        if (!accepts(f.prototype[i - 1], arglist.v.list[i])) return false;
    return true;
}

// E_ARGS or E_TYPE for a call the built-in cannot take; empty when it can.
std::optional<package> argument_refusal(const bft_entry &f, Var arglist) {
    int nargs = static_cast<int>(list_length(arglist));
    Stream *s = message_stream();
    if (nargs < f.minargs || (f.maxargs != -1 && nargs > f.maxargs)) {
        stream_printf(s, "%s (expected", unparse_error(E_ARGS));
        if (f.minargs == f.maxargs) stream_printf(s, " %i", f.minargs);
        else stream_printf(s, " %i-%i", f.minargs, f.maxargs);
        stream_printf(s, "; got %i)", nargs);
        return refusal(arglist, E_ARGS);
    }
    int checked = f.maxargs == -1 ? f.minargs : nargs;
    for (int i = 1; i <= checked; i++) {
        Var arg = arglist.v.list[i];
        int32_t code = f.prototype[i - 1];
        if (accepts(code, arg)) continue;
        stream_printf(s, "%s (args[%i] of %s() expected %s; got %s)", unparse_error(E_TYPE), i,
                      f.name, parse_type(static_cast<var_type>(code)), parse_type(arg.type));
        return refusal(arglist, E_TYPE);
    }
    return std::nullopt;
}

} // namespace

namespace {

[[gnu::noinline]] package unknown_function(unsigned n, Var arglist) {
    errlog("CALL_BI_FUNC: Unknown function number: %d\n", static_cast<int>(n));
    free_var(arglist);
    return no_var_pack();
}

// The first entry of a protected built-in, or of a call it cannot take.
[[gnu::noinline]] package checked_first_entry(const bft_entry &f, Var arglist, Objid progr,
                                              void *vdata) {
    if (f.protected_)
        if (std::optional<package> p = protection_redirect(f, arglist, progr)) return *p;
    if (!takes(f, arglist)) return *argument_refusal(f, arglist);
    return f.func(arglist, 1, vdata, progr);
}

} // namespace

// The usual call, a first entry of an unprotected built-in that takes its arguments, is the
// straight path: the rest is out of line, so that this one needs little of a frame.
package call_bi_func(unsigned n, Var arglist, unsigned char next, Objid progr, void *vdata) {
    if (n >= bf_table.size()) [[unlikely]]
        return unknown_function(n, arglist);
    const bft_entry &f = bf_table[n];
    if (next != 1) return f.func(arglist, next, vdata, progr);
    if (f.protected_ || !takes(f, arglist)) [[unlikely]]
        return checked_first_entry(f, arglist, progr, vdata);
    return f.func(arglist, 1, vdata, progr);
}

// ---- saved state of frames inside built-ins ----

static unsigned char *pc_being_read = nullptr;

// Files of this version saved re-entry pc 2 for built-ins that had called no verb; such a
// frame returns as a plain verb frame instead.
constexpr uint32_t DBV_BOGUS_BI_RETURN = 3;

int read_bi_func_data(unsigned n, void **state, unsigned char *pc) {
    pc_being_read = pc;
    *state = nullptr;
    if (n >= bf_table.size()) {
        errlog("READ_BI_FUNC_DATA: Unknown function number: %d\n", static_cast<int>(n));
        return 0;
    }
    const bft_entry &f = bf_table[n];
    if (f.read) {
        *state = f.read();
        if (*state) return 1;
        errlog("READ_BI_FUNC_DATA: Can't read data for %s()\n", f.name);
        return 0;
    }
    if (dbio_input_version == DBV_BOGUS_BI_RETURN && *pc == 2 && strcmp(f.name, "eval") != 0) {
        oklog("LOADING: Warning: patching bogus return to `%s()'\n", f.name);
        oklog("         (see the change log: frames in version 3 files re-entered built-ins that "
              "had called no verb)\n");
        *pc = 0;
    }
    return 1;
}

void write_bi_func_data(void *state, unsigned n) {
    if (n >= bf_table.size()) {
        errlog("WRITE_BI_FUNC_DATA: Unknown function number: %d\n", static_cast<int>(n));
        return;
    }
    if (bf_table[n].write) bf_table[n].write(state);
}

unsigned char *pc_for_bi_func_data() { return pc_being_read; }

// ---- the server-option cache ----

namespace {

// Slots 1-11, one per built-in property in property order.
constexpr const char *property_protect_options[] = {
    "protect_name", "protect_owner", "protect_programmer", "protect_wizard",
    "protect_r", "protect_w", "protect_f", "protect_a",
    "protect_location", "protect_last_move", "protect_contents",
};
static_assert(std::size(property_protect_options) == SVO_MAX_LIST_VALUE_BYTES - 1);

constexpr int32_t SMALLEST_SIZE_LIMIT = 1021;
constexpr int32_t LARGEST_SIZE_LIMIT = 2147482626;

// Zero, negative and oversized limits mean the largest; tiny ones are raised to the smallest.
Num clamped_size_limit(int32_t v) {
    if (v <= 0 || v > LARGEST_SIZE_LIMIT) return LARGEST_SIZE_LIMIT;
    return v < SMALLEST_SIZE_LIMIT ? SMALLEST_SIZE_LIMIT : v;
}

} // namespace

void load_server_options() {
    for (bft_entry &f : bf_table) f.protected_ = server_flag_option(f.protect_str, 0);
    oklog("Loaded protect cache for %d builtin functions\n", static_cast<int>(bf_table.size()));
    for (size_t k = 0; k < std::size(property_protect_options); k++)
        _server_int_option_cache[k + 1] = server_flag_option(property_protect_options[k], 0);
    Num list_limit = clamped_size_limit(server_int_option("max_list_value_bytes", static_cast<int>(DEFAULT_MAX_VALUE_BYTES)));
    _server_int_option_cache[SVO_MAX_LIST_VALUE_BYTES] = list_limit;
    _server_int_option_cache[SVO_MAX_MAP_VALUE_BYTES] = list_limit;
    Num string_limit = clamped_size_limit(server_int_option("max_string_concat", static_cast<int>(DEFAULT_MAX_VALUE_BYTES)));
    _server_int_option_cache[SVO_MAX_STRING_CONCAT] = string_limit;
    stream_alloc_maximum = static_cast<size_t>(string_limit) + 1;
    _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] =
        server_flag_option("max_concat_catchable", 0);
}

// ---- the registry's built-ins ----

namespace {

// {name, minargs, maxargs, {type codes as the language sees them}}.
Var function_description(const bft_entry &f) {
    int ncodes = prototype_length(f.minargs, f.maxargs);
    Var codes = new_list(ncodes);
    for (int i = 0; i < ncodes; i++)
        codes.v.list[i + 1] = int_var(language_type_code(f.prototype[i]));
    Var d = new_list(4);
    d.v.list[1] = str_dup_var(f.name);
    d.v.list[2] = int_var(f.minargs);
    d.v.list[3] = int_var(f.maxargs);
    d.v.list[4] = codes;
    return d;
}

} // namespace

static package bf_function_info(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (args.has(1)) {
        unsigned n = number_func_by_name(args.str(1));
        if (n >= bf_table.size()) return make_error_pack(E_INVARG);
        return make_var_pack(function_description(bf_table[n]));
    }
    Var r = new_list(static_cast<int>(bf_table.size()));
    for (size_t i = 0; i < bf_table.size(); i++)
        r.v.list[i + 1] = function_description(bf_table[i]);
    return make_var_pack(r);
}

static package bf_load_server_options(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    load_server_options();
    return no_var_pack();
}

constexpr bf_spec functions_builtins[] = {
    {"function_info", 0, 1, bf_function_info, {TYPE_STR}},
    {"load_server_options", 0, 0, bf_load_server_options},
};

void register_functions() { register_builtins(functions_builtins); }

Var builtin_caller_this() { return caller(); }

int start_eval_frame(Program *prog) { return setup_activ_for_eval(prog); }

int numeric_verbname_strings() { return server_flag_option("support_numeric_verbname_strings", 0); }

error call_verb_from_builtin(Var obj, const char *vname, Var args) {
    Objid recv = obj.type == TYPE_OBJ ? obj.v.obj : NOTHING;
    error e = call_verb(recv, vname, obj, args, 0);
    if (e != E_NONE) free_var(args);
    return e;
}

// The areas in the order of bi_function_names, one a line; an area not built yet has no
// entry here.
constexpr void (*area_registrations[])() = {
    // clang-format off
    register_gc,
    register_collection,
    register_disassemble,
    register_extensions,
    register_execute,
    register_functions,
    register_list,
    register_log,
    register_map,
    register_numbers,
    register_objects,
    register_property,
    register_server,
    register_tasks,
    register_verbs,
    register_yajl,
    register_base64,
    register_fileio,
    register_system,
    register_exec,
    register_crypto,
    register_sqlite,
    register_pcre,
    register_background,
    register_waif,
    register_simplexnoise,
    register_argon2,
    register_spellcheck,
    register_curl,
    // clang-format on
};

void register_bi_functions() {
    for (void (*register_area)() : area_registrations) register_area();
}
