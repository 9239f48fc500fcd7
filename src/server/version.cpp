// The server's version and the version report: a fixed tree of the version, the system and
// the build settings, made once on its first use and searched by "/"-separated paths.
#include "server/version.h"

#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// These three numbers feed both the version text and the tree's "major", "minor" and "release"
// entries, so the text and the numbers cannot disagree.
constexpr Num VERSION_MAJOR = 2;
constexpr Num VERSION_MINOR = 0;
constexpr Num VERSION_RELEASE = 0;
// Joined straight onto the release number, which is why the underscore is part of the text: 2, 0,
// 0 and this suffix give "2.0.0_dev".
constexpr const char VERSION_EXT[] = "_dev";
constexpr const char SOURCE_URL[] = "https://vantorel.invalid/vantorel.git";

// A build setting as the option table reports it: on ({0}), off (#-1), or a value.
struct build_setting {
    // Says which of number, text and real holds the setting; setting_value reads that field and
    // ignores the others, which keep their defaults.
    enum kind_t { ON, OFF, NUMBER, TEXT, REAL } kind;
    const char *key;
    Num number = 0;
    const char *text = nullptr;
    double real = 0;
};

constexpr build_setting on(const char *key) { return {build_setting::ON, key}; }
constexpr build_setting off(const char *key) { return {build_setting::OFF, key}; }
constexpr build_setting number(const char *key, Num n) { return {build_setting::NUMBER, key, n}; }
constexpr build_setting text(const char *key, const char *t) {
    return {build_setting::TEXT, key, 0, t};
}
constexpr build_setting real(const char *key, double d) {
    return {build_setting::REAL, key, 0, nullptr, d};
}

// The order here is the order of the "options" list. select stops at the first match, so a key
// entered twice would hide its second value. A number of 0 is reported as 0, which is not the same
// answer as an off setting's #-1.
constexpr build_setting build_settings[] = {
    text("NETWORK_PROTOCOL", "NP_TCP"),
    number("DEFAULT_PORT", 7777),
    text("NETWORK_STYLE", "NS_BSD"),
    text("MPLEX_STYLE", "MP_POLL"),
    text("OUTBOUND_NETWORK", "ON"),
    number("DEFAULT_CONNECT_TIMEOUT", 300),
    number("MAX_QUEUED_OUTPUT", 65536),
    number("MAX_QUEUED_INPUT", 65536),
    number("MAX_LINE_BYTES", 5242880),
    on("PLAYER_HUH"),
    off("OWNERSHIP_QUOTA"),
    off("ONLY_32_BITS"),
    on("SAFE_RECYCLE"),
    number("NO_NAME_LOOKUP", 0),
    off("UNFORKED_CHECKPOINTS"),
    on("BYTECODE_REDUCE_REF"),
    on("STRING_INTERNING"),
    on("MEMO_STRLEN"),
    on("MEMO_VALUE_BYTES"),
    on("ENABLE_GC"),
    on("USE_ANCESTOR_CACHE"),
    off("UNSAFE_FIO"),
    off("THREAD_ARGON2"),
    on("LOG_COMMANDS"),
    on("LOG_CODE_CHANGES"),
    on("LOG_EVALS"),
    on("LOG_GC_STATS"),
    on("COLOR_LOGS"),
    on("INCLUDE_RT_VARS"),
    number("SAVE_FINISHED_TASKS", 15),
    on("INPUT_APPLY_BACKSPACE"),
    off("IGNORE_PROP_PROTECTED"),
    text("OUT_OF_BAND_PREFIX", "#$#"),
    text("OUT_OF_BAND_QUOTE_PREFIX", "#$\""),
    number("MINIMUM_SEED_ENTROPY", 32),
    number("DEFAULT_MAX_STACK_DEPTH", 50),
    number("DEFAULT_FG_TICKS", 60000),
    number("DEFAULT_BG_TICKS", 30000),
    number("DEFAULT_FG_SECONDS", 5),
    number("DEFAULT_BG_SECONDS", 3),
    number("PATTERN_CACHE_SIZE", 20),
    number("PCRE_PATTERN_CACHE_SIZE", 20),
    number("DEFAULT_MAX_STRING_CONCAT", DEFAULT_MAX_VALUE_BYTES),
    number("MIN_STRING_CONCAT_LIMIT", 1021),
    number("DEFAULT_MAX_LIST_VALUE_BYTES", DEFAULT_MAX_VALUE_BYTES),
    number("MIN_LIST_VALUE_BYTES_LIMIT", 1021),
    number("DEFAULT_MAX_MAP_VALUE_BYTES", DEFAULT_MAX_VALUE_BYTES),
    number("MIN_MAP_VALUE_BYTES_LIMIT", 1021),
    number("JSON_MAX_PARSE_DEPTH", 1000),
    number("EXEC_MAX_PROCESSES", 256),
    number("FILE_IO_BUFFER_LENGTH", 4096),
    number("FILE_IO_MAX_FILES", 256),
    real("DEFAULT_LAG_THRESHOLD", 5.0),
    on("WAIF_DICT"),
    number("TOTAL_BACKGROUND_THREADS", 2),
    number("DEFAULT_THREAD_MODE", 1),
};

