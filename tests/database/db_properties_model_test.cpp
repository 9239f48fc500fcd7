// A randomized run of property definitions and re-parenting against a small naive model
// written from their rules: long random sequences of add, delete and rename, value, owner and
// perms changes, changes of parents (one, several, diamonds; cycles refused as the built-ins
// refuse them; anonymous children carried along), creates and anonymous creates. After every
// step each object's lookup of each name must answer what the model says, with its definer,
// value, owner and perms, and the store's invariant checker must pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/property_world.h"
#include "runtime/list.h"
#include "runtime/utils.h"

namespace {

// The pool is small, so objects in one family often define the same name, and that is what makes
// adds, renames and new parents conflict. No entry equals a built-in name in any case.
const std::vector<std::string> NAMES = {"p", "q", "r2", "s", "tt", "u", "v1", "x", "yy", "z"};
const std::vector<std::string> BUILT_INS = {"name", "owner", "programmer", "wizard", "r", "w",
                                            "f", "a", "location", "last_move", "contents"};

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(ascii_tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(ascii_toupper(static_cast<unsigned char>(c)));
    return s;
}

bool same_name(const std::string &a, const std::string &b) { return lower(a) == lower(b); }

// While clear is true, value is stale and must not be read; resolve looks further up instead.
// owner and perms stay the slot's own even when it is clear.
struct Slot {
    bool clear;
    Num value;
    Objid owner;
    unsigned perms;
};

// Slots are keyed by id and not by name, so a rename leaves them alone.
struct Def {
    int id;
    std::string name;
    std::string key; // the name in lower case
};

// An object of the model: its parents (model ids of permanent objects), its own definitions
// and one slot per definition of its layout.
struct Obj {
    // Holds nothing until create has made the object in the store.
    Var real;
    bool anon;
    // Only anonymous objects ever turn invalid. An invalid one keeps its place in objs, because
    // model ids are indices and must not shift.
    bool valid;
    Objid owner;
    // The order counts: it decides which definition a lookup meets first and which parent a clear
    // slot reads from.
    std::vector<int> parents;
    std::vector<Def> defs;
    std::map<int, Slot> slots; // by definition id
};

// The model recomputes every layout from the parent lists instead of caching any, so after a
// change only slots and validity have to be brought up to date. It does not refuse cycles itself;
// callers must not pass any.
class Model {
  public:
    std::vector<Obj> objs;
    std::map<int, int> definer; // definition id -> model id

    // o first, then its ancestors depth-first in parent order, each once (the first path wins).
    std::vector<int> ancestors(int o) const {
        // In a diamond where 3 has parents 1 and 2, and both have parent 0, the result is 3, 1, 0,
        // 2: object 0 is taken on the path through 1 and skipped on the path through 2.
        std::vector<int> out{o};
        std::set<int> seen;
        walk(o, &out, &seen);
        return out;
    }
    // An object descends from itself here, since ancestors starts with it. source_parent relies on
    // this when a parent is the definer.
    bool descends(int x, int from) const {
        std::vector<int> a = ancestors(x);
        return std::find(a.begin(), a.end(), from) != a.end();
    }
    // Anonymous children are left out. Their names therefore do not block an add or a rename at
    // the parent, and their slots are not updated by add; layout_changed makes them invalid
    // instead.
    std::vector<int> descendants(int o) const {
        std::vector<int> out;
        if (objs[o].anon) return out;
        for (int x = 0; x < static_cast<int>(objs.size()); x++)
            if (x != o && !objs[x].anon && descends(x, o)) out.push_back(x);
        return out;
    }
    // The definition the name finds in a layout (an object's ancestors), or -1.
    int find_in(const std::vector<int> &layout, const std::string &name) const {
        // The nearest definition wins, as the layout is searched in order. After a rename an
        // anonymous object can have a definition of its own with the same name as one above it,
        // and then its own is found.
        std::string key = lower(name);
        for (int d : layout)
            for (const Def &def : objs[d].defs)
                if (def.key == key) return def.id;
        return -1;
    }
    int find(int o, const std::string &name) const { return find_in(ancestors(o), name); }
    bool defined_at_or_below(int o, const std::string &name) const {
        std::vector<int> below = descendants(o);
        below.push_back(o);
        for (int x : below)
            for (const Def &def : objs[x].defs)
                if (same_name(def.name, name)) return true;
        return false;
    }
    static bool built_in(const std::string &name) {
        for (const std::string &b : BUILT_INS)
            if (same_name(b, name)) return true;
        return false;
    }
    // The first parent of o whose layout holds definer d.
    int source_parent(int o, int d) const {
        for (int p : objs[o].parents)
            if (descends(p, d)) return p;
        return -1;
    }
    // The effective value: o's own, or for a clear slot the source parent's, up toward the definer.
    Num resolve(int o, int def) const {
        const Slot &s = objs[o].slots.at(def);
        if (!s.clear) return s.value;
        return resolve(source_parent(o, definer.at(def)), def);
    }

