// The is_member() built-in: the position of a value in a list, or of the first entry holding
// it in a map, with case mattering unless asked otherwise.
#include "runtime/collection.h"

#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/utils.h"

static package bf_is_member(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var collection = args[2];
    if (!collection.is_collection()) return make_error_pack(E_INVARG);
    bool case_matters = !args.has(3) || args.flag(3);
    return make_int_pack(ismember(args[1], collection, case_matters));
}

constexpr bf_spec collection_builtins[] = {
    {"is_member", 2, 3, bf_is_member, {TYPE_ANY, TYPE_ANY, TYPE_INT}},
};

void register_collection() { register_builtins(collection_builtins); }
