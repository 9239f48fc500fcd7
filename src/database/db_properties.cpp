// Properties. Owns each object's definitions and value slots and the layout that ties a slot
// to its definition: the lookup by name with clear values and the built-in properties,
// adding, deleting and renaming definitions with the re-layout of every descendant, and the
// property check and re-layout of a change of parents. Every search keeps a visited set or a
// map of blocks, so none is worse than linear in the links and definitions it reads.
#include "database/db_properties.h"

#include <array>
#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/db_objects.h"
#include "database/waif.h"
#include "runtime/list.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/utils.h"

namespace {

constexpr int32_t INITIAL_PROPDEFS = 8;

// ---- records and names ----

Object *record_of(Var v) {
    if (v.type == TYPE_OBJ) return dbpriv_find_object(v.v.obj);
    if (v.type == TYPE_ANON) return v.v.anon;
    return nullptr;
}

// Callers guarantee the object; a broken guarantee ends the server here, not in a stray read.
Object *must_record(Var v) {
    Object *o = record_of(v);
    if (!o) panic_vesk("Properties: no object in a value of type %d", v.type);
    return o;
}

int32_t name_hash(const char *name) { return static_cast<int32_t>(str_hash(name)); }

// The index of name among o's own definitions, or -1.
int32_t own_index(const Object *o, const char *name, int32_t hash) {
    for (int32_t i = 0; i < o->propdefs.cur; i++) {
        const Propdef &d = o->propdefs.l[i];
        if (d.hash == hash && ascii_strcasecmp(d.name, name) == 0) return i;
    }
    return -1;
}

// The form under which names meet in a set: ASCII case folded, as the hash folds it.
std::string folded(const char *name) {
    std::string s(name);
    for (char &c : s) c = static_cast<char>(ascii_tolower(static_cast<unsigned char>(c)));
    return s;
}

void add_own_names(const Object *o, std::unordered_set<std::string> *names) {
    for (int32_t i = 0; i < o->propdefs.cur; i++) names->insert(folded(o->propdefs.l[i].name));
}

// Calls fn on each object the list holds; the list is released afterwards.
template <typename F> void for_each_record(Var list, F fn) {
    for (Num i = 1; i <= list_length(list); i++)
        if (Object *o = record_of(list.v.list[i])) fn(o);
    free_var(list);
}

// Whether obj or one of its descendants defines name itself.
bool defined_at_or_below(Var obj, const char *name, int32_t hash) {
    if (own_index(must_record(obj), name, hash) >= 0) return true;
    bool found = false;
    for_each_record(db_descendants(obj, false), [&](Object *d) { found = found || own_index(d, name, hash) >= 0; });
    return found;
}

// ---- built-in properties ----

constexpr std::array<const char *, BP_CONTENTS> builtin_names = {
    "name", "owner", "programmer", "wizard", "r", "w", "f", "a", "location", "last_move", "contents",
};

// The flag bits behind BP_PROGRAMMER .. BP_A.
constexpr db_object_flag builtin_flags[] = {
    OBJFLAG_PROGRAMMER, OBJFLAG_WIZARD, OBJFLAG_READ, OBJFLAG_WRITE, OBJFLAG_FERTILE, OBJFLAG_ANONYMOUS,
};

bool is_flag_property(int b) { return b >= BP_PROGRAMMER && b <= BP_A; }

int built_in_number(const char *name, int32_t hash) {
    static const auto hashes = [] {
        std::array<int32_t, BP_CONTENTS> h{};
        for (size_t i = 0; i < h.size(); i++) h[i] = name_hash(builtin_names[i]);
        return h;
    }();
    for (size_t i = 0; i < hashes.size(); i++)
        if (hashes[i] == hash && ascii_strcasecmp(builtin_names[i], name) == 0) return static_cast<int>(i) + 1;
    return BP_NONE;
}

// A new reference to the field behind built-in b (a plain value for the owner and flags).
Var built_in_value(const Object *o, int b) {
    switch (b) {
    case BP_NAME: return str_var(o->name ? str_ref(o->name) : empty_string());
    case BP_OWNER: return obj_var(o->owner);
    case BP_LOCATION: return var_ref(o->location);
    case BP_LAST_MOVE: return var_ref(o->last_move);
    case BP_CONTENTS: return var_ref(o->contents);
    default: return int_var(dbpriv_object_has_flag(o, builtin_flags[b - BP_PROGRAMMER]));
    }
}

void set_built_in(Object *o, int b, Var value) {
    if (b < BP_NAME || b > BP_CONTENTS) panic_vesk("Unknown built-in property in DB_SET_PROPERTY_VALUE!");
    if (is_flag_property(b)) {
        db_object_flag f = builtin_flags[b - BP_PROGRAMMER];
        if (is_true(value)) dbpriv_set_object_flag(o, f);
        else dbpriv_clear_object_flag(o, f);
        free_var(value);
    } else if (b == BP_NAME && value.type == TYPE_STR) {
        dbpriv_set_object_name(o, value.v.str);
    } else if (b == BP_OWNER && value.type == TYPE_OBJ) {
        o->owner = value.v.obj;
    } else {
        panic_vesk("Inappropriate value in DB_SET_PROPERTY_VALUE!");
    }
}

Pval *slot_of(db_prop_handle h, const char *operation) {
    if (h.built_in) panic_vesk("Built-in property in %s!", operation);
    return static_cast<Pval *>(h.ptr);
}

// ---- where a definer's block lies ----

// The place of definer d's block in an object's layout: d's 1-based position in
// db_ancestors(object, true) (0 when d is not there) and the offset of its first slot.
struct block_at {
    Num position;
    Num offset;
};

block_at find_block(const Object *d, Var obj) {
    const Object *o = record_of(obj);
    if (!o) return {0, -1};
    if (o == d) return {1, 0};
    block_at found{0, -1};
    Num offset = o->propdefs.cur, position = 1;
    for_each_record(db_ancestors(obj, false), [&](Object *a) {
        position++;
        if (a == d && !found.position) found = {position, offset};
        offset += a->propdefs.cur;
    });
    return found;
}

typedef std::unordered_map<const Object *, Num> block_map;

// Each definer's block offset in the layout of `ancestors` (the object first); the slot count.
Num block_offsets(Var ancestors, block_map *blocks) {
    Num offset = 0;
    for (Num i = 1; i <= list_length(ancestors); i++) {
        const Object *d = must_record(ancestors.v.list[i]);
        if (blocks) blocks->emplace(d, offset);
        offset += d->propdefs.cur;
    }
    return offset;
}

// How many objects db_ancestors(obj, true) holds.
Num layout_length(Var obj) {
    Var ancestors = db_ancestors(obj, false);
    Num n = list_length(ancestors) + 1;
    free_var(ancestors);
    return n;
}

// One step of the clear-value walk from q, whose layout holds d's block at `at`: q's first
// parent whose layout holds d's block, with the block's place there. The first parent's
// layout is the segment of q's own that follows q's block, so only a later parent needs a
// search of its own; a deep chain of single parents costs one step each.
std::pair<Object *, block_at> step_toward(const Object *q, const Object *d, block_at at) {
    Var parents = q->parents;
    Num n = parents.type == TYPE_LIST ? list_length(parents) : 1;
    for (Num i = 1; i <= n; i++) {
        Var p = parents.type == TYPE_LIST ? parents.v.list[i] : parents;
        Object *po = p.type == TYPE_OBJ ? dbpriv_find_object(p.v.obj) : nullptr;
        if (!po) continue;
        if (i == 1) {
            if (at.position >= 2 && at.position <= 1 + layout_length(p))
                return {po, {at.position - 1, at.offset - q->propdefs.cur}};
            continue;
        }
        if (block_at b = find_block(d, p); b.position) return {po, b};
    }
    return {nullptr, {0, -1}};
}

// Slot k of d's block in obj's layout (at `at`), a clear value resolved: the first value that
// is not clear on the way up toward d. The way takes at most one step per object of obj's
// layout (`length` of them), which bounds it even where a definer's own slot was left clear.
Var effective_value(Var obj, const Object *d, Num k, block_at at, Num length) {
    const Object *o = must_record(obj);
    Var value = o->propvals[at.offset + k].value;
    for (Num steps = length; value.type == TYPE_CLEAR && o != d && steps > 0; steps--) {
        auto [parent, there] = step_toward(o, d, at);
        if (!parent || there.offset < 0 || there.offset + k >= parent->propval_count) break;
        o = parent;
        at = there;
        value = o->propvals[at.offset + k].value;
    }
    return value;
}

// ---- slots and definitions ----

// Renews what depends on o's layout: its nonce (anonymous objects made from it earlier are no
// longer valid) and its waif property table (rebuilt on demand).
void drop_waif_table(Object *o) {
    if (!o->waif_propdefs) return;
    free_waif_propdefs(o->waif_propdefs);
    o->waif_propdefs = nullptr;
}

void layout_changed(Object *o) {
    dbpriv_assign_nonce(o);
    drop_waif_table(o);
}

uint16_t perms_of(unsigned flags) { return static_cast<uint16_t>(flags); }

// The owner of a slot of o: o's own owner for a chown property, else the given one.
Objid slot_owner(const Object *o, Objid owner, uint16_t perms) {
    return perms & PROPFLAG_CHOWN ? o->owner : owner;
}

// Inserts a slot at pos with a new reference to value.
void insert_slot(Object *o, Num pos, Var value, Objid owner, uint16_t perms) {
    Num count = o->propval_count;
    if (pos < 0 || pos > count) panic_vesk("Property slot %" PRId64 " of #%" PRId64 " out of range", pos, o->id);
    if (count == INT32_MAX) panic_vesk("Too many property slots on #%" PRId64, o->id);
    o->propvals = static_cast<Pval *>(myrealloc(o->propvals, (count + 1) * sizeof(Pval), M_PVAL));
    memmove(o->propvals + pos + 1, o->propvals + pos, (count - pos) * sizeof(Pval));
    o->propvals[pos] = Pval{var_ref(value), slot_owner(o, owner, perms), perms};
    o->propval_count = static_cast<int32_t>(count + 1);
    layout_changed(o);
}

void remove_slot(Object *o, Num pos) {
    Num count = o->propval_count;
    if (pos < 0 || pos >= count) panic_vesk("Property slot %" PRId64 " of #%" PRId64 " out of range", pos, o->id);
    free_var(o->propvals[pos].value);
    memmove(o->propvals + pos, o->propvals + pos + 1, (count - pos - 1) * sizeof(Pval));
    o->propval_count = static_cast<int32_t>(count - 1);
    if (o->propval_count == 0) {
        myfree(o->propvals, M_PVAL);
        o->propvals = nullptr;
    } else {
        o->propvals = static_cast<Pval *>(myrealloc(o->propvals, o->propval_count * sizeof(Pval), M_PVAL));
    }
    layout_changed(o);
}

// Appends a definition, doubling the array from 8 when full; false (nothing changed) when the
// array cannot double within its int32 count.
bool append_propdef(Object *o, const char *name, int32_t hash) {
    propdef_list &p = o->propdefs;
    if (p.cur == p.max) {
        if (p.max > INT32_MAX / 2) return false;
        p.max = p.max == 0 ? INITIAL_PROPDEFS : p.max * 2;
        p.l = static_cast<Propdef *>(myrealloc(p.l, p.max * sizeof(Propdef), M_PROPDEF));
    }
    p.l[p.cur++] = Propdef{str_dup(name), hash};
    return true;
}

// Removes definition i, halving the array when it was at most three-eighths full.
void remove_propdef(Object *o, int32_t i) {
    propdef_list &p = o->propdefs;
    free_str(p.l[i].name);
    memmove(p.l + i, p.l + i + 1, (p.cur - i - 1) * sizeof(Propdef));
    if (p.max > INITIAL_PROPDEFS && 3 * static_cast<Num>(p.max) / 8 >= p.cur) {
        p.max /= 2;
        p.l = static_cast<Propdef *>(myrealloc(p.l, p.max * sizeof(Propdef), M_PROPDEF));
    }
    p.cur--;
}

struct placed_block {
    Object *o;
    Num offset;
};

// Where definer's block starts in each of its descendants, all found before any slot moves.
std::vector<placed_block> descendant_blocks(Var definer) {
    const Object *d = must_record(definer);
    std::vector<placed_block> blocks;
    Var below = db_descendants(definer, false);
    for (Num i = 1; i <= list_length(below); i++)
        if (Object *o = record_of(below.v.list[i])) blocks.push_back({o, find_block(d, below.v.list[i]).offset});
    free_var(below);
    return blocks;
}

// ---- changing parents ----

// Every valid object among parents and their ancestors, each once (a visited set: on a
// lattice of shared ancestors a plain queue grows with the number of paths, 2^depth).
std::vector<const Object *> new_ancestry(Var parents) {
    std::vector<const Object *> members;
    std::unordered_set<const Object *> seen;
    std::vector<Var> work{parents};
    while (!work.empty()) {
        Var links = work.back();
        work.pop_back();
        if (links.type == TYPE_LIST) {
            for (Num i = list_length(links); i >= 1; i--) work.push_back(links.v.list[i]);
            continue;
        }
        const Object *o = links.type == TYPE_OBJ ? dbpriv_find_object(links.v.obj) : nullptr;
        if (!o || !seen.insert(o).second) continue;
        members.push_back(o);
        work.push_back(o->parents);
    }
    return members;
}

// The names a new ancestry may not bring: those defined on obj or below it, and on the
// anonymous children carried along.
std::unordered_set<std::string> names_staying(Var obj, Var anon_kids) {
    std::unordered_set<std::string> names;
    add_own_names(must_record(obj), &names);
    for_each_record(db_descendants(obj, false), [&](Object *d) { add_own_names(d, &names); });
    if (anon_kids.type == TYPE_LIST)
        for_each_record(var_ref(anon_kids), [&](Object *k) { add_own_names(k, &names); });
    return names;
}

// The layouts of o's parents, each mapped the first time a block is looked for in it.
class parent_layouts {
  public:
    explicit parent_layouts(const Object *o) : parents_(o->parents) {}
    // The first valid parent whose layout holds d's block, with the block's offset there.
    std::pair<const Object *, Num> source_of(const Object *d) {
        for (Num i = 1; i <= count(); i++) {
            Var p = parent(i);
            if (p.type != TYPE_OBJ || !valid(p.v.obj)) continue;
            const block_map &blocks = blocks_of(i, p);
            if (auto it = blocks.find(d); it != blocks.end()) return {dbpriv_find_object(p.v.obj), it->second};
        }
        return {nullptr, -1};
    }

