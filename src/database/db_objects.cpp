// The object store. Owns the table of numbered objects (objects[], num_objects), the scratch
// visited bits of the walks, the users list, the nonce counter and the ancestor cache. The
// walks and isa keep an explicit stack or queue and mark each object they take, so they are
// linear in the links and never recurse once per level of the hierarchy.
#include "database/db_objects.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/db_io.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/hooks.h"
#include "database/quota.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

bool clear_last_move = false;
Objid dbpriv_anonymous_limit = INT64_MAX;

namespace {

Object **objects = nullptr;
Objid max_objects = 0; // capacity of objects[]
Objid num_objects = 0; // highest number in use plus one

// One bit per object number, all clear between walks: a walk clears the bits it set.
std::vector<uint8_t> bit_array;
Objid array_size = 0; // in bits
std::vector<Objid> marked_numbers;

// The anonymous objects a load has met by their numbers in the file, each with a reference
// of the table's own; kept beside the numbered table, so that no number of the file can
// alias a permanent object, until dbpriv_after_load or dbpriv_clear_store empties it.
std::map<Objid, Object *> placeholders;

Var all_users = none;
uint64_t nonce_counter = 0;
std::unordered_map<Objid, Var> ancestor_cache;

constexpr Objid INITIAL_TABLE_SIZE = 128;
constexpr Objid INITIAL_BITS = 4096;

// ---- the table ----

// size, or initial when it is 0, doubled until it exceeds n.
Objid grown_size(Objid size, Objid initial, Objid n) {
    if (size == 0) size = initial;
    while (size <= n) {
        if (size > INT64_MAX / 2) panic_vesk("object table of %" PRId64 " entries is too large", n);
        size *= 2;
    }
    return size;
}

// Makes room for number n - 1 and below, the table and the visited bits alike.
void extend(Objid n) {
    if (n >= max_objects) {
        Objid size = grown_size(max_objects, INITIAL_TABLE_SIZE, n);
        if (static_cast<uint64_t>(size) > SIZE_MAX / sizeof(Object *))
            panic_vesk("object table of %" PRId64 " entries is too large", size);
        objects = static_cast<Object **>(myrealloc(objects, size * sizeof(Object *), M_OBJECT_TABLE));
        for (Objid i = max_objects; i < size; i++) objects[i] = nullptr;
        max_objects = size;
    }
    if (n >= array_size) {
        array_size = grown_size(array_size, INITIAL_BITS, n);
        bit_array.assign(array_size / 8, 0);
    }
}

bool in_table(Objid n) { return n >= 0 && n < max_objects && objects[n]; }

// In the numbered table, not an anonymous object that a load or dump placed past it.
bool is_permanent(const Object *o) {
    return o->id >= 0 && o->id < num_objects && objects[o->id] == o;
}

Var &users() {
    if (all_users.type != TYPE_LIST) all_users = new_list(0);
    return all_users;
}

// A record with every field zero but its number.
Object *new_record(Objid id, Memory_Type type) {
    Object *o = static_cast<Object *>(mymalloc(sizeof(Object), type));
    *o = Object{};
    o->id = id;
    o->waif_propdefs = nullptr;
    return o;
}

// The slot rule of creation: slot n when 1 <= n < num_objects and free, else the next
// number. Null when the slot is taken.
Object *place_new_record(Objid n) {
    Objid id = n >= 1 && n < num_objects ? n : num_objects;
    if (id == num_objects) extend(num_objects + 1);
    if (objects[id]) return nullptr;
    if (id == num_objects) num_objects++;
    return objects[id] = new_record(id, M_OBJECT);
}

Object *object_of(Var v) {
    if (v.type == TYPE_OBJ) return dbpriv_find_object(v.v.obj);
    if (v.type == TYPE_ANON) return v.v.anon;
    return nullptr;
}

// Callers of the accessors guarantee the object; a broken guarantee ends the server here
// rather than in a stray pointer.
Object *must_find(Objid oid) {
    Object *o = dbpriv_find_object(oid);
    if (!o) panic_vesk("Object store: no object #%" PRId64, oid);
    return o;
}

Object *must_find2(Var v) {
    Object *o = object_of(v);
    if (!o) panic_vesk("Object store: no object in a value of type %d", v.type);
    return o;
}

// The creation values of the links: nowhere, nothing inside, no children, no move yet.
void init_links(Object *o) {
    o->location = nothing;
    o->last_move = clear_last_move ? zero : new_map();
    o->contents = new_list(0);
    o->children = new_list(0);
}

void release_links(Object *o) {
    free_var(o->location);
    free_var(o->last_move);
    free_var(o->contents);
    free_var(o->children);
}

void drop_cache_entry(Objid oid) {
    auto it = ancestor_cache.find(oid);
    if (it == ancestor_cache.end()) return;
    free_var(it->second);
    ancestor_cache.erase(it);
}

// ---- links: an OBJ counts as a one-element list ----

Num link_count(Var links) {
    if (links.type == TYPE_OBJ) return 1;
    return links.type == TYPE_LIST ? list_length(links) : 0;
}

Objid link_at(Var links, Num i) {
    if (links.type == TYPE_OBJ) return links.v.obj;
    Var e = links.v.list[i];
    return e.type == TYPE_OBJ ? e.v.obj : NOTHING;
}

bool links_contain(Var links, Objid n) {
    for (Num i = 1; i <= link_count(links); i++)
        if (link_at(links, i) == n) return true;
    return false;
}

// Consumes list; the list with its first element OBJ from replaced by OBJ to.
Var replace_first(Var list, Objid from, Objid to) {
    for (Num i = 1; i <= list_length(list); i++)
        if (list.v.list[i].type == TYPE_OBJ && list.v.list[i].v.obj == from)
            return listset(list, obj_var(to), static_cast<int>(i));
    return list;
}

void rename_link(Var *links, Objid from, Objid to) {
    if (links->type == TYPE_OBJ && links->v.obj == from) *links = obj_var(to);
    else if (links->type == TYPE_LIST) *links = replace_first(*links, from, to);
}

// ---- visited bits ----

bool is_marked(Objid n) { return (bit_array[n >> 3] >> (n & 7)) & 1; }

void mark(Objid n) {
    bit_array[n >> 3] |= static_cast<uint8_t>(1u << (n & 7));
    marked_numbers.push_back(n);
}

void clear_marks() {
    for (Objid n : marked_numbers) bit_array[n >> 3] = 0;
    marked_numbers.clear();
}

// The object numbered n when a walk may take it: in the table and not yet marked.
Object *unvisited(Objid n) { return in_table(n) && !is_marked(n) ? objects[n] : nullptr; }

// ---- walks ----

enum class link_kind { CHILDREN, LOCATION, PARENTS };

Var links_of(const Object *o, link_kind kind) {
    switch (kind) {
    case link_kind::CHILDREN: return o->children;
    case link_kind::LOCATION: return o->location;
    case link_kind::PARENTS: return o->parents;
    }
    return nothing;
}

struct walk_frame {
    Var links;
    Num next;
};

// One pass from start over its links, depth-first in list order, taking each object once;
// start itself is not marked. Returns the count; with `out`, stores the objects in it from
// position `at` on.
Num walk_pass(const Object *start, link_kind kind, Var *out, Num at) {
    std::vector<walk_frame> stack{{links_of(start, kind), 1}};
    Num count = 0;
    while (!stack.empty()) {
        walk_frame &top = stack.back();
        if (top.next > link_count(top.links)) {
            stack.pop_back();
            continue;
        }
        Objid n = link_at(top.links, top.next++);
        Object *o = unvisited(n);
        if (!o) continue;
        mark(n);
        if (out) out->v.list[at + count] = obj_var(n);
        count++;
        stack.push_back({links_of(o, kind), 1});
    }
    clear_marks();
    return count;
}

// Counts, then fills a list of exactly that size.
Var walk(Var obj, link_kind kind, bool full) {
    const Object *start = object_of(obj);
    Num first = full ? 1 : 0;
    Num count = start ? walk_pass(start, kind, nullptr, 0) : 0;
    Var result = new_list(static_cast<int>(count + first));
    if (full) result.v.list[1] = var_ref(obj);
    if (count) walk_pass(start, kind, &result, first + 1);
    return result;
}

// ---- moves and owners ----

Var time_key() {
    static Var key = str_dup_var("time");
    return var_ref(key);
}

Var source_key() {
    static Var key = str_dup_var("source");
    return var_ref(key);
}

void record_move(Object *o, Objid from) {
    if (o->last_move.type != TYPE_MAP) {
        free_var(o->last_move);
        o->last_move = new_map();
    }
    o->last_move = mapinsert(o->last_move, time_key(), int_var(static_cast<Num>(time(nullptr))));
    o->last_move = mapinsert(o->last_move, source_key(), obj_var(from));
}

void replace_owners_everywhere(Objid from, Objid to) {
    for (Objid i = 0; i < num_objects; i++) {
        Object *o = objects[i];
        if (!o) continue;
        if (o->owner == from) o->owner = to;
        dbpriv_replace_verb_owners(o, from, to);
        dbpriv_replace_property_owners(o, from, to);
    }
}

// Every link that names n names r instead (the first occurrence in each list).
void rename_links(Object *o, Objid n, Objid r) {
    for (Num i = 1; i <= link_count(o->parents); i++)
        if (Object *p = dbpriv_find_object(link_at(o->parents, i)))
            p->children = replace_first(p->children, n, r);
    for (Num i = 1; i <= list_length(o->children); i++)
        if (Object *c = dbpriv_find_object(link_at(o->children, i))) rename_link(&c->parents, n, r);
    if (Object *l = dbpriv_find_object(o->location.v.obj))
        l->contents = replace_first(l->contents, n, r);
    for (Num i = 1; i <= list_length(o->contents); i++)
        if (Object *c = dbpriv_find_object(link_at(o->contents, i))) rename_link(&c->location, n, r);
    if (dbpriv_object_has_flag(o, OBJFLAG_USER)) all_users = replace_first(users(), n, r);
}

int for_all(Objid oid, Var Object::*field, db_object_func fn, void *data) {
    const Object *o = dbpriv_find_object(oid);
    if (!o) return 0;
    Num count = list_length(o->*field);
    for (Num i = 1; i <= count; i++) {
        // fn may change the list or destroy the object: read both afresh, never past the end.
        o = dbpriv_find_object(oid);
        if (!o || i > list_length(o->*field)) return 0;
        if (fn(data, link_at(o->*field, i))) return 1;
    }
    return 0;
}

// ---- the invariant checker ----

bool permanent_number(Var v) { return v.type == TYPE_OBJ && v.v.obj < num_objects && valid(v.v.obj); }

std::string check_slots() {
    if (num_objects < 0 || num_objects > max_objects) return str_printf("num_objects %" PRId64 " outside the table", num_objects);
    for (Objid i = 0; i < max_objects; i++) {
        if (!objects[i]) continue;
        if (i >= num_objects) return str_printf("slot %" PRId64 " past the numbers in use is taken", i);
        if (objects[i]->id != i) return str_printf("slot %" PRId64 " holds #%" PRId64, i, objects[i]->id);
    }
    return "";
}

std::string check_contents(const Object *o, std::vector<bool> &contained) {
    if (o->contents.type != TYPE_LIST) return str_printf("#%" PRId64 ": contents not a list", o->id);
    for (Num i = 1; i <= list_length(o->contents); i++) {
        Var c = o->contents.v.list[i];
        if (!permanent_number(c)) return str_printf("#%" PRId64 ": contents hold a value that is no object", o->id);
        if (objects[c.v.obj]->location.v.obj != o->id)
            return str_printf("#%" PRId64 " is in the contents of #%" PRId64 " but located elsewhere", c.v.obj, o->id);
        if (contained[c.v.obj]) return str_printf("#%" PRId64 " is twice in the contents of #%" PRId64, c.v.obj, o->id);
        contained[c.v.obj] = true;
    }
    return "";
}

std::string check_locations() {
    std::vector<bool> contained(num_objects);
    for (Objid i = 0; i < num_objects; i++)
        if (objects[i])
            if (std::string e = check_contents(objects[i], contained); !e.empty()) return e;
    for (Objid i = 0; i < num_objects; i++) {
        const Object *o = objects[i];
        if (!o) continue;
        if (o->location.type != TYPE_OBJ) return str_printf("#%" PRId64 ": location not an object", i);
        if (o->location.v.obj == NOTHING) continue;
        if (!permanent_number(o->location)) return str_printf("#%" PRId64 " is located in a missing object", i);
        if (!contained[i]) return str_printf("#%" PRId64 " is not in the contents of its location", i);
    }
    return "";
}

typedef std::set<std::pair<Objid, Objid>> link_set;

std::string check_children(const Object *o, link_set &parent_child) {
    if (o->children.type != TYPE_LIST) return str_printf("#%" PRId64 ": children not a list", o->id);
    for (Num i = 1; i <= list_length(o->children); i++) {
        Var c = o->children.v.list[i];
        if (!permanent_number(c)) return str_printf("#%" PRId64 ": children hold a value that is no object", o->id);
        if (!links_contain(objects[c.v.obj]->parents, o->id))
            return str_printf("#%" PRId64 " is a child of #%" PRId64 " without naming it", c.v.obj, o->id);
        if (!parent_child.insert({o->id, c.v.obj}).second)
            return str_printf("#%" PRId64 " is twice among the children of #%" PRId64, c.v.obj, o->id);
    }
    return "";
}

std::string check_parents(const Object *o, const link_set &parent_child) {
    Var p = o->parents;
    if (p.type == TYPE_OBJ && p.v.obj == NOTHING) return "";
    if (p.type != TYPE_OBJ && p.type != TYPE_LIST) return str_printf("#%" PRId64 ": parents of type %d", o->id, p.type);
    std::set<Objid> seen;
    for (Num i = 1; i <= link_count(p); i++) {
        Var e = p.type == TYPE_OBJ ? p : p.v.list[i];
        if (!permanent_number(e)) return str_printf("#%" PRId64 ": a parent is no object", o->id);
        if (!seen.insert(e.v.obj).second) return str_printf("#%" PRId64 " names #%" PRId64 " twice as parent", o->id, e.v.obj);
        if (!parent_child.count({e.v.obj, o->id}))
            return str_printf("#%" PRId64 " names #%" PRId64 " as parent but is not its child", o->id, e.v.obj);
    }
    return "";
}

std::string check_family() {
    link_set parent_child;
    for (Objid i = 0; i < num_objects; i++)
        if (objects[i])
            if (std::string e = check_children(objects[i], parent_child); !e.empty()) return e;
    for (Objid i = 0; i < num_objects; i++)
        if (objects[i])
            if (std::string e = check_parents(objects[i], parent_child); !e.empty()) return e;
    return "";
}

std::string check_users() {
    Var list = users();
    std::set<Objid> listed;
    for (Num i = 1; i <= list_length(list); i++) {
        Var u = list.v.list[i];
        if (!permanent_number(u)) return str_printf("the users list holds a value that is no object");
        if (!dbpriv_object_has_flag(objects[u.v.obj], OBJFLAG_USER)) return str_printf("user #%" PRId64 " lacks the user flag", u.v.obj);
        if (!listed.insert(u.v.obj).second) return str_printf("user #%" PRId64 " is listed twice", u.v.obj);
    }
    for (Objid i = 0; i < num_objects; i++)
        if (objects[i] && dbpriv_object_has_flag(objects[i], OBJFLAG_USER) && !listed.count(i))
            return str_printf("#%" PRId64 " has the user flag but is not listed", i);
    return "";
}

std::string check_properties() {
    for (Objid i = 0; i < num_objects; i++)
        if (objects[i])
            if (std::string e = dbpriv_check_property_slots(obj_var(i)); !e.empty()) return e;
    return "";
}

std::string check_ancestor_cache() {
    for (const auto &[oid, cached] : ancestor_cache) {
        if (!valid(oid)) return str_printf("cached ancestors of missing #%" PRId64, oid);
        Var fresh = db_find_ancestors(obj_var(oid), false);
        bool same = equality(fresh, cached, 1);
        free_var(fresh);
        if (!same) return str_printf("cached ancestors of #%" PRId64 " are stale", oid);
    }
    return "";
}

} // namespace

