// Built-in functions: the package makers. The registry itself comes with the interpreter.
#include "interpreter/functions.h"

#include <cstdio>
#include <cstring>

#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

package make_var_pack(Var v) {
    package p;
    p.kind = package::PACK_VALUE;
    p.u.ret = v;
    return p;
}

package make_int_pack(Num n) { return make_var_pack(int_var(n)); }

package make_float_pack(double d) { return make_var_pack(float_var(d)); }

package no_var_pack() { return make_int_pack(0); }

package make_raise_pack(error e, const char *msg, Var value) {
    package p;
    p.kind = package::PACK_RAISE;
    p.u.raise.code = err_var(e);
    p.u.raise.msg = str_dup(msg);
    p.u.raise.value = value;
    return p;
}

package make_error_pack(error e) { return make_raise_pack(e, unparse_error(e), zero); }

package make_x_not_found_pack(error e, const char *name, Objid obj) {
    int n = snprintf(nullptr, 0, "%s: #%lld:%s()", unparse_error(e), (long long)obj, name);
    char *msg = static_cast<char *>(mymalloc(static_cast<size_t>(n) + 1, M_STRING_PTRS));
    snprintf(msg, static_cast<size_t>(n) + 1, "%s: #%lld:%s()", unparse_error(e), (long long)obj, name);
    Var value = new_list(2);
    value.v.list[1] = obj_var(obj);
    value.v.list[2] = str_dup_var(name);
    package p = make_raise_pack(e, msg, value);
    myfree(msg, M_STRING_PTRS);
    return p;
}

package make_call_pack(unsigned char pc, void *data) {
    package p;
    p.kind = package::PACK_CALL;
    p.u.call.pc = pc;
    p.u.call.data = data;
    return p;
}

package tail_call_pack() { return make_call_pack(0, nullptr); }

package make_suspend_pack(suspender proc, void *data) {
    package p;
    p.kind = package::PACK_SUSPEND;
    p.u.susp.proc = proc;
    p.u.susp.data = data;
    return p;
}

package make_abort_pack(abort_reason reason) {
    package p;
    p.kind = package::PACK_ABORT;
    p.u.reason = reason;
    return p;
}

// Until the options are loaded, the size limits hold the clamped defaults.
Num _server_int_option_cache[SERVER_OPTION_CACHE_SIZE] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                          64537861, 64537861, 64537861, 0};

package make_space_pack() {
    if (server_int_option_cached(SVO_MAX_CONCAT_CATCHABLE)) return make_error_pack(E_QUOTA);
    return make_abort_pack(ABORT_SECONDS);
}

// Stand-ins until the registry exists: no built-in is registered.
unsigned number_func_by_name(const char *) { return static_cast<unsigned>(-1); }
const char *name_func_by_num(unsigned) { return "no such function"; }
