// The process environment as Vesk sees it: getenv() gives a wizard the value of an
// environment variable as a binary string.
#include "server/system.h"

#include <cstdlib>
#include <cstring>

#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/storage.h"

namespace {

package bf_getenv(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    const char *value = getenv(args.str(1));
    if (!value) return make_int_pack(0);
    return make_var_pack(str_dup_var(raw_bytes_to_binary(value, static_cast<int>(strlen(value)))));
}

constexpr bf_spec system_builtins[] = {
    {"getenv", 1, 1, bf_getenv, {TYPE_STR}},
};

} // namespace

void register_system() { register_builtins(system_builtins); }