  private:
    Num count() const { return parents_.type == TYPE_LIST ? list_length(parents_) : 1; }
    Var parent(Num i) const { return parents_.type == TYPE_LIST ? parents_.v.list[i] : parents_; }
    const block_map &blocks_of(Num i, Var p) {
        auto [entry, fresh] = layouts_.try_emplace(i);
        if (fresh) {
            Var ancestors = db_ancestors(p, true);
            block_offsets(ancestors, &entry->second);
            free_var(ancestors);
        }
        return entry->second;
    }
    Var parents_;
    std::unordered_map<Num, block_map> layouts_;
};

// A block new to o: clear slots with the perms of the first parent that has the block, owned
// like that parent's slots, or by o for a chown property.
void fill_new_block(const Object *o, const Object *d, Pval *block, parent_layouts &parents) {
    auto [p, offset] = parents.source_of(d);
    if (!p || offset + d->propdefs.cur > p->propval_count)
        panic_vesk("Properties: no parent of #%" PRId64 " holds a block it inherits", o->id);
    for (int32_t k = 0; k < d->propdefs.cur; k++) {
        const Pval &from = p->propvals[offset + k];
        block[k] = Pval{clear, slot_owner(o, from.owner, from.perms), from.perms};
    }
}

} // namespace

// ---- lookup and handles ----