Var setting_value(const build_setting &s) {
    switch (s.kind) {
    case build_setting::ON: {
        Var v = new_list(1);
        v.v.list[1] = int_var(0);
        return v;
    }
    case build_setting::OFF:
        return obj_var(NOTHING);
    case build_setting::NUMBER:
        return int_var(s.number);
    case build_setting::TEXT:
        return str_dup_var(s.text);
    case build_setting::REAL:
        return float_var(s.real);
    }
    // Reached only if kind holds none of the five enumerators, each of which returns above.
    return int_var(0);
}

// Puts value into the pair without taking another reference: the caller hands its own over and
// must not free it afterwards.
Var pair(const char *key, Var value) {
    Var p = new_list(2);
    p.v.list[1] = str_dup_var(key);
    p.v.list[2] = value;
    return p;
}

// Turns each setting into a {key, value} pair, the shape select searches. DEFAULT_PORT becomes
// {"DEFAULT_PORT", 7777}, so the path "options/DEFAULT_PORT" answers 7777, while
// "options/ENABLE_GC" answers {0}.
Var option_table() {
    Var table = new_list(0);
    for (const build_setting &s : build_settings) table = listappend(table, pair(s.key, setting_value(s)));
    return table;
}

Var source_table() {
    const std::pair<const char *, const char *> entries[] = {
        {"vcs", "git"}, {"vcs_version", ""}, {"commit", "N/A"}, {"branch", "N/A"}, {"url", SOURCE_URL},
    };
    Var table = new_list(0);
    for (const auto &[key, value] : entries) table = listappend(table, pair(key, str_dup_var(value)));
    return table;
}

// The system's name, or "unknown" when uname fails.
const char *operating_system_name() {
    // Static because the returned pointer leads into this buffer, which must outlive the call.
    static utsname names;
    return uname(&names) == 0 ? names.sysname : "unknown";
}

Var make_version_tree() {
    const std::pair<const char *, Var> top[] = {
        {"major", int_var(VERSION_MAJOR)},
        {"minor", int_var(VERSION_MINOR)},
        {"release", int_var(VERSION_RELEASE)},
        {"ext", str_dup_var(VERSION_EXT)},
        {"string", str_dup_var(server_version_string())},
        {"os", str_dup_var(operating_system_name())},
        {"features", new_list(0)},
        {"options", option_table()},
        {"source", source_table()},
    };
    Var tree = new_list(0);
    // The references made for top move into the pairs and from there into the tree, so top has
    // nothing left to free.
    for (const auto &[key, value] : top) tree = listappend(tree, pair(key, value));
    return tree;
}

// Kept for the life of the process.
Var version_tree() {
    // Built on the first call and shared by later ones. The caller gets no reference of its own,
    // so a value passed further out needs var_ref, as in server_version_full.
    static Var tree = make_version_tree();
    return tree;
}

// Compares exact bytes, so letter case counts. The segment is a stretch of a longer path with no
// terminator of its own; comparing lengths first keeps "maj" from matching "major" and keeps
// memcmp inside both texts.
bool same_text(Var v, const char *segment, size_t length) {
    return v.type == TYPE_STR && static_cast<size_t>(memo_strlen(v.v.str)) == length &&
           memcmp(v.v.str, segment, length) == 0;
}

// The element of list that the segment selects: a pair's value or the matching STR itself.
bool select(Var list, const char *segment, size_t length, Var *selected) {
    // Elements are numbered from 1 and the first match wins. What is selected is still owned by
    // the list, as no reference is taken.
    for (Num i = 1; i <= list_length(list); i++) {
        Var e = list.v.list[i];
        if (same_text(e, segment, length)) {
            *selected = e;
            return true;
        }
        // The size and type tests come before the key is read, so elements of other shapes, such
        // as the 0 inside {0}, are passed over.
        if (e.type == TYPE_LIST && list_length(e) == 2 && same_text(e.v.list[1], segment, length)) {
            *selected = e.v.list[2];
            return true;
        }
    }
    return false;
}

} // namespace

const char *server_version_string() {
    // Static so that the returned pointer stays good for the life of the process.
    static const std::string text = std::to_string(VERSION_MAJOR) + "." + std::to_string(VERSION_MINOR) +
                                    "." + std::to_string(VERSION_RELEASE) + VERSION_EXT;
    return text.c_str();
}

// Walks down from the root, one select per segment: "source/vcs" selects the source table and then
// its "git". The result is written on success alone, so a false answer leaves the caller's
// variable as it was.
bool server_version_full(Var path, Var *result) {
    Var current = version_tree();
    if (path.type != TYPE_STR || path.v.str[0] == '\0') {
        *result = var_ref(current);
        return true;
    }
    const char *at = path.v.str;
    for (;;) {
        // The length up to the next "/" or the end of the path. A leading "/" gives a length of 0,
        // which matches no key at the top of the tree.
        size_t length = strcspn(at, "/");
        if (!select(current, at, length, &current)) return false;
        at += length;
        // A path that ends with "/" stops at the segment before it.
        if (at[0] == '\0' || at[1] == '\0') break;
        at++;
        // More path remains, so the value reached must be a list with something in it: "major/x"
        // stops here because 2 is a number, and "features/x" because that list is empty.
        if (current.type != TYPE_LIST || list_length(current) == 0) return false;
    }
    *result = var_ref(current);
    return true;
}

bool check_db_version(DB_Version version) { return version <= CURRENT_DB_VERSION; }
