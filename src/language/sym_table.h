// Variable names while a program is compiled: the built-in variables of each language version
// in slot order, and the Names table with its case-insensitive hash index.
#pragma once

#include <cstdint>

#include "language/program.h"
#include "runtime/structures.h"

enum builtin_slot : int32_t {
    SLOT_NUM,
    SLOT_OBJ,
    SLOT_STR,
    SLOT_LIST,
    SLOT_ERR,
    SLOT_PLAYER,
    SLOT_THIS,
    SLOT_CALLER,
    SLOT_VERB,
    SLOT_ARGS,
    SLOT_ARGSTR,
    SLOT_DOBJ,
    SLOT_DOBJSTR,
    SLOT_PREPSTR,
    SLOT_IOBJ,
    SLOT_IOBJSTR,
    SLOT_INT,
    SLOT_FLOAT,
    SLOT_MAP,
    SLOT_ANON,
    SLOT_WAIF,
    SLOT_BOOL,
    SLOT_TRUE,
    SLOT_FALSE,
    NUM_BUILTIN_SLOTS
};

// A built-in variable: its name, the version that added it, and the constant that
// fill_in_rt_consts stores (const_type TYPE_NONE: the caller sets the value).
struct builtin_variable {
    const char *name;
    DB_Version since;
    var_type const_type;
    Num const_value;
};
const builtin_variable &builtin_var(int slot);

// The number of built-in names at this version: the first slot for a program's own variables.
unsigned first_user_slot(DB_Version version);

// A slot's place in the index: its name's hash, and the next slot of its chain (-1 ends it).
struct name_link {
    uint32_t hash;
    int32_t next;
};

struct Names {
    uint32_t size;
    uint32_t max_size;
    const char **names; // M_NAMES; slot n is names[n], one reference each
    // Index: bucket heads and one link per slot, -1 ending a chain.
    uint32_t num_buckets;
    int32_t *buckets;
    name_link *links;
};

// A table of the version's built-in names (each shared with the master copy, one reference
// more), with room for a few more.
Names *new_builtin_names(DB_Version version);
// The first slot whose name equals name ignoring case, or -1.
int find_name(Names *names, const char *name);
// The slot of an equal name (case ignored), else a copy of name appended in the next slot;
// the first spelling met stays.
int find_or_add_name(Names **names, const char *name);
// Gives slot a copy of a new spelling (the parser's renaming of keyword-like names).
void rename_name(Names *names, int slot, const char *spelling);
void free_names(Names *names);
// The program takes the names as its var_names; the table itself is freed.
void names_to_program(Names *names, Program *prog);
