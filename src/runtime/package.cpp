// Package makers, the argument view and the size-limit cache. Owns _server_int_option_cache.
#include "runtime/package.h"

#include <cstdio>
#include <cstring>

#include "runtime/builtin_names.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

package no_var_pack() {
    return make_int_pack(0);
}

package make_raise_pack(error e, const char *msg, Var value) {
    package p;
    p.kind = package::PACK_RAISE;
    p.u.raise.code = err_var(e);
    p.u.raise.msg = str_dup(msg);
    p.u.raise.value = value;
    return p;
}

package make_error_pack(error e) {
    return make_raise_pack(e, unparse_error(e), int_var(0));
}

package make_x_not_found_pack(error e, const char *name, Objid obj) {
    int n = snprintf(nullptr, 0, "%s: #%lld:%s()", unparse_error(e), (long long)obj, name);
    char *msg = static_cast<char *>(mymalloc(static_cast<size_t>(n) + 1, M_STRING_PTRS));
    snprintf(msg, static_cast<size_t>(n) + 1, "%s: #%lld:%s()", unparse_error(e), (long long)obj,
             name);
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

package tail_call_pack() {
    return make_call_pack(0, nullptr);
}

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

Num _server_int_option_cache[SERVER_OPTION_CACHE_SIZE] = {0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          0,
                                                          DEFAULT_MAX_VALUE_BYTES,
                                                          DEFAULT_MAX_VALUE_BYTES,
                                                          DEFAULT_MAX_VALUE_BYTES,
                                                          0};

package make_space_pack() {
    if (server_int_option_cached(SVO_MAX_CONCAT_CATCHABLE)) return make_error_pack(E_QUOTA);
    return make_abort_pack(ABORT_SECONDS);
}

// ---- the argument view ----

// One argument of a list being taken apart: a string, or a list or map that others still
// hold, loses its reference directly; anything else takes the general release.
static void release_argument(Var v) {
    if (!v.is_complex()) return;
    switch (v.type) {
    case TYPE_STR:
        free_str(v.v.str);
        return;
    case TYPE_LIST: case TYPE_MAP:
        if (v.v.ptr && v.v.ptr != emptylist.v.list && refcount_of(v.v.ptr) > 1) {
            delref(v.v.ptr);
            if (!gc_passes_over(v.v.ptr)) gc_possible_root(v);
            return;
        }
        break;
    default:
        break;
    }
    free_var(v);
}

// The arguments from i down to the first, then the block.
[[gnu::noinline]] static void release_arguments_from(Var l, Num i) {
    for (; i >= 1; i--) release_argument(l.v.list[i]);
    free_list_block(l);
}

// The usual case, a list that only the call holds, is taken apart here, last argument first
// as the general release does, without its list of pending releases, and its block goes back
// as the list's own (a small one to the kept blocks); a shared or buffered list takes the
// general release. Arguments that others still hold, those the handler has borrowed, are
// dropped without a call, so that a list of nothing else is taken apart without a frame.
bf_args::~bf_args() {
    Var l = list_;
    // A count of 1 and the buffered bit clear, in one test of the header word: the shared
    // empty list's count is saturated.
    constexpr uint32_t count_and_buffered = REFCOUNT_MASK | REFCOUNT_BUFFERED;
    if (l.type != TYPE_LIST || (*refcount_word(l.v.list) & count_and_buffered) != 1) {
        free_var(l);
        return;
    }
    Num i = list_length(l);
    while (i >= 1 && dropped_shared(l.v.list[i])) i--;
    if (i >= 1) release_arguments_from(l, i);
    else free_list_block(l);
}

int bf_args::str_length(int i) const {
    return memo_strlen(str(i));
}

bool bf_args::is_true_at(int i) const {
    return is_true(list_.v.list[i]);
}

Var bf_args::ref(int i) const {
    return var_ref(list_.v.list[i]);
}

Var bf_args::take(int i) {
    if (refcount_of(list_.v.list) != 1) return ref(i);
    Var v = list_.v.list[i];
    list_.v.list[i] = int_var(0);
    *memo_word(list_.v.list) = 0; // its size changed; recomputed if anyone asks
    return v;
}

Var bf_args::release() {
    Var l = list_;
    list_ = int_var(0);
    return l;
}

// ---- registration in the registry's order ----

static const bf_spec *find_entry(const char *name,
                                 std::initializer_list<std::span<const bf_spec>> tables) {
    for (std::span<const bf_spec> table : tables)
        for (const bf_spec &entry : table)
            if (strcmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

void register_builtins_in_order(const char *first, const char *last,
                                std::initializer_list<std::span<const bf_spec>> tables) {
    bool inside = false;
    for (const char *name : bi_function_names) {
        inside = inside || strcmp(name, first) == 0;
        if (!inside) continue;
        const bf_spec *entry = find_entry(name, tables);
        if (!entry) panic_vesk("REGISTER_FUNCTION: no handler for %s()", name);
        register_builtins({entry, 1});
        if (strcmp(name, last) == 0) return;
    }
    panic_vesk("REGISTER_FUNCTION: no built-ins from %s() to %s()", first, last);
}