    // ---- definitions ----

    bool add(int o, const std::string &name, Num value, Objid owner, unsigned perms, int id) {
        // A name must be new in both directions: find looks at o and its ancestors,
        // defined_at_or_below at o and its permanent descendants.
        if (built_in(name) || find(o, name) >= 0 || defined_at_or_below(o, name)) return false;
        objs[o].defs.push_back({id, name, lower(name)});
        definer[id] = o;
        objs[o].slots[id] = {false, value, chowned(o, owner, perms), perms};
        // Every descendant starts clear with the same perms, but the owner is worked out for each
        // one, since with PROPFLAG_CHOWN it is that descendant's own owner.
        for (int d : descendants(o)) objs[d].slots[id] = {true, 0, chowned(d, owner, perms), perms};
        layout_changed(with_descendants(o), {});
        return true;
    }
    bool remove(int o, const std::string &name) {
        auto &defs = objs[o].defs;
        auto it = std::find_if(defs.begin(), defs.end(), [&](const Def &d) { return same_name(d.name, name); });
        if (it == defs.end()) return false;
        // The id is copied first, because erasing the definition invalidates the iterator.
        int id = it->id;
        defs.erase(it);
        definer.erase(id);
        for (int x : with_descendants(o)) objs[x].slots.erase(id);
        layout_changed(with_descendants(o), {});
        return true;
    }
    bool rename(int o, const std::string &old, const std::string &to) {
        auto &defs = objs[o].defs;
        auto it = std::find_if(defs.begin(), defs.end(), [&](const Def &d) { return same_name(d.name, old); });
        if (it == defs.end()) return false;
        // A change of case only skips the conflict checks, which would find the definition itself
        // and refuse: p to P is allowed. A successful rename changes no layout, so anonymous
        // children stay valid.
        if (!same_name(old, to) && (built_in(to) || find(o, to) >= 0 || defined_at_or_below(o, to))) return false;
        *it = {it->id, to, lower(to)};
        return true;
    }

    // ---- changing parents ----

