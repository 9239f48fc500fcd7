// The built-in variable table and Names tables. Owns the master copies of the built-in names,
// made once and shared by every table.
#include "language/sym_table.h"

#include <algorithm>
#include <cstring>

#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/utils.h"

namespace {

constexpr builtin_variable builtin_vars[NUM_BUILTIN_SLOTS] = {
    {"NUM", 0, TYPE_INT, 0},          {"OBJ", 0, TYPE_INT, 1},
    {"STR", 0, TYPE_INT, 2},          {"LIST", 0, TYPE_INT, 4},
    {"ERR", 0, TYPE_INT, 3},          {"player", 0, TYPE_NONE, 0},
    {"this", 0, TYPE_NONE, 0},        {"caller", 0, TYPE_NONE, 0},
    {"verb", 0, TYPE_NONE, 0},        {"args", 0, TYPE_NONE, 0},
    {"argstr", 0, TYPE_NONE, 0},      {"dobj", 0, TYPE_NONE, 0},
    {"dobjstr", 0, TYPE_NONE, 0},     {"prepstr", 0, TYPE_NONE, 0},
    {"iobj", 0, TYPE_NONE, 0},        {"iobjstr", 0, TYPE_NONE, 0},
    {"INT", DBV_FLOAT, TYPE_INT, 0},  {"FLOAT", DBV_FLOAT, TYPE_INT, 9},
    {"MAP", DBV_MAP, TYPE_INT, 10},   {"ANON", DBV_ANON, TYPE_INT, 12},
    {"WAIF", DBV_WAIF, TYPE_INT, 13}, {"BOOL", DBV_BOOL, TYPE_INT, 14},
    {"true", DBV_BOOL, TYPE_BOOL, 1}, {"false", DBV_BOOL, TYPE_BOOL, 0},
};

constexpr bool slots_in_version_order() {
    for (int i = 1; i < NUM_BUILTIN_SLOTS; i++)
        if (builtin_vars[i].since < builtin_vars[i - 1].since) return false;
    return true;
}
static_assert(slots_in_version_order(), "each version's built-ins are a prefix of the slots");

const char *master_names[NUM_BUILTIN_SLOTS];

const char *master_name(int slot) {
    if (!master_names[slot]) master_names[slot] = str_dup(builtin_vars[slot].name);
    return master_names[slot];
}

uint32_t bucket_of(const Names *t, const char *name) {
    return str_hash(name) & (t->num_buckets - 1);
}

void link_slot(Names *t, int32_t slot) {
    uint32_t b = bucket_of(t, t->names[slot]);
    t->chain[slot] = t->buckets[b];
    t->buckets[b] = slot;
}

void unlink_slot(Names *t, int32_t slot) {
    int32_t *link = &t->buckets[bucket_of(t, t->names[slot])];
    while (*link != slot)
        link = &t->chain[*link];
    *link = t->chain[slot];
}

// Room for max_size names; the bucket count, a power of two, keeps up with it.
void make_room(Names *t, uint32_t max_size) {
    t->names = static_cast<const char **>(myrealloc(t->names, sizeof(char *) * max_size, M_NAMES));
    t->chain = static_cast<int32_t *>(myrealloc(t->chain, sizeof(int32_t) * max_size, M_NAMES));
    t->max_size = max_size;
    if (t->num_buckets >= max_size) return;
    while (t->num_buckets < max_size)
        t->num_buckets *= 2;
    myfree(t->buckets, M_NAMES);
    t->buckets = static_cast<int32_t *>(mymalloc(sizeof(int32_t) * t->num_buckets, M_NAMES));
    for (uint32_t b = 0; b < t->num_buckets; b++)
        t->buckets[b] = -1;
    for (uint32_t slot = 0; slot < t->size; slot++)
        link_slot(t, slot);
}

Names *new_names(uint32_t max_size) {
    auto *t = static_cast<Names *>(mymalloc(sizeof(Names), M_NAMES));
    *t = Names{};
    t->num_buckets = 1;
    t->buckets = static_cast<int32_t *>(mymalloc(sizeof(int32_t), M_NAMES));
    t->buckets[0] = -1;
    make_room(t, max_size > 0 ? max_size : 1);
    return t;
}

void append_name(Names *t, const char *name) {
    if (t->size == t->max_size) make_room(t, t->max_size * 2);
    t->names[t->size] = name;
    link_slot(t, t->size);
    t->size++;
}

} // namespace

const builtin_variable &builtin_var(int slot) {
    return builtin_vars[slot];
}

unsigned first_user_slot(DB_Version version) {
    unsigned n = 0;
    while (n < NUM_BUILTIN_SLOTS && builtin_vars[n].since <= version)
        n++;
    return n;
}

namespace {

template <typename T> T *copy_array(const T *from, uint32_t n) {
    auto *to = static_cast<T *>(mymalloc(sizeof(T) * n, M_NAMES));
    std::copy(from, from + n, to);
    return to;
}

// The table of each version's built-in names, made once: every compile starts from a copy,
// with room for a small program's own names before the table grows.
constexpr uint32_t USER_NAMES_ROOM = 24;
Names *builtin_tables[CURRENT_DB_VERSION + 1];

const Names &builtin_table(DB_Version version) {
    Names *&t = builtin_tables[std::min(version, CURRENT_DB_VERSION)];
    if (!t) {
        unsigned n = first_user_slot(version);
        t = new_names(n + USER_NAMES_ROOM);
        for (unsigned slot = 0; slot < n; slot++)
            append_name(t, str_ref(master_name(slot)));
    }
    return *t;
}

} // namespace

Names *new_builtin_names(DB_Version version) {
    const Names &from = builtin_table(version);
    auto *t = static_cast<Names *>(mymalloc(sizeof(Names), M_NAMES));
    *t = from;
    t->names = copy_array(from.names, from.max_size);
    t->chain = copy_array(from.chain, from.max_size);
    t->buckets = copy_array(from.buckets, from.num_buckets);
    for (uint32_t slot = 0; slot < t->size; slot++) str_ref(t->names[slot]);
    return t;
}

int find_name(Names *names, const char *name) {
    int found = -1;
    for (int32_t slot = names->buckets[bucket_of(names, name)]; slot >= 0;
         slot = names->chain[slot])
        if (ascii_strcasecmp(names->names[slot], name) == 0 && (found < 0 || slot < found))
            found = slot;
    return found;
}

int find_or_add_name(Names **names, const char *name) {
    int slot = find_name(*names, name);
    if (slot >= 0) return slot;
    append_name(*names, str_dup(name));
    return static_cast<int>((*names)->size - 1);
}

void rename_name(Names *names, int slot, const char *spelling) {
    unlink_slot(names, slot);
    free_str(names->names[slot]);
    names->names[slot] = str_dup(spelling);
    link_slot(names, slot);
}

static void free_index(Names *names) {
    myfree(names->buckets, M_NAMES);
    myfree(names->chain, M_NAMES);
    myfree(names, M_NAMES);
}

void free_names(Names *names) {
    for (uint32_t slot = 0; slot < names->size; slot++)
        free_str(names->names[slot]);
    myfree(names->names, M_NAMES);
    free_index(names);
}

void names_to_program(Names *names, Program *prog) {
    prog->var_names = names->names;
    prog->num_var_names = names->size;
    free_index(names);
}
