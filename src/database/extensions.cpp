// The callable-verb cache's statistics built-ins, for wizards: verb_cache_stats() answers the
// counters and chain lengths, log_cache_stats() writes them to the log.
#include "database/extensions.h"

#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "runtime/package.h"

static package bf_log_cache_stats(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    db_log_cache_stats();
    return no_var_pack();
}

static package bf_verb_cache_stats(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return make_var_pack(db_verb_cache_stats());
}

constexpr bf_spec extension_builtins[] = {
    {"log_cache_stats", 0, 0, bf_log_cache_stats},
    {"verb_cache_stats", 0, 0, bf_verb_cache_stats},
};

void register_extensions() {
    register_builtins(extension_builtins);
}