// ---- the table and its numbers ----

Object *dbpriv_find_object(Objid oid) { return in_table(oid) ? objects[oid] : nullptr; }

int valid(Objid oid) { return dbpriv_find_object(oid) != nullptr; }

Objid db_last_used_objid() { return num_objects - 1; }

void db_reset_last_used_objid() {
    while (num_objects > 0 && !objects[num_objects - 1]) num_objects--;
    db_clear_ancestor_cache();
}

// Undoes the growth of a failed create: unless the last number is taken or objid is not
// below the numbers in use, drops the last number and then every free one down to objid.
void db_set_last_used_objid(Objid objid) {
    if (num_objects == 0 || objects[num_objects - 1] || objid >= num_objects) return;
    num_objects--;
    while (num_objects > 0 && num_objects > objid && !objects[num_objects - 1]) num_objects--;
}

Objid db_create_object(Objid n) {
    Object *o = place_new_record(n);
    if (!o) panic_vesk("DB_CREATE_OBJECT: Slot #%" PRId64 " is taken!", n);
    db_init_object(o);
    return o->id;
}

void db_init_object(Object *o) {
    o->name = str_dup("");
    o->flags = 0;
    o->parents = nothing;
    init_links(o);
    o->propvals = nullptr;
    o->propval_count = 0;
    o->verbdefs = nullptr;
    o->propdefs = {0, 0, nullptr};
}

