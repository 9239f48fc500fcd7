// The built-in variable table and Names tables. Owns the master copies of the built-in names,
// made once and shared by every table.
#include "language/sym_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/storage.h"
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

// Case is ignored by hashing each byte with its 0x20 bit set: that folds A-Z onto a-z, so names
// equal but for case hash alike (other bytes that fold together only share a chain).
uint32_t name_hash(const char *name) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = (h ^ (*p | 0x20u)) * 16777619u;
    return h;
}

int32_t &bucket_of(Names *t, uint32_t hash) {
    return t->buckets[hash & (t->num_buckets - 1)];
}

void link_slot(Names *t, int32_t slot, uint32_t hash) {
    int32_t &head = bucket_of(t, hash);
    t->links[slot] = {hash, head};
    head = slot;
}

void unlink_slot(Names *t, int32_t slot) {
    int32_t *link = &bucket_of(t, t->links[slot].hash);
    while (*link != slot)
        link = &t->links[*link].next;
    *link = t->links[slot].next;
}

// Room for max_size names; the bucket count, a power of two, keeps up with it.
void make_room(Names *t, uint32_t max_size) {
    t->names = static_cast<const char **>(myrealloc(t->names, sizeof(char *) * max_size, M_NAMES));
    t->links = static_cast<name_link *>(myrealloc(t->links, sizeof(name_link) * max_size, M_NAMES));
    t->max_size = max_size;
    if (t->num_buckets >= max_size) return;
    while (t->num_buckets < max_size)
        t->num_buckets *= 2;
    myfree(t->buckets, M_NAMES);
    t->buckets = static_cast<int32_t *>(mymalloc(sizeof(int32_t) * t->num_buckets, M_NAMES));
    for (uint32_t b = 0; b < t->num_buckets; b++)
        t->buckets[b] = -1;
    for (uint32_t slot = 0; slot < t->size; slot++)
        link_slot(t, slot, t->links[slot].hash);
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

void append_name(Names *t, const char *name, uint32_t hash) {
    if (t->size == t->max_size) make_room(t, t->max_size * 2);
    t->names[t->size] = name;
    link_slot(t, static_cast<int32_t>(t->size), hash);
    t->size++;
}

// Names are nearly always written the same way each time, so the exact comparison (the quicker)
// comes first.
bool same_name(const char *a, const char *b) {
    return strcmp(a, b) == 0 || ascii_strcasecmp(a, b) == 0;
}

// The first slot whose name equals name (of the given hash) ignoring case, or -1.
inline int find_hashed(const Names *t, const char *name, uint32_t hash) {
    int found = -1;
    for (int32_t slot = t->buckets[hash & (t->num_buckets - 1)]; slot >= 0;
         slot = t->links[slot].next)
        if (t->links[slot].hash == hash && same_name(t->names[slot], name) &&
            (found < 0 || slot < found))
            found = slot;
    return found;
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

// Room for room items, the first n copied from from (the rest are written before they are read).
template <typename T> T *copy_array(const T *from, uint32_t n, uint32_t room) {
    auto *to = static_cast<T *>(mymalloc(sizeof(T) * room, M_NAMES));
    std::copy(from, from + n, to);
    return to;
}

// A freed table's record and index, kept for the next compile when it is of a built-in table's
// size (a program's names never are: the program takes them). Compiles run on one thread, as
// the parser's state is global too.
Names *spare_index = nullptr;

void drop_index(Names *t) {
    myfree(t->buckets, M_NAMES);
    myfree(t->links, M_NAMES);
    myfree(t, M_NAMES);
}

// A record whose index has from's sizes, with from's index copied in.
Names *index_like(const Names &from) {
    Names *t = std::exchange(spare_index, nullptr);
    if (t && (t->num_buckets != from.num_buckets || t->max_size != from.max_size)) {
        drop_index(t);
        t = nullptr;
    }
    if (!t) {
        t = static_cast<Names *>(mymalloc(sizeof(Names), M_NAMES));
        t->links = static_cast<name_link *>(mymalloc(sizeof(name_link) * from.max_size, M_NAMES));
        t->buckets = static_cast<int32_t *>(mymalloc(sizeof(int32_t) * from.num_buckets, M_NAMES));
    }
    std::copy(from.links, from.links + from.size, t->links);
    std::copy(from.buckets, from.buckets + from.num_buckets, t->buckets);
    t->size = from.size;
    t->max_size = from.max_size;
    t->num_buckets = from.num_buckets;
    return t;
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
            append_name(t, str_ref(master_name(slot)), name_hash(builtin_vars[slot].name));
    }
    return *t;
}

} // namespace

Names *new_builtin_names(DB_Version version) {
    const Names &from = builtin_table(version);
    Names *t = index_like(from);
    t->names = copy_array(from.names, from.size, from.max_size);
    for (uint32_t slot = 0; slot < t->size; slot++) str_ref(t->names[slot]);
    return t;
}

int find_name(Names *names, const char *name) {
    return find_hashed(names, name, name_hash(name));
}

int find_or_add_name(Names **names, const char *name) {
    uint32_t hash = name_hash(name);
    int slot = find_hashed(*names, name, hash);
    if (slot >= 0) return slot;
    append_name(*names, str_dup(name), hash);
    return static_cast<int>((*names)->size - 1);
}

void rename_name(Names *names, int slot, const char *spelling) {
    unlink_slot(names, slot);
    free_str(names->names[slot]);
    names->names[slot] = str_dup(spelling);
    link_slot(names, slot, name_hash(spelling));
}

static void free_index(Names *names) {
    if (spare_index) drop_index(spare_index);
    spare_index = nullptr;
    if (names->max_size <= NUM_BUILTIN_SLOTS + USER_NAMES_ROOM)
        spare_index = names;
    else
        drop_index(names);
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