db_prop_handle db_find_property(Var obj, const char *name, Var *value) {
    Object *o = must_record(obj);
    int32_t hash = name_hash(name);
    if (int b = built_in_number(name, hash)) {
        if (value) *value = built_in_value(o, b);
        return {b, nullptr, o};
    }
    if (int32_t i = own_index(o, name, hash); i >= 0) {
        if (value) *value = o->propvals[i].value; // the definer's own slot is never clear
        return {BP_NONE, o, &o->propvals[i]};
    }
    Var ancestors = db_ancestors(obj, false);
    db_prop_handle found{BP_NONE, nullptr, nullptr};
    block_at at{0, o->propdefs.cur};
    int32_t k = -1;
    for (Num a = 1; a <= list_length(ancestors) && !found.ptr; a++) {
        if (!is_valid(ancestors.v.list[a])) continue;
        Object *d = must_record(ancestors.v.list[a]);
        if ((k = own_index(d, name, hash)) >= 0) {
            at.position = a + 1;
            found = {BP_NONE, d, &o->propvals[at.offset + k]};
        } else {
            at.offset += d->propdefs.cur;
        }
    }
    // Only a stale anonymous object, which callers do not look into, has fewer slots.
    if (found.ptr && at.offset + k >= o->propval_count) found = {BP_NONE, nullptr, nullptr};
    if (found.ptr && value) *value = effective_value(obj, found.definer, k, at, list_length(ancestors) + 1);
    free_var(ancestors);
    return found;
}