    chparent_refusal refusal(int o, const std::vector<int> &parents, const std::vector<int> &kids) const {
        if (std::set<int>(parents.begin(), parents.end()).size() != parents.size()) return CHPARENT_BAD_PARENTS;
        if (std::set<int>(kids.begin(), kids.end()).size() != kids.size()) return CHPARENT_BAD_ANON_KIDS;
        // Each child carried along must be a valid anonymous object with o as a direct parent; a
        // more distant descendant is not accepted.
        for (int k : kids) {
            const Obj &kid = objs[k];
            if (!kid.anon || !kid.valid || std::find(kid.parents.begin(), kid.parents.end(), o) == kid.parents.end())
                return CHPARENT_BAD_ANON_KIDS;
        }
        // Being a set, this holds a shared ancestor once. If parents 1 and 2 both come from 0,
        // which defines p, there is no conflict; if 1 and 2 each define p, there is.
        std::set<int> brought;
        for (int p : parents)
            for (int a : ancestors(p)) brought.insert(a);
        // Names defined on o, its permanent descendants and the carried children stay where they
        // are, so none of the ancestors brought in may define them. Anonymous children not carried
        // along are not consulted.
        std::set<std::string> staying;
        std::vector<int> below = descendants(o);
        below.push_back(o);
        below.insert(below.end(), kids.begin(), kids.end());
        for (int x : below)
            for (const Def &d : objs[x].defs) staying.insert(d.key);
        std::map<std::string, int> seen;
        for (int a : brought)
            for (const Def &d : objs[a].defs) {
                if (staying.count(d.key)) return CHPARENT_PROPERTY_CONFLICT;
                auto [entry, fresh] = seen.emplace(d.key, a);
                if (!fresh && entry->second != a) return CHPARENT_PROPERTY_CONFLICT;
            }
        return CHPARENT_OK;
    }
    // Call this only when refusal says CHPARENT_OK. A new object goes through here too, with an
    // old layout of just itself and no slots.
    void change_parents(int o, const std::vector<int> &parents, const std::vector<int> &kids) {
        std::vector<int> relaid = with_descendants(o);
        relaid.insert(relaid.end(), kids.begin(), kids.end());
        // Both copies must be taken before the parents are replaced: ancestors reads the current
        // lists, and new_slot needs to know which definers each object had before.
        std::map<int, std::vector<int>> old_layout;
        std::map<int, std::map<int, Slot>> old_slots;
        for (int x : relaid) {
            old_layout[x] = ancestors(x);
            old_slots[x] = objs[x].slots;
        }
        objs[o].parents = parents;
        // Slots are built from the saved copies, so the order in which objects are handled does
        // not affect the result. Slots of definers that left the layout are dropped by not being
        // copied.
        for (int x : relaid) {
            std::map<int, Slot> slots;
            for (int d : ancestors(x))
                for (const Def &def : objs[d].defs) slots[def.id] = new_slot(x, def.id, old_layout, old_slots);
            objs[x].slots = slots;
        }
        layout_changed(with_descendants(o), kids);
    }

  private:
    // An object is marked before its own parents are visited, so each is listed once, at its first
    // position on a depth-first path.
    void walk(int o, std::vector<int> *out, std::set<int> *seen) const {
        for (int p : objs[o].parents) {
            if (!seen->insert(p).second) continue;
            out->push_back(p);
            walk(p, out, seen);
        }
    }
    // The perms bit decides between the object's owner and the owner handed in, so one definition
    // can have a different owner in each descendant.
    Objid chowned(int o, Objid owner, unsigned perms) const { return perms & PROPFLAG_CHOWN ? objs[o].owner : owner; }
    // For an anonymous object this is just the object itself.
    std::vector<int> with_descendants(int o) const {
        std::vector<int> all{o};
        for (int d : descendants(o)) all.push_back(d);
        return all;
    }
    // A layout change of these objects leaves every anonymous object made from one of them
    // invalid, except those carried along.
    void layout_changed(const std::vector<int> &changed, const std::vector<int> &carried) {
        for (int a = 0; a < static_cast<int>(objs.size()); a++) {
            if (!objs[a].anon || std::find(carried.begin(), carried.end(), a) != carried.end()) continue;
            for (int p : objs[a].parents)
                if (std::find(changed.begin(), changed.end(), p) != changed.end()) objs[a].valid = false;
        }
    }
    // x's slot for def after the change: kept where the definer stays in x's layout (or x is
    // not re-laid at all), else clear with the perms of the source parent's new slot.
    Slot new_slot(int x, int def, const std::map<int, std::vector<int>> &old_layout,
                  const std::map<int, std::map<int, Slot>> &old_slots) const {
        // A slot is kept if its definer was already in the old layout, even when the path to it
        // changed. Otherwise the recursion climbs by the new parents to an object that has the
        // slot already, at the latest the definer, which is in its own layout. Perms and owner are
        // then handed down one level at a time, chowned at each.
        int d = definer.at(def);
        auto layout = old_layout.find(x);
        if (layout == old_layout.end()) return objs[x].slots.at(def);
        if (std::find(layout->second.begin(), layout->second.end(), d) != layout->second.end())
            return old_slots.at(x).at(def);
        Slot base = new_slot(source_parent(x, d), def, old_layout, old_slots);
        return {true, 0, chowned(x, base.owner, base.perms), base.perms};
    }
};

// Each step makes one random change in the store and the same one in the model, and compares the
// success or refusal; mismatch then compares the resulting state.
class PropertyModel : public World {
  protected:
    Model model;
    // All random choices draw from this one generator, so a failing seed can be replayed with the
    // same standard library as long as the order of the draws is unchanged.
    std::mt19937 rng;
    // Counts up even when an add is refused, so an id is never used twice.
    int next_def = 0;
    // The outcomes of the changes of parents: refusal, several parents, children carried.
    std::set<std::tuple<chparent_refusal, bool, bool>> reached;