Object *dbpriv_new_object(Objid n) { return place_new_record(n); }

int dbpriv_new_recycled_object() {
    extend(num_objects + 1);
    if (objects[num_objects]) return 0;
    num_objects++;
    return 1;
}

Object *dbpriv_anonymous_placeholder(Objid n) {
    auto it = placeholders.find(n);
    return it == placeholders.end() ? nullptr : it->second;
}

Objid dbpriv_next_anonymous_number(Objid from) {
    auto it = placeholders.lower_bound(from);
    return it == placeholders.end() ? INT64_MAX : it->first;
}

// Releases everything a record holds, whatever state a failed load left it in.
static void release_record(Object *o) {
    free_str(o->name);
    o->name = nullptr;
    for (Var *v : {&o->location, &o->last_move, &o->contents, &o->parents, &o->children}) {
        free_var(*v);
        *v = nothing;
    }
    dbpriv_release_properties(o);
    dbpriv_release_verbs(o);
}

// The anonymous objects are marked first, so that no release on the way queues one for its
// recycle verb; the table's own references go last, when nothing else refers to them.
void dbpriv_clear_store() {
    db_priv_affected_callable_verb_lookup();
    db_clear_ancestor_cache();
    for (auto &entry : placeholders) entry.second->flags |= (1 << OBJFLAG_INVALID) | (1 << OBJFLAG_RECYCLED);
    for (Objid i = 0; i < max_objects; i++) {
        if (!objects[i]) continue;
        release_record(objects[i]);
        myfree(objects[i], M_OBJECT);
        objects[i] = nullptr;
    }
    num_objects = 0;
    for (auto &entry : placeholders) release_record(entry.second);
    std::map<Objid, Object *> held;
    held.swap(placeholders);
    for (auto &entry : held) {
        Var v;
        v.type = TYPE_ANON;
        v.v.anon = entry.second;
        free_var(v);
    }
    free_var(all_users);
    all_users = none;
}