int db_is_property_built_in(db_prop_handle h) { return h.built_in; }

int db_is_property_defined_on(db_prop_handle h, Var obj) { return h.definer && h.definer == record_of(obj); }

Var db_property_value(db_prop_handle h) {
    if (h.built_in) return built_in_value(static_cast<Object *>(h.ptr), h.built_in);
    return static_cast<Pval *>(h.ptr)->value;
}

void db_set_property_value(db_prop_handle h, Var value) {
    if (h.built_in) {
        set_built_in(static_cast<Object *>(h.ptr), h.built_in, value);
        return;
    }
    Pval *slot = static_cast<Pval *>(h.ptr);
    Var old = slot->value;
    slot->value = value;
    free_var(old);
}

Objid db_property_owner(db_prop_handle h) { return slot_of(h, "DB_PROPERTY_OWNER")->owner; }

void db_set_property_owner(db_prop_handle h, Objid owner) { slot_of(h, "DB_SET_PROPERTY_OWNER")->owner = owner; }

unsigned db_property_flags(db_prop_handle h) { return slot_of(h, "DB_PROPERTY_FLAGS")->perms; }

void db_set_property_flags(db_prop_handle h, unsigned flags) {
    slot_of(h, "DB_SET_PROPERTY_FLAGS")->perms = perms_of(flags);
}