    // Gives 0 to below - 1, so below must be at least 1: pick(12) gives 0 to 11.
    Num pick(Num below) { return std::uniform_int_distribution<Num>(0, below - 1)(rng); }
    bool chance(int one_in) { return pick(one_in) == 0; }

    std::vector<int> live() const {
        std::vector<int> out;
        for (int i = 0; i < static_cast<int>(model.objs.size()); i++)
            if (!model.objs[i].anon || model.objs[i].valid) out.push_back(i);
        return out;
    }
    std::vector<int> permanent() const {
        std::vector<int> out;
        for (int i = 0; i < static_cast<int>(model.objs.size()); i++)
            if (!model.objs[i].anon) out.push_back(i);
        return out;
    }
    // The list must not be empty. step makes sure of that for live and permanent objects by
    // creating first.
    int any_of(const std::vector<int> &v) { return v[pick(static_cast<Num>(v.size()))]; }
    // A name of the pool in a random case, now and then a built-in one.
    std::string any_name() {
        std::string n = chance(12) ? BUILT_INS[pick(static_cast<Num>(BUILT_INS.size()))]
                                   : NAMES[pick(static_cast<Num>(NAMES.size()))];
        for (char &c : n)
            if (chance(3)) c = static_cast<char>(ascii_toupper(static_cast<unsigned char>(c)));
        return n;
    }
    Objid any_owner() { return 50 + pick(3); }

    // No parent, one, or a list of up to three (repeats allowed), as model ids.
    std::vector<int> any_parents(bool *as_list) {
        std::vector<int> perm = permanent();
        *as_list = !perm.empty() && chance(2);
        std::vector<int> parents;
        if (perm.empty() || (!*as_list && chance(4))) return parents;
        Num n = *as_list ? pick(4) : 1;
        for (Num i = 0; i < n; i++) parents.push_back(any_of(perm));
        return parents;
    }
    // Without as_list only the first parent is used, so callers must set it for more than one. The
    // caller frees the result.
    Var real_parents(const std::vector<int> &parents, bool as_list) {
        if (!as_list) return parents.empty() ? nothing : var_ref(model.objs[parents[0]].real);
        Var list = new_list(0);
        for (int p : parents) list = listappend(list, var_ref(model.objs[p].real));
        return list;
    }

    // ---- steps ----