static bool barren_orphan(const Object *o) {
    bool no_parents = (o->parents.type == TYPE_OBJ && o->parents.v.obj == NOTHING) ||
                      (o->parents.type == TYPE_LIST && list_length(o->parents) == 0);
    return no_parents && o->location.type == TYPE_OBJ && o->location.v.obj == NOTHING &&
           link_count(o->contents) == 0 && link_count(o->children) == 0;
}

void db_destroy_object(Objid oid) {
    db_priv_affected_callable_verb_lookup();
    Object *o = dbpriv_find_object(oid);
    if (!o) panic_vesk("DB_DESTROY_OBJECT: Invalid object!");
    if (!barren_orphan(o)) panic_vesk("DB_DESTROY_OBJECT: Not a barren orphan!");
    drop_cache_entry(oid);
    if (dbpriv_object_has_flag(o, OBJFLAG_USER)) all_users = setremove(users(), obj_var(oid));
    release_links(o);
    free_var(o->parents);
    free_str(o->name);
    dbpriv_release_properties(o);
    dbpriv_release_verbs(o);
    myfree(o, M_OBJECT);
    objects[oid] = nullptr;
}

void dbpriv_assign_nonce(Object *o) { o->nonce = nonce_counter++; }

// The table's reference goes last: an object that nothing refers to any more (a value read
// and then dropped held it) is queued for its recycle verb like any other.
void dbpriv_after_load() {
    std::map<Objid, Object *> loaded;
    loaded.swap(placeholders);
    for (auto &entry : loaded) {
        dbpriv_assign_nonce(entry.second);
        entry.second->id = NOTHING;
    }
    for (auto &entry : loaded) {
        Var v;
        v.type = TYPE_ANON;
        v.v.anon = entry.second;
        free_var(v);
    }
}