int db_property_allows(db_prop_handle h, Objid progr, db_prop_flag f) {
    const Pval *slot = slot_of(h, "DB_PROPERTY_FLAGS");
    return (slot->perms & f) || progr == slot->owner || is_wizard(progr);
}

// ---- definitions ----

int db_add_propdef(Var obj, const char *name, Var value, Objid owner, unsigned flags) {
    Object *o = must_record(obj);
    int32_t hash = name_hash(name);
    if (db_find_property(obj, name, nullptr).ptr || defined_at_or_below(obj, name, hash)) return 0;
    std::vector<placed_block> blocks = descendant_blocks(obj);
    if (!append_propdef(o, name, hash)) return 0;
    Num at = o->propdefs.cur - 1;
    uint16_t perms = perms_of(flags);
    insert_slot(o, at, value, owner, perms);
    for (const placed_block &b : blocks) insert_slot(b.o, b.offset + at, clear, owner, perms);
    return 1;
}

int db_delete_propdef(Var obj, const char *name) {
    Object *o = must_record(obj);
    int32_t i = own_index(o, name, name_hash(name));
    if (i < 0) return 0;
    std::vector<placed_block> blocks = descendant_blocks(obj);
    remove_propdef(o, i);
    remove_slot(o, i);
    for (const placed_block &b : blocks) remove_slot(b.o, b.offset + i);
    return 1;
}