    void create() {
        bool as_list;
        std::vector<int> parents = any_parents(&as_list);
        bool anonymous = chance(2);
        Objid owner = any_owner();
        int id = static_cast<int>(model.objs.size());
        // The entry goes in before the check because refusal reads objs at this id. It is taken
        // out again if the creation is refused.
        model.objs.push_back({nothing, anonymous, true, owner, {}, {}, {}});
        bool expected = model.refusal(id, parents, {}) == CHPARENT_OK;
        Objid last = db_last_used_objid();
        Objid n = db_create_object(0);
        // The owner is set before the parents, as the model gives inherited slots with
        // PROPFLAG_CHOWN this owner.
        db_set_object_owner(n, owner);
        Var real = real_parents(parents, as_list);
        int done = db_change_parents(O(n), real, none);
        free_var(real);
        ASSERT_EQ(done, expected) << "create";
        if (!done) {
            // After a refusal both sides go back to where they were, including the last used
            // object number saved before the creation.
            db_destroy_object(n);
            db_set_last_used_objid(last);
            model.objs.pop_back();
            return;
        }
        model.change_parents(id, parents, {});
        if (anonymous) {
            model.objs[id].real = anon_var(db_make_anonymous(n, last));
            anons.push_back(model.objs[id].real);
        } else {
            model.objs[id].real = O(n);
        }
    }
    void add_definition() {
        int o = any_of(live());
        std::string name = any_name();
        Num value = pick(1000);
        Objid owner = any_owner();
        unsigned perms = static_cast<unsigned>(pick(8));
        bool expected = model.add(o, name, value, owner, perms, next_def);
        ASSERT_EQ(db_add_propdef(model.objs[o].real, name.c_str(), int_var(value), owner, perms), expected) << "add " << name;
        next_def++;
    }
    void delete_definition() {
        int o = any_of(live());
        std::string name = own_name_or_any(o);
        bool expected = model.remove(o, name);
        ASSERT_EQ(db_delete_propdef(model.objs[o].real, name.c_str()), expected) << "delete " << name;
    }
    void rename_definition() {
        int o = any_of(live());
        // One time in four only the case changes, which reaches the branch of rename that skips
        // the conflict checks.
        std::string old = own_name_or_any(o), to = chance(4) ? upper(old) : any_name();
        bool expected = model.rename(o, old, to);
        ASSERT_EQ(db_rename_propdef(model.objs[o].real, old.c_str(), to.c_str()), expected) << "rename " << old << " " << to;
    }
    // Mostly a definition of o, so that deletes and renames often succeed; the other draws also
    // try names o does not define, which must be refused.
    std::string own_name_or_any(int o) {
        const auto &defs = model.objs[o].defs;
        return defs.empty() || chance(4) ? any_name() : defs[pick(static_cast<Num>(defs.size()))].name;
    }
    // A value, clear value, owner or perms change of a slot the object has.
    void change_slot() {
        int o = any_of(live());
        std::string name = NAMES[pick(static_cast<Num>(NAMES.size()))];
        int def = model.find(o, name);
        if (def < 0) return;
        // A reference, so the assignments below change the model itself.
        Slot &slot = model.objs[o].slots[def];
        db_prop_handle h = db_find_property(model.objs[o].real, name.c_str(), nullptr);
        ASSERT_TRUE(h.ptr);
        switch (pick(4)) {
        case 0:
            // resolve depends on this, as it would have no parent to go to from a clear definer.
            if (model.definer[def] == o) return; // the definer's own value is never cleared
            db_set_property_value(h, clear);
            slot.clear = true;
            break;
        case 1:
            slot.owner = any_owner();
            db_set_property_owner(h, slot.owner);
            break;
        case 2:
            slot.perms = static_cast<unsigned>(pick(8));
            db_set_property_flags(h, slot.perms);
            break;
        default:
            // Setting a value also ends the clear state, while owner and perms are kept.
            slot = {false, pick(1000), slot.owner, slot.perms};
            db_set_property_value(h, int_var(slot.value));
        }
    }
    void change_parents() {
        int o = any_to_reparent();
        bool as_list;
        std::vector<int> parents = any_parents(&as_list);
        // The extra parent can also repeat one already chosen, which leads to CHPARENT_BAD_PARENTS
        // when there is no cycle.
        if (chance(3)) parents.push_back(any_of(permanent())); // sometimes onto itself or below
        bool cycle = false;
        for (int p : parents) {
            bool real_cycle = db_object_isa(model.objs[p].real, model.objs[o].real);
            // The test for p == o is spelled out, but descends would be true for it as well.
            ASSERT_EQ(real_cycle, p == o || model.descends(p, o));
            cycle = cycle || real_cycle;
        }
        if (cycle) return; // E_RECMOVE, before the store is asked
        // The extra parent can turn a single parent into two, and only the list form can carry
        // both.
        as_list = as_list || parents.size() > 1;
        std::vector<int> kids = any_kids(o);
        chparent_refusal expected = model.refusal(o, parents, kids);
        Var real = real_parents(parents, as_list);
        // With no children to carry, the store is given either none or an empty list, and both
        // must behave alike.
        Var real_kids = kids.empty() && chance(2) ? none : new_list(0);
        for (int k : kids) real_kids = listappend(real_kids, var_ref(model.objs[k].real));
        // The reason is asked for before the change, while the store still has the parents that
        // the model's answer was based on.
        ASSERT_EQ(dbpriv_chparent_refusal(model.objs[o].real, real, real_kids), expected);
        ASSERT_EQ(db_change_parents(model.objs[o].real, real, real_kids), expected == CHPARENT_OK);
        free_var(real);
        free_var(real_kids);
        if (expected == CHPARENT_OK) model.change_parents(o, parents, kids);
        reached.insert({expected, parents.size() > 1, !kids.empty()});
    }
    // Mostly one or two valid anonymous children of o when it has some, else mostly none; now
    // and then a repeat or an object that is no valid child of o.
    std::vector<int> any_kids(int o) {
        std::vector<int> own, others;
        for (int i = 0; i < static_cast<int>(model.objs.size()); i++)
            if (model.objs[i].anon) (valid_child(i, o) ? own : others).push_back(i);
        std::vector<int> kids;
        // With valid children of its own, o gets an empty result one time in four; without any,
        // three times in four. Going on without any can still add an unsuitable object below.
        if (own.empty() ? !chance(4) : chance(4)) return kids;
        std::shuffle(own.begin(), own.end(), rng);
        for (size_t i = 0; i < own.size() && i < 2; i++) kids.push_back(own[i]);
        if (chance(8) && !kids.empty()) kids.push_back(kids[0]);
        if (chance(8) && !others.empty()) kids.push_back(any_of(others));
        return kids;
    }
    bool valid_child(int a, int o) const {
        const Obj &x = model.objs[a];
        return x.anon && x.valid && std::find(x.parents.begin(), x.parents.end(), o) != x.parents.end();
    }
    // Now and then the parent of a valid anonymous object, so that children get carried along.
    int any_to_reparent() {
        // A parent is entered once for each valid anonymous child, so parents with more children
        // are chosen more often.
        std::vector<int> with_kids;
        for (int a = 0; a < static_cast<int>(model.objs.size()); a++)
            if (model.objs[a].anon && model.objs[a].valid)
                for (int p : model.objs[a].parents) with_kids.push_back(p);
        return !with_kids.empty() && chance(2) ? any_of(with_kids) : any_of(live());
    }