void dbpriv_unnumber_anonymous(Objid last) {
    if (last < NOTHING) last = NOTHING;
    for (Objid i = last + 1; i < num_objects; i++) {
        if (!objects[i]) continue;
        objects[i]->id = NOTHING;
        objects[i] = nullptr;
    }
    if (last + 1 < num_objects) num_objects = last + 1;
}

// ---- anonymous objects ----

Object *db_make_anonymous(Objid n, Objid last) {
    Object *o = must_find(n);
    for (Num i = 1; i <= link_count(o->parents); i++)
        if (Object *p = dbpriv_find_object(link_at(o->parents, i)))
            p->children = setremove(p->children, obj_var(n));
    drop_cache_entry(n);
    objects[n] = nullptr;
    db_set_last_used_objid(last);
    o->id = NOTHING;
    release_links(o);
    init_links(o);
    Object *anon = static_cast<Object *>(mymalloc(sizeof(Object), M_ANON));
    *anon = *o;
    myfree(o, M_OBJECT);
    return anon;
}

void db_destroy_anonymous_object(Object *o) {
    db_priv_affected_callable_verb_lookup();
    free_str(o->name);
    o->name = nullptr;
    free_var(o->parents);
    o->parents = nothing;
    dbpriv_release_properties(o);
    dbpriv_release_verbs(o);
    // A loaded anonymous object carries the links read from the file; none may leak.
    release_links(o);
    init_links(o);
    o->flags |= 1 << OBJFLAG_INVALID;
}

int parents_ok(Object *o) {
    auto parent_ok = [o](Var p) {
        const Object *po = p.type == TYPE_OBJ ? dbpriv_find_object(p.v.obj) : nullptr;
        return po && is_permanent(po) && po->nonce <= o->nonce;
    };
    Var p = o->parents;
    bool ok = true;
    if (p.type == TYPE_OBJ) ok = p.v.obj == NOTHING || parent_ok(p);
    else if (p.type == TYPE_LIST)
        for (Num i = 1; ok && i <= list_length(p); i++) ok = parent_ok(p.v.list[i]);
    else ok = false;
    if (!ok) o->flags |= 1 << OBJFLAG_INVALID;
    return ok;
}

int is_valid(Var v) {
    if (v.type != TYPE_ANON) return valid(v.v.obj);
    if (!v.v.anon || dbpriv_object_has_flag(v.v.anon, OBJFLAG_INVALID)) return 0;
    return parents_ok(v.v.anon);
}

