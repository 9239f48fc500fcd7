// Lists: slot 0 holds the length, slots 1..n the elements. Owns emptylist.
#include "runtime/list.h"

#include "runtime/storage.h"
#include "runtime/utils.h"

Var emptylist = [] {
    Var v;
    v.v.list = nullptr;
    v.type = TYPE_LIST;
    return v;
}();

static Var make_list_block(int n) {
    Var v;
    v.type = TYPE_LIST;
    v.v.list = static_cast<Var *>(mymalloc(sizeof(Var) * (static_cast<size_t>(n) + 1), M_LIST));
    v.v.list[0] = int_var(n);
    return v;
}

Var new_list(int n) {
    if (n > 0) return make_list_block(n);
    if (!emptylist.v.list) emptylist = make_list_block(0);
    return var_ref(emptylist);
}

void destroy_list(Var list) {
    for (Num i = 1; i <= list_length(list); i++) free_var(list.v.list[i]);
}

Var list_dup(Var list) {
    Num n = list_length(list);
    if (n == 0) return new_list(0);
    Var r = make_list_block(static_cast<int>(n));
    for (Num i = 1; i <= n; i++) r.v.list[i] = var_ref(list.v.list[i]);
    gc_set_color(r.v.list, gc_get_color(list.v.list));
    return r;
}

int list_sizeof(Var *list) { return collection_bytes(*list); }

int listequal(Var a, Var b, int case_matters) { return equality(a, b, case_matters); }