    void step() {
        if (live().empty() || permanent().empty()) return create();
        // Of twelve draws, two create, two add, two delete, one renames, two change a slot and
        // three change parents.
        switch (pick(12)) {
        case 0: case 1:
            // From 30 live objects on, this draw deletes a definition instead, which bounds the
            // cost of each comparison. Creation resumes only when anonymous objects turn invalid,
            // since permanent ones are not removed.
            if (live().size() < 30) create();
            else delete_definition();
            break;
        case 2: case 3: add_definition(); break;
        case 4: case 5: delete_definition(); break;
        case 6: rename_definition(); break;
        case 7: case 8: change_slot(); break;
        default: change_parents(); break;
        }
    }

    // ---- comparison ----

    std::string mismatch() {
        if (std::string e = db_check_invariants(); !e.empty()) return e;
        for (int i = 0; i < static_cast<int>(model.objs.size()); i++)
            if (std::string e = object_mismatch(i); !e.empty()) return "model object " + std::to_string(i) + ": " + e;
        return "";
    }
    std::string object_mismatch(int i) {
        const Obj &m = model.objs[i];
        // Validity must agree both ways: an object the model gave up must be invalid in the store
        // too. Nothing more is compared for it, as its slots in the model are no longer
        // maintained.
        if (m.anon && is_valid(m.real) != m.valid) return "validity";
        if (!m.valid) return "";
        if (m.anon) {
            if (std::string e = dbpriv_check_property_slots(m.real); !e.empty()) return e;
        }
        // The joined names are compared exactly, so the order of the definitions and their
        // spelling after a rename count, unlike in lookups.
        std::string defs, real_defs;
        for (const Def &d : m.defs) defs += d.name + " ";
        db_for_all_propdefs(m.real, [](void *data, const char *name) {
            *static_cast<std::string *>(data) += std::string(name) + " ";
            return 0;
        }, &real_defs);
        if (defs != real_defs) return "definitions " + real_defs + "instead of " + defs;
        std::vector<int> layout = model.ancestors(i);
        for (const std::string &name : NAMES)
            if (std::string e = lookup_mismatch(i, layout, name); !e.empty()) return name + ": " + e;
        return "";
    }
    std::string lookup_mismatch(int i, const std::vector<int> &layout, const std::string &name) {
        const Obj &m = model.objs[i];
        int def = model.find_in(layout, name);
        Var value;
        // Objects with an even id are asked in upper case and the others in the pool's spelling,
        // so lookups must ignore case.
        std::string spelled = i % 2 ? name : upper(name);
        db_prop_handle h = db_find_property(m.real, spelled.c_str(), &value);
        if ((def >= 0) != (h.ptr != nullptr)) return def >= 0 ? "not found" : "found";
        if (def < 0) return "";
        const Obj &d = model.objs[model.definer[def]];
        // The definer is compared by pointer, which an anonymous object carries in its value and a
        // permanent one gets through its number.
        Object *definer = d.anon ? d.real.v.anon : dbpriv_find_object(d.real.v.obj);
        const Slot &slot = m.slots.at(def);
        if (h.built_in || h.definer != definer) return "definer";
        Num expected = model.resolve(i, def);
        if (value.type != TYPE_INT || value.v.num != expected)
            return "value " + slot_text(value) + " instead of " + std::to_string(expected);
        // The looked-up value cannot show this: a clear slot inheriting 5 and a slot set to 5 both
        // answer 5. Reading the slot through the handle tells them apart.
        if ((db_property_value(h).type == TYPE_CLEAR) != slot.clear) return "clear";
        if (db_property_owner(h) != slot.owner) return "owner";
        if (db_property_flags(h) != slot.perms) return "perms";
        return "";
    }
    void run(unsigned seed, int steps) {
        rng.seed(seed);
        for (int i = 0; i < steps; i++) {
            step();
            // A failed ASSERT returns only from the function it is in, so without this check the
            // run would go on with store and model out of step.
            if (HasFatalFailure()) {
                ADD_FAILURE() << "seed " << seed << ", step " << i;
                return;
            }
            std::string e = mismatch();
            ASSERT_EQ(e, "") << "seed " << seed << ", step " << i;
        }
    }
};

class Seeds : public PropertyModel, public ::testing::WithParamInterface<unsigned> {};

// Each outcome is a refusal, whether there were several parents, and whether children were
// carried. A repeated parent needs at least two parents, and bad children need a list that is not
// empty, so those refusals are expected only in that form.
TEST_P(Seeds, RandomDefinitionsAndReparentingFollowTheModel) {
    run(GetParam(), 1000);
    // The run is worth its time only if it reaches each kind of change.
    for (auto outcome : {std::tuple{CHPARENT_OK, false, false}, {CHPARENT_OK, true, false}, {CHPARENT_OK, false, true},
                         {CHPARENT_OK, true, true}, {CHPARENT_BAD_PARENTS, true, false},
                         {CHPARENT_BAD_ANON_KIDS, false, true}, {CHPARENT_PROPERTY_CONFLICT, false, false},
                         {CHPARENT_PROPERTY_CONFLICT, true, false}})
        EXPECT_TRUE(reached.count(outcome)) << std::get<0>(outcome) << " " << std::get<1>(outcome) << " " << std::get<2>(outcome);
}

// Adding or reordering random draws changes the sequence behind every seed, after which a seed may
// no longer reach all the outcomes the test expects.
INSTANTIATE_TEST_SUITE_P(PropertyModel, Seeds, ::testing::Values(20250101u, 7u, 4242u));

} // namespace