void db_write_anonymous(Var v) {
    Object *o = v.v.anon;
    if (!o || dbpriv_object_has_flag(o, OBJFLAG_INVALID) || !parents_ok(o)) {
        dbio_write_num(NOTHING);
        return;
    }
    if (o->id == NOTHING) {
        extend(num_objects + 1);
        objects[num_objects] = o;
        o->id = num_objects++;
    }
    dbio_write_num(o->id);
}

// Numbers below those of the permanent objects read so far cannot name an anonymous object
// in a sound file; the loader checks the rest against the first batch's count.
Var db_read_anonymous() {
    Num n = dbio_read_num();
    Var r;
    r.type = TYPE_ANON;
    r.v.anon = nullptr;
    if (n == NOTHING) return r;
    if (n < num_objects || n >= dbpriv_anonymous_limit) {
        dbio_input_fail("DB_READ_ANONYMOUS: Bad anonymous object number %" PRId64 "\n", n);
        return r;
    }
    auto [entry, fresh] = placeholders.try_emplace(n, nullptr);
    if (fresh) {
        // Carries its number until dbpriv_after_load; the table holds the first reference.
        Object *o = new_record(n, M_ANON);
        o->parents = nothing;
        o->location = nothing;
        entry->second = o;
    }
    r.v.anon = entry->second;
    return var_ref(r);
}

bool db_release_anonymous(Var v) {
    Object *o = v.v.anon;
    if (dbpriv_object_has_flag(o, OBJFLAG_RECYCLED)) return true;
    if (dbpriv_object_has_flag(o, OBJFLAG_INVALID)) {
        incr_quota(o->owner);
        db_destroy_anonymous_object(o);
        return true;
    }
    queue_anonymous_object(v);
    return false;
}

Var anonymizing_var_ref(Var v, Objid progr) {
    if (v.type != TYPE_ANON) return var_ref(v);
    if (v.v.anon && valid(progr) && (is_wizard(progr) || v.v.anon->owner == progr))
        return complex_var_ref(v);
    Var hidden;
    hidden.type = TYPE_ANON;
    hidden.v.anon = nullptr;
    return hidden;
}

// ---- accessors ----

Objid db_object_owner(Objid oid) { return must_find(oid)->owner; }
Objid db_object_owner2(Var obj) { return must_find2(obj)->owner; }
Objid dbpriv_object_owner(const Object *o) { return o->owner; }
void db_set_object_owner(Objid oid, Objid owner) { must_find(oid)->owner = owner; }
void dbpriv_set_object_owner(Object *o, Objid owner) { o->owner = owner; }

const char *db_object_name(Objid oid) { return must_find(oid)->name; }
const char *dbpriv_object_name(const Object *o) { return o->name; }

void dbpriv_set_object_name(Object *o, const char *name) {
    free_str(o->name);
    o->name = name;
}

Objid db_object_location(Objid oid) { return must_find(oid)->location.v.obj; }
Objid dbpriv_object_location(const Object *o) { return o->location.v.obj; }
Var dbpriv_object_last_move(const Object *o) { return o->last_move; }
Var dbpriv_object_contents(const Object *o) { return o->contents; }
Var db_object_parents(Objid oid) { return must_find(oid)->parents; }
Var db_object_parents2(Var obj) { return must_find2(obj)->parents; }
Var db_object_children2(Var obj) { return must_find2(obj)->children; }

int dbpriv_object_has_flag(const Object *o, db_object_flag f) { return (o->flags >> f) & 1; }
int db_object_has_flag2(Var obj, db_object_flag f) { return dbpriv_object_has_flag(must_find2(obj), f); }

void dbpriv_set_object_flag(Object *o, db_object_flag f) {
    o->flags |= 1 << f;
    if (f == OBJFLAG_USER && is_permanent(o)) all_users = setadd(users(), obj_var(o->id));
}

void db_set_object_flag(Objid oid, db_object_flag f) { dbpriv_set_object_flag(must_find(oid), f); }
void db_set_object_flag2(Var obj, db_object_flag f) { dbpriv_set_object_flag(must_find2(obj), f); }

void dbpriv_clear_object_flag(Object *o, db_object_flag f) {
    o->flags &= ~(1 << f);
    if (f == OBJFLAG_USER && is_permanent(o)) all_users = setremove(users(), obj_var(o->id));
}

void db_clear_object_flag(Objid oid, db_object_flag f) { dbpriv_clear_object_flag(must_find(oid), f); }

Var db_all_users() { return users(); }

void dbpriv_set_all_users(Var list) {
    free_var(all_users);
    all_users = list;
}

static int has_flag(Objid oid, db_object_flag f) {
    const Object *o = dbpriv_find_object(oid);
    return o && dbpriv_object_has_flag(o, f);
}

int is_wizard(Objid oid) { return has_flag(oid, OBJFLAG_WIZARD); }
int is_programmer(Objid oid) { return has_flag(oid, OBJFLAG_PROGRAMMER); }
int is_user(Objid oid) { return has_flag(oid, OBJFLAG_USER); }

