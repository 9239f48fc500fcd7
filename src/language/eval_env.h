// Runtime variable environments: one value slot per variable of a program, with the type
// constants filled in per language version.
#pragma once

#include "language/program.h"
#include "runtime/structures.h"

// n slots, all NONE. Up to 32 slots come from a pool of 32-slot blocks; a block new from the
// allocator has all 32 set.
Var *new_rt_env(unsigned n);

// The pool's free blocks, linked through their first slot; main-thread state.
extern Var *free_rt_envs;
// A pooled block whose 32 slots the caller fills: new_rt_env(0) without the call.
inline Var *new_unfilled_rt_env() {
    Var *env = free_rt_envs;
    if (!env) return new_rt_env(0);
    free_rt_envs = static_cast<Var *>(env[0].v.ptr);
    return env;
}
// Gives back a pooled block whose values are gone: free_rt_env(env, 0) without the call.
inline void give_back_rt_env(Var *env) {
    env[0].v.ptr = free_rt_envs;
    free_rt_envs = env;
}
// A new environment holding the same n values, each with one more reference.
Var *copy_rt_env(Var *env, unsigned n);
// Releases the n values; blocks of up to 32 slots go back to the pool, larger ones are freed.
void free_rt_env(Var *env, unsigned n);
// Stores the type constants (and true/false) of the built-in slots that exist at version.
void fill_in_rt_consts(Var *env, DB_Version version);
void set_rt_env_obj(Var *env, int slot, Objid o);
// Takes over the caller's reference to s.
void set_rt_env_str(Var *env, int slot, const char *s);
// Stores v as it is; the environment takes over the reference.
void set_rt_env_var(Var *env, int slot, Var v);