int db_rename_propdef(Var obj, const char *old, const char *new_name) {
    Object *o = must_record(obj);
    int32_t i = own_index(o, old, name_hash(old));
    if (i < 0) return 0;
    int32_t hash = name_hash(new_name);
    if (ascii_strcasecmp(old, new_name) != 0 &&
        (db_find_property(obj, new_name, nullptr).ptr || defined_at_or_below(obj, new_name, hash)))
        return 0;
    const char *stored = o->propdefs.l[i].name;
    // The tables take the definition's own new string, which later merges match by identity.
    const char *renamed = str_dup(new_name);
    auto rename_table = [&](Object *x) {
        if (x->waif_propdefs) waif_rename_propdef(x, stored, renamed);
    };
    rename_table(o);
    for_each_record(db_descendants(obj, false), rename_table);
    o->propdefs.l[i] = Propdef{renamed, hash};
    free_str(stored);
    return 1;
}

int db_count_propdefs(Var obj) { return must_record(obj)->propdefs.cur; }

// fn may change the object: the count is read afresh before each call.
int db_for_all_propdefs(Var obj, db_propdef_func fn, void *data) {
    const Object *o = must_record(obj);
    for (int32_t i = 0; i < o->propdefs.cur; i++)
        if (fn(data, o->propdefs.l[i].name)) return 1;
    return 0;
}

int db_for_all_propvals(Var obj, db_propval_func fn, void *data) {
    const Object *o = must_record(obj);
    for (int32_t i = 0; i < o->propval_count; i++)
        if (fn(data, o->propvals[i].value)) return 1;
    return 0;
}

Propdef dbpriv_new_propdef(const char *name) { return Propdef{str_ref(name), name_hash(name)}; }

// ---- changing parents ----

int dbpriv_check_properties_for_chparent(Var obj, Var new_parents, Var anon_kids) {
    std::unordered_set<std::string> staying = names_staying(obj, anon_kids);
    std::unordered_map<std::string, const Object *> brought;
    for (const Object *a : new_ancestry(new_parents)) {
        for (int32_t i = 0; i < a->propdefs.cur; i++) {
            std::string name = folded(a->propdefs.l[i].name);
            if (staying.count(name)) return 0;
            auto [entry, fresh] = brought.emplace(name, a);
            if (!fresh && entry->second != a) return 0;
        }
    }
    return 1;
}

void dbpriv_fix_properties_after_chparent(Var ov, Var old_ancestors, Var new_ancestors) {
    Object *o = must_record(ov);
    block_map old_blocks;
    if (block_offsets(old_ancestors, &old_blocks) != o->propval_count)
        panic_vesk("Properties: the slots of #%" PRId64 " do not match their layout", o->id);
    Num count = block_offsets(new_ancestors, nullptr);
    if (count > INT32_MAX) panic_vesk("Too many property slots on #%" PRId64, o->id);
    Pval *slots = count ? static_cast<Pval *>(mymalloc(count * sizeof(Pval), M_PVAL)) : nullptr;
    parent_layouts parents(o);
    Num at = 0;
    for (Num i = 1; i <= list_length(new_ancestors); i++) {
        Object *d = must_record(new_ancestors.v.list[i]);
        drop_waif_table(d);
        if (auto old = old_blocks.find(d); old != old_blocks.end()) {
            for (int32_t k = 0; k < d->propdefs.cur; k++) {
                const Pval &from = o->propvals[old->second + k];
                slots[at + k] = Pval{var_ref(from.value), from.owner, from.perms};
            }
        } else {
            fill_new_block(o, d, slots + at, parents);
        }
        at += d->propdefs.cur;
    }
    for (int32_t i = 0; i < o->propval_count; i++) free_var(o->propvals[i].value);
    myfree(o->propvals, M_PVAL);
    o->propvals = slots;
    o->propval_count = static_cast<int32_t>(count);
    dbpriv_assign_nonce(o);
}