int db_object_allows(Var obj, Objid progr, db_object_flag f) {
    const Object *o = must_find2(obj);
    return is_wizard(progr) || progr == o->owner || dbpriv_object_has_flag(o, f);
}

int db_for_all_contents(Objid oid, db_object_func fn, void *data) {
    return for_all(oid, &Object::contents, fn, data);
}

int db_for_all_children(Objid oid, db_object_func fn, void *data) {
    return for_all(oid, &Object::children, fn, data);
}

// ---- moves, walks and maintenance ----

void db_change_location(Objid what, Objid where, int position) {
    Object *o = must_find(what);
    Objid from = o->location.v.obj;
    if (Object *old = dbpriv_find_object(from)) old->contents = setremove(old->contents, obj_var(what));
    if (Object *to = dbpriv_find_object(where))
        to->contents = listinsert(to->contents, obj_var(what), position <= 0 ? INT32_MAX : position);
    o->location = obj_var(where);
    if (!clear_last_move) record_move(o, from);
}

Var db_descendants(Var obj, bool full) { return walk(obj, link_kind::CHILDREN, full); }
Var db_all_locations(Var obj, bool full) { return walk(obj, link_kind::LOCATION, full); }
Var db_find_ancestors(Var obj, bool full) { return walk(obj, link_kind::PARENTS, full); }

// The cache is keyed by the full 64-bit number. Callers get their own reference, so a list
// in the cache is never changed in place: listinsert copies a shared list.
Var db_ancestors(Var obj, bool full) {
    const Object *o = obj.type == TYPE_OBJ ? dbpriv_find_object(obj.v.obj) : nullptr;
    if (!o || (o->parents.type == TYPE_OBJ && o->parents.v.obj == NOTHING))
        return db_find_ancestors(obj, full);
    auto [entry, fresh] = ancestor_cache.try_emplace(obj.v.obj, none);
    if (fresh) entry->second = db_find_ancestors(obj, false);
    Var ancestors = var_ref(entry->second);
    return full ? listinsert(ancestors, obj, 1) : ancestors;
}

void db_clear_ancestor_cache() {
    for (auto &entry : ancestor_cache) free_var(entry.second);
    ancestor_cache.clear();
}

// The shared empty list is held everywhere by design; only a real list still held elsewhere
// is worth the line.
void db_drop_ancestor_cache_entry(Objid oid) {
    auto it = ancestor_cache.find(oid);
    if (it == ancestor_cache.end()) return;
    int refs = var_refcount(it->second);
    if (list_length(it->second) > 0 && refs > 1)
        applog(7, "Refcount too high for ancestor cache invalidation of #%" PRId64 ". Refcount = %i\n", oid, refs);
    drop_cache_entry(oid);
}

// Breadth-first from obj's parents. Each object's parents join the queue once: on a lattice of
// shared ancestors the queue would otherwise grow with the number of paths, 2^depth.
int db_object_isa(Var obj, Var parent) {
    if (equality(obj, parent, 0)) return 1;
    const Object *o = object_of(obj);
    if (!o) return 0;
    std::vector<Objid> queue;
    auto append_parents = [&queue](const Object *p) {
        for (Num i = 1; i <= link_count(p->parents); i++) queue.push_back(link_at(p->parents, i));
    };
    append_parents(o);
    int found = 0;
    for (size_t head = 0; head < queue.size() && !found; head++) {
        Objid n = queue[head];
        if (n == NOTHING) continue;
        if (equality(obj_var(n), parent, 0)) found = 1;
        else if (const Object *p = unvisited(n)) {
            mark(n);
            append_parents(p);
        }
    }
    clear_marks();
    return found;
}

Objid db_renumber_object(Objid n) {
    db_clear_ancestor_cache();
    if (n < 1 || !valid(n)) return n;
    Objid r = 0;
    while (r < n && objects[r]) r++;
    if (r == n) return n;
    Object *o = objects[n];
    objects[r] = o;
    objects[n] = nullptr;
    o->id = r;
    rename_links(o, n, r);
    replace_owners_everywhere(r, NOTHING); // a stale reference to the recycled number r
    replace_owners_everywhere(n, r);
    return r;
}

void db_fixup_owners(Objid oid) { replace_owners_everywhere(oid, NOTHING); }

Num db_object_bytes(Var obj) {
    const Object *o = must_find2(obj);
    Num bytes = 177 + (o->name ? memo_strlen(o->name) : 0);
    return bytes + dbpriv_verbs_bytes(o) + dbpriv_properties_bytes(o);
}

std::string db_check_invariants() {
    for (auto check : {check_slots, check_locations, check_family, check_users, check_ancestor_cache, check_properties})
        if (std::string e = check(); !e.empty()) return e;
    return "";
}

// ---- changing parents ----

