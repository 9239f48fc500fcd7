// Runtime environments. Owns the pool of free 32-slot blocks, linked through their first
// slot and kept for the life of the process; main-thread state.
#include "language/eval_env.h"

#include <algorithm>

#include "language/sym_table.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

static constexpr unsigned POOLED_SLOTS = 32;
Var *free_rt_envs = nullptr;

Var *new_rt_env(unsigned n) {
    Var *env;
    if (n <= POOLED_SLOTS && free_rt_envs) {
        env = free_rt_envs;
        free_rt_envs = static_cast<Var *>(env[0].v.ptr);
    } else {
        env = static_cast<Var *>(mymalloc(sizeof(Var) * std::max(n, POOLED_SLOTS), M_RT_ENV));
        // A new pooled block has every slot set: a later holder may read past its own n.
        if (n < POOLED_SLOTS) n = POOLED_SLOTS;
    }
    for (unsigned i = 0; i < n; i++)
        env[i] = none_var();
    return env;
}

Var *copy_rt_env(Var *env, unsigned n) {
    Var *copy = new_rt_env(n);
    for (unsigned i = 0; i < n; i++)
        copy[i] = var_ref(env[i]);
    return copy;
}

void free_rt_env(Var *env, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        free_var(env[i]);
    if (n > POOLED_SLOTS) {
        myfree(env, M_RT_ENV);
        return;
    }
    env[0].v.ptr = free_rt_envs;
    free_rt_envs = env;
}

void fill_in_rt_consts(Var *env, DB_Version version) {
    unsigned n = first_user_slot(version);
    for (unsigned slot = 0; slot < n; slot++) {
        const builtin_variable &b = builtin_var(slot);
        if (b.const_type == TYPE_INT) env[slot] = int_var(b.const_value);
        if (b.const_type == TYPE_BOOL) env[slot] = bool_var(b.const_value != 0);
    }
}

void set_rt_env_obj(Var *env, int slot, Objid o) {
    env[slot] = obj_var(o);
}

void set_rt_env_str(Var *env, int slot, const char *s) {
    env[slot] = str_var(s);
}

void set_rt_env_var(Var *env, int slot, Var v) {
    env[slot] = v;
}