// ---- the object store's needs ----

Objid get_system_object(const char *name) {
    if (!valid(SYSTEM_OBJECT)) return NOTHING;
    Var value;
    db_prop_handle h = db_find_property(obj_var(SYSTEM_OBJECT), name, &value);
    if (!h.ptr) return NOTHING;
    Objid result = value.type == TYPE_OBJ ? value.v.obj : NOTHING;
    if (h.built_in) free_var(value);
    return result;
}

void dbpriv_release_properties(Object *o) {
    drop_waif_table(o);
    for (int32_t i = 0; i < o->propdefs.cur; i++) free_str(o->propdefs.l[i].name);
    myfree(o->propdefs.l, M_PROPDEF);
    o->propdefs = {0, 0, nullptr};
    for (int32_t i = 0; i < o->propval_count; i++) free_var(o->propvals[i].value);
    myfree(o->propvals, M_PVAL);
    o->propvals = nullptr;
    o->propval_count = 0;
}

Num dbpriv_properties_bytes(const Object *o) {
    Num bytes = 0;
    for (int32_t i = 0; i < o->propdefs.cur; i++)
        bytes += 16 + 1 + (o->propdefs.l[i].name ? memo_strlen(o->propdefs.l[i].name) : 0);
    for (int32_t i = 0; i < o->propval_count; i++) bytes += 16 + value_bytes(o->propvals[i].value);
    return bytes;
}

void dbpriv_replace_property_owners(Object *o, Objid from, Objid to) {
    for (int32_t i = 0; i < o->propval_count; i++)
        if (o->propvals[i].owner == from) o->propvals[i].owner = to;
}

std::string dbpriv_check_property_slots(Var obj) {
    const Object *o = must_record(obj);
    auto fault = [o](const std::string &what) {
        std::string who = o->id >= 0 ? std::to_string(o->id) : "an anonymous object";
        if (o->id >= 0) who.insert(0, 1, '#');
        return who + what;
    };
    const propdef_list &p = o->propdefs;
    if (p.cur < 0 || p.cur > p.max || (p.max > 0 && !p.l)) return fault(": definition counts out of range");
    for (int32_t i = 0; i < p.cur; i++) {
        if (!p.l[i].name) return fault(": a definition without a name");
        if (p.l[i].hash != name_hash(p.l[i].name)) return fault(std::string(": the hash of \"") + p.l[i].name + "\" is wrong");
    }
    Num expected = p.cur;
    bool orphan = (o->parents.type == TYPE_OBJ && o->parents.v.obj == NOTHING) ||
                  (o->parents.type == TYPE_LIST && list_length(o->parents) == 0);
    if (!orphan) {
        Var ancestors = db_find_ancestors(obj, true);
        expected = block_offsets(ancestors, nullptr);
        free_var(ancestors);
    }
    if (expected != o->propval_count)
        return fault(" has " + std::to_string(o->propval_count) + " property slots for " + std::to_string(expected) +
                     " properties");
    for (int32_t i = 0; i < p.cur; i++)
        if (o->propvals[i].value.type == TYPE_CLEAR)
            return fault(std::string(": its own property \"") + p.l[i].name + "\" is clear");
    return "";
}