namespace {

bool parents_acceptable(Var parents) {
    if (parents.type == TYPE_OBJ) return true;
    if (parents.type != TYPE_LIST) return false;
    std::unordered_set<Objid> seen;
    for (Num i = 1; i <= list_length(parents); i++) {
        Var p = parents.v.list[i];
        if (p.type != TYPE_OBJ || !seen.insert(p.v.obj).second) return false;
    }
    return true;
}

// A carried child must be valid as well: the slots of one whose layout went stale no longer
// match its ancestry, so re-laying it would read past them.
bool anon_kids_acceptable(Var obj, Var kids) {
    if (kids.type != TYPE_LIST) return true;
    const Object *o = object_of(obj);
    std::unordered_set<const Object *> seen;
    for (Num i = 1; i <= list_length(kids); i++) {
        Var k = kids.v.list[i];
        if (k.type != TYPE_ANON || !k.v.anon || !seen.insert(k.v.anon).second) return false;
        if (!o || !is_permanent(o) || !links_contain(k.v.anon->parents, o->id) || !is_valid(k)) return false;
    }
    return true;
}

// o's descendants, each after all of its parents among them: a reversed post-order of a
// depth-first walk that takes children last to first, which is the walk's pre-order wherever
// the children form a tree. A re-layout reads the new slots of a parent, so the parent goes
// first; a plain pre-order re-lays c before b when c's parents are {b, a} and a precedes b.
std::vector<Objid> descendants_parents_first(const Object *o) {
    struct frame {
        Objid id;
        Num next; // counts down over the children
    };
    std::vector<Objid> order;
    std::vector<frame> stack{{o->id, list_length(o->children)}};
    mark(o->id);
    while (!stack.empty()) {
        frame &top = stack.back();
        if (top.next == 0) {
            order.push_back(top.id);
            stack.pop_back();
            continue;
        }
        Objid c = link_at(objects[top.id]->children, top.next--);
        if (const Object *child = unvisited(c)) {
            mark(c);
            stack.push_back({c, list_length(child->children)});
        }
    }
    clear_marks();
    order.pop_back(); // o itself, finished last
    return {order.rbegin(), order.rend()};
}

// o leaves its old parents' children, takes its own copy of new_parents and joins theirs.
void relink_parents(Object *o, Var new_parents) {
    if (is_permanent(o)) {
        for (Num i = 1; i <= link_count(o->parents); i++)
            if (Object *p = dbpriv_find_object(link_at(o->parents, i)))
                p->children = setremove(p->children, obj_var(o->id));
        for (Num i = 1; i <= link_count(new_parents); i++)
            if (Object *p = dbpriv_find_object(link_at(new_parents, i)))
                p->children = setadd(p->children, obj_var(o->id));
    }
    free_var(o->parents);
    o->parents = new_parents.type == TYPE_LIST ? list_dup(new_parents) : new_parents;
}

} // namespace

chparent_refusal dbpriv_chparent_refusal(Var obj, Var new_parents, Var anon_kids) {
    if (!parents_acceptable(new_parents)) return CHPARENT_BAD_PARENTS;
    if (!anon_kids_acceptable(obj, anon_kids)) return CHPARENT_BAD_ANON_KIDS;
    if (!dbpriv_check_properties_for_chparent(obj, new_parents, anon_kids)) return CHPARENT_PROPERTY_CONFLICT;
    return CHPARENT_OK;
}

// Every object whose layout follows obj's is re-laid once, from the ancestry it had before
// the parents changed to the one it has after: all the old ancestries are taken first, since
// a descendant may have parents on both sides of the change.
int db_change_parents(Var obj, Var new_parents, Var anon_kids) {
    if (dbpriv_chparent_refusal(obj, new_parents, anon_kids) != CHPARENT_OK) return 0;
    Object *o = must_find2(obj);
    bool carries = anon_kids.type == TYPE_LIST && list_length(anon_kids) > 0;
    if (o->verbdefs || link_count(o->children) > 0 || carries) db_priv_affected_callable_verb_lookup();
    std::vector<Var> relaid{obj};
    if (is_permanent(o))
        for (Objid d : descendants_parents_first(o)) relaid.push_back(obj_var(d));
    for (Num i = 1; carries && i <= list_length(anon_kids); i++) relaid.push_back(anon_kids.v.list[i]);
    std::vector<Var> old_layouts;
    for (Var r : relaid) old_layouts.push_back(db_ancestors(r, true));
    relink_parents(o, new_parents);
    for (Var r : relaid)
        if (r.type == TYPE_OBJ) db_drop_ancestor_cache_entry(r.v.obj);
    for (size_t i = 0; i < relaid.size(); i++) {
        Var new_layout = db_ancestors(relaid[i], true);
        dbpriv_fix_properties_after_chparent(relaid[i], old_layouts[i], new_layout);
        free_var(new_layout);
        free_var(old_layouts[i]);
    }
    return 1;
}
