// The is_member() built-in: the position of a value in a list, or of the first entry holding
// it in a map, with case mattering unless asked otherwise.
#include "runtime/collection.h"

#include "runtime/list.h"
#include "runtime/utils.h"

package bf_is_member(Var arglist, unsigned char, void *, Objid) {
    Var value = arglist.v.list[1], collection = arglist.v.list[2];
    int case_matters = list_length(arglist) < 3 || is_true(arglist.v.list[3]);
    package p = collection.is_collection()
                    ? make_int_pack(ismember(value, collection, case_matters))
                    : make_error_pack(E_INVARG);
    free_var(arglist);
    return p;
}

constexpr bf_spec collection_builtins[] = {
    {"is_member", 2, 3, bf_is_member, {TYPE_ANY, TYPE_ANY, TYPE_INT}},
};

void register_collection() { register_builtins(collection_builtins); }
