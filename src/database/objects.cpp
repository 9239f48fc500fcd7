// The object built-ins and the state that create, recreate, recycle and move keep while a
// verb they called runs, with the lines that state takes in a saved task. The store itself
// is database/db_objects.
#include "database/objects.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/hooks.h"
#include "database/quota.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/numbers.h"
#include "runtime/package.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

int decr_quota(Objid) { return 1; }

namespace {

// ---- values that stand for objects ----

bool is_object_value(Var v) {
    return v.type == TYPE_OBJ || v.type == TYPE_ANON || v.type == TYPE_WAIF;
}

// A waif is never valid.
bool valid_object(Var v) {
    if (v.type == TYPE_OBJ) return valid(v.v.obj);
    return v.type == TYPE_ANON && is_valid(v);
}

bool all_elements_obj(Var list) {
    for (Num i = 1; i <= list_length(list); i++)
        if (list.v.list[i].type != TYPE_OBJ) return false;
    return true;
}

// An OBJ, or a LIST of OBJ.
bool is_parents_value(Var v) {
    return v.type == TYPE_OBJ || (v.type == TYPE_LIST && all_elements_obj(v));
}

// A single parent valid or #-1; every parent of a list valid.
bool parents_exist(Var parents) {
    if (parents.type == TYPE_OBJ) return parents.v.obj == NOTHING || valid(parents.v.obj);
    for (Num i = 1; i <= list_length(parents); i++)
        if (!valid(parents.v.list[i].v.obj)) return false;
    return true;
}

// Calls fn on each parent of an OBJ-or-LIST parents value (#-1 counts as none) until it
// answers true; whether one did.
template <typename Fn> bool any_parent(Var parents, Fn fn) {
    if (parents.type == TYPE_OBJ) return parents.v.obj != NOTHING && fn(parents.v.obj);
    for (Num i = 1; i <= list_length(parents); i++)
        if (fn(parents.v.list[i].v.obj)) return true;
    return false;
}

// Whether progr may derive from every valid parent (flag: fertile or anonymous).
bool parents_allow(Var parents, Objid progr, db_object_flag flag) {
    return !any_parent(parents, [&](Objid p) {
        return valid(p) && !db_object_allows(obj_var(p), progr, flag);
    });
}

bool controls(Objid progr, Objid owner) { return progr == owner || is_wizard(progr); }

Var anon_var(Object *o) {
    Var a;
    a.type = TYPE_ANON;
    a.v.anon = o;
    return a;
}

Var one_element_list(Var v) {
    Var l = new_list(1);
    l.v.list[1] = v;
    return l;
}

// A list of objects that takes each one once, in the order they come; the set keeps the
// cost of each addition constant, however long the list grows.
class distinct_objects {
  public:
    void add(Var o) {
        if (seen_.insert(o.v.obj).second) list_ = listappend(list_, o);
    }
    // The list, whose reference passes to the caller; called once.
    Var release() { return list_; }

  private:
    std::unordered_set<Objid> seen_;
    Var list_ = new_list(0);
};

// Calls obj's verb with {arg}.
error call_with(Var obj, const char *verb, Var arg) {
    return call_verb_from_builtin(obj, verb, one_element_list(arg));
}

// The state blocks live as the frame's built-in data, which the interpreter frees by their
// category when a task is thrown away before re-entering.
template <typename T> T *new_state(T init) {
    T *s = static_cast<T *>(mymalloc(sizeof(T), M_BI_FUNC_DATA));
    *s = init;
    return s;
}

template <typename T> void free_state(T *s) { myfree(s, M_BI_FUNC_DATA); }

// The number a saved task writes for an object value: an anonymous object has none that
// survives a restart, so -1.
long saved_number(Var v) { return v.type == TYPE_OBJ ? static_cast<long>(v.v.obj) : -1L; }

// ---- the simple built-ins ----

package bf_toobj(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Num n;
    error e = become_integer(args[1], &n, 0);
    return e == E_NONE ? make_var_pack(obj_var(n)) : make_error_pack(e);
}

package bf_typeof(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(args[1].type & ~TYPE_COMPLEX_FLAG);
}

package bf_object_bytes(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_object_value(args[1])) return make_error_pack(E_TYPE);
    if (!valid_object(args[1])) return make_error_pack(E_INVIND);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return make_int_pack(db_object_bytes(args[1]));
}

package bf_valid(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!is_object_value(args[1])) return make_error_pack(E_TYPE);
    return make_int_pack(valid_object(args[1]));
}

// E_NONE when the first argument is a valid object value, else the error to answer.
error check_valid_object(const bf_args &args) {
    if (!is_object_value(args[1])) return E_TYPE;
    return valid_object(args[1]) ? E_NONE : E_INVARG;
}

package bf_parents(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (error e = check_valid_object(args)) return make_error_pack(e);
    Var p = db_object_parents2(args[1]);
    if (p.type == TYPE_LIST) return make_var_pack(var_ref(p));
    return make_var_pack(p.v.obj == NOTHING ? new_list(0) : one_element_list(p));
}

package bf_parent(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (error e = check_valid_object(args)) return make_error_pack(e);
    Var p = db_object_parents2(args[1]);
    if (p.type == TYPE_OBJ) return make_var_pack(p);
    return make_var_pack(list_length(p) ? p.v.list[1] : nothing);
}

package bf_children(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (error e = check_valid_object(args)) return make_error_pack(e);
    return make_var_pack(var_ref(db_object_children2(args[1])));
}

package bf_ancestors(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (error e = check_valid_object(args)) return make_error_pack(e);
    return make_var_pack(db_ancestors(args[1], args.flag(2)));
}

package bf_descendants(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (error e = check_valid_object(args)) return make_error_pack(e);
    return make_var_pack(db_descendants(args[1], args.flag(2)));
}

package bf_max_object(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_var_pack(obj_var(db_last_used_objid()));
}

package bf_players(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_var_pack(var_ref(db_all_users()));
}

package bf_is_player(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!valid(args.obj(1))) return make_error_pack(E_INVARG);
    return make_int_pack(is_user(args.obj(1)));
}

package bf_set_player_flag(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Objid o = args.obj(1);
    if (!valid(o)) return make_error_pack(E_INVARG);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    if (args.flag(2)) {
        db_set_object_flag(o, OBJFLAG_USER);
    } else {
        boot_player(o);
        db_clear_object_flag(o, OBJFLAG_USER);
    }
    return no_var_pack();
}

package bf_clear_ancestor_cache(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    db_clear_ancestor_cache();
    return no_var_pack();
}

package bf_recycled_objects(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var list = new_list(0);
    for (Objid n = 0; n <= db_last_used_objid(); n++)
        if (!valid(n)) list = listappend(list, obj_var(n));
    return make_var_pack(list);
}

package bf_next_recycled_object(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Objid start = args.has(1) ? args.obj(1) : 0, last = db_last_used_objid();
    if (start < 0 || start > last) return make_error_pack(E_INVARG);
    for (Objid n = start; n < last; n++)
        if (!valid(n)) return make_var_pack(obj_var(n));
    return make_int_pack(0);
}

package bf_owned_objects(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Objid owner = args.obj(1);
    if (!valid(owner)) return make_error_pack(E_INVIND);
    Var list = new_list(0);
    for (Objid n = 0; n <= db_last_used_objid(); n++)
        if (valid(n) && db_object_owner(n) == owner) list = listappend(list, obj_var(n));
    return make_var_pack(list);
}

// Whether the walk of locations stops at where.
bool is_stop(Objid where, const bf_args &args) {
    if (!args.has(2)) return false;
    if (args.flag(3)) return db_object_isa(obj_var(where), args[2]);
    return where == args.obj(2);
}

package bf_locations(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!valid(args.obj(1))) return make_error_pack(E_INVIND);
    Var list = new_list(0);
    // Locations never form a cycle, so the walk ends.
    for (Objid where = db_object_location(args.obj(1)); valid(where) && !is_stop(where, args);
         where = db_object_location(where))
        list = listappend(list, obj_var(where));
    return make_var_pack(list);
}

// ---- isa and occupants ----

// Whether obj (valid) is one of the numbers or descends from one of them.
bool in_lineage_of_any(Var obj, const std::unordered_set<Objid> &numbers) {
    Var lineage = db_ancestors(obj, true);
    bool found = false;
    for (Num i = 1; i <= list_length(lineage) && !found; i++)
        found = lineage.v.list[i].type == TYPE_OBJ && numbers.count(lineage.v.list[i].v.obj);
    free_var(lineage);
    return found;
}

std::unordered_set<Objid> numbers_of(Var list) {
    std::unordered_set<Objid> numbers;
    for (Num i = 1; i <= list_length(list); i++) numbers.insert(list.v.list[i].v.obj);
    return numbers;
}

// The parent of a list, or the single parent, that obj (valid) is or descends from; none
// when none. A list is looked up in obj's lineage, so that its length counts only once.
Var first_ancestor_among(Var obj, Var parents) {
    if (parents.type != TYPE_LIST) return db_object_isa(obj, parents) ? parents : none;
    Var lineage = db_ancestors(obj, true);
    std::unordered_set<Objid> line = numbers_of(lineage);
    free_var(lineage);
    for (Num i = 1; i <= list_length(parents); i++)
        if (line.count(parents.v.list[i].v.obj)) return parents.v.list[i];
    return none;
}

package bf_isa(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var obj = args[1], parents = args[2];
    if (!is_object_value(obj)) return make_error_pack(E_TYPE);
    if (obj.type == TYPE_WAIF) obj = obj_var(waif_class_of(obj.v.waif));
    bool parents_ok = parents.type == TYPE_OBJ || parents.type == TYPE_ANON ||
                      (parents.type == TYPE_LIST && all_elements_obj(parents));
    if (!parents_ok) return make_error_pack(E_TYPE);
    bool want_object = args.flag(3);
    Var match = valid_object(obj) ? first_ancestor_among(obj, parents) : none;
    if (match.type == TYPE_NONE) return want_object ? make_var_pack(nothing) : make_int_pack(0);
    return want_object ? make_var_pack(var_ref(match)) : make_int_pack(1);
}

package bf_occupants(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var objects = args[1];
    if (args.has(2) && !is_parents_value(args[2])) return make_error_pack(E_TYPE);
    for (Num i = 1; i <= list_length(objects); i++) {
        Var o = objects.v.list[i];
        if (o.type != TYPE_OBJ || !valid(o.v.obj)) return make_error_pack(E_INVARG);
    }
    bool players_only = args.flag(3), by_list = args.has(2) && args[2].type == TYPE_LIST;
    std::unordered_set<Objid> parents = by_list ? numbers_of(args[2]) : std::unordered_set<Objid>{};
    distinct_objects result;
    for (Num i = 1; i <= list_length(objects); i++) {
        Var o = objects.v.list[i];
        if (by_list && !in_lineage_of_any(o, parents)) continue;
        if (args.has(2) && !by_list && !db_object_isa(o, args[2])) continue;
        if (players_only && !is_user(o.v.obj)) continue;
        result.add(o);
    }
    return make_var_pack(result.release());
}

// ---- locate_by_name ----

// The fields of locate_matching_names's job list.
enum locate_field {
    LOCATE_TEXT = 1, LOCATE_CASE, LOCATE_OBJECTS, LOCATE_NAMES,
    LOCATE_FIELDS = LOCATE_NAMES
};

// The valid objects in ascending order and their names (new references), in two lists of one
// length: taken on the main thread, so that the job never reads the object store, which the
// main thread changes meanwhile.
void take_names(Var *objects, Var *names) {
    std::vector<Objid> found;
    for (Objid n = 0; n <= db_last_used_objid(); n++)
        if (valid(n)) found.push_back(n);
    *objects = new_list(static_cast<int>(found.size()));
    *names = new_list(static_cast<int>(found.size()));
    for (size_t i = 0; i < found.size(); i++) {
        objects->v.list[i + 1] = obj_var(found[i]);
        names->v.list[i + 1] = str_var(str_ref(db_object_name(found[i])));
    }
}

// job: {text, case_matters, objects, names}, all its own; see take_names.
void locate_matching_names(Var job, Var *result) {
    const char *text = job.v.list[LOCATE_TEXT].v.str;
    int length = memo_strlen(text);
    int case_matters = is_true(job.v.list[LOCATE_CASE]);
    Var objects = job.v.list[LOCATE_OBJECTS], names = job.v.list[LOCATE_NAMES];
    Var found = new_list(0);
    for (Num i = 1; i <= list_length(names); i++) {
        const char *name = names.v.list[i].v.str;
        if (strindex(name, memo_strlen(name), text, length, case_matters))
            found = listappend(found, objects.v.list[i]);
    }
    *result = found;
}

package bf_locate_by_name(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    Var job = new_list(LOCATE_FIELDS);
    job.v.list[LOCATE_TEXT] = args.ref(1);
    job.v.list[LOCATE_CASE] = int_var(args.flag(2));
    take_names(&job.v.list[LOCATE_OBJECTS], &job.v.list[LOCATE_NAMES]);
    std::string title = str_printf("locate_by_name: \"%s\"", args.str(1));
    return background_thread(locate_matching_names, job, str_dup(title.c_str()));
}

// ---- create and recreate ----

// The object being made, kept while its initialize verb runs.
struct creation {
    Var object;
};

// Calls the new object's initialize with init_args (consumed) and answers the object, at once
// or on re-entry.
package initialize_and_return(Var object, Var init_args) {
    error e = call_verb_from_builtin(object, "initialize", init_args);
    if (e == E_NONE) return make_call_pack(2, new_state(creation{object}));
    if (e == E_MAXREC) {
        free_var(object);
        return make_error_pack(E_MAXREC);
    }
    return make_var_pack(object);
}

package creation_reentered(void *vdata) {
    creation *c = static_cast<creation *>(vdata);
    Var object = c->object;
    free_state(c);
    return make_var_pack(object);
}

// Makes an object at number n (0: the next number) owned by owner (itself for an invalid
// owner) with the parents; NOTHING, the number given back, when the parents are refused.
Objid make_object(Objid n, Objid owner, Var parents) {
    Objid last = db_last_used_objid();
    Objid made = db_create_object(n);
    db_set_object_owner(made, valid(owner) ? owner : made);
    if (db_change_parents(obj_var(made), parents, none)) return made;
    db_destroy_object(made);
    if (n == 0) db_set_last_used_objid(last);
    return NOTHING;
}

// The arguments after the parents: an optional owner first, then an anonymous flag and the
// arguments of initialize in either order, each at most once.
struct create_form {
    Objid owner;
    bool anonymous = false;
    Var init_args = none; // borrowed
};

bool read_create_form(const bf_args &args, Objid progr, create_form *form) {
    int i = 2;
    form->owner = progr;
    if (args.has(i) && args[i].type == TYPE_OBJ) form->owner = args.obj(i++);
    bool seen_flag = false;
    for (; args.has(i); i++) {
        if (args[i].type == TYPE_INT && !seen_flag) {
            form->anonymous = args.num(i) != 0;
            seen_flag = true;
        } else if (args[i].type == TYPE_LIST && form->init_args.type == TYPE_NONE) {
            form->init_args = args[i];
        } else {
            return false;
        }
    }
    return true;
}

// The checks of create in their order; E_NONE when it may go on.
error check_create(Var parents, const create_form &form, Objid progr) {
    if (form.anonymous && form.owner == NOTHING) return E_INVARG;
    if (form.owner != NOTHING && !valid(form.owner)) return E_INVARG;
    if (!parents_exist(parents)) return E_INVARG;
    bool empty_and_own = parents.type == TYPE_LIST && list_length(parents) == 0 &&
                         form.owner == progr;
    if (!empty_and_own) {
        if (!controls(progr, form.owner)) return E_PERM;
        db_object_flag flag = form.anonymous ? OBJFLAG_ANONYMOUS : OBJFLAG_FERTILE;
        if (!parents_allow(parents, progr, flag)) return E_PERM;
    }
    if (valid(form.owner) && !decr_quota(form.owner)) return E_QUOTA;
    return E_NONE;
}

package bf_create(Var arglist, unsigned char next, void *vdata, Objid progr) {
    bf_args args(arglist);
    if (next != 1) return creation_reentered(vdata);
    Var parents = args[1];
    create_form form;
    if (!is_parents_value(parents) || !read_create_form(args, progr, &form))
        return make_error_pack(E_TYPE);
    if (error e = check_create(parents, form, progr)) return make_error_pack(e);
    Objid last = db_last_used_objid();
    Objid made = make_object(0, form.owner, parents);
    if (made == NOTHING) return make_error_pack(E_INVARG);
    Var object = form.anonymous ? anon_var(db_make_anonymous(made, last)) : obj_var(made);
    Var init_args = form.init_args.type == TYPE_LIST ? var_ref(form.init_args) : new_list(0);
    return initialize_and_return(object, init_args);
}

package bf_recreate(Var arglist, unsigned char next, void *vdata, Objid progr) {
    bf_args args(arglist);
    if (next != 1) return creation_reentered(vdata);
    Objid old = args.obj(1), parent = args.obj(2);
    if (old <= 0 || old > db_last_used_objid() || valid(old)) return make_error_pack(E_INVARG);
    Objid owner = progr;
    if (args.has(3) && valid(args.obj(3))) {
        owner = args.obj(3);
        if (!controls(progr, owner)) return make_error_pack(E_PERM);
    }
    if (valid(parent) && !db_object_allows(obj_var(parent), progr, OBJFLAG_FERTILE))
        return make_error_pack(E_PERM);
    if (valid(owner) && !decr_quota(owner)) return make_error_pack(E_QUOTA);
    // A parent that names no object is refused like any other.
    if (parent != NOTHING && !valid(parent)) return make_error_pack(E_INVARG);
    Objid made = make_object(old, owner, args[2]);
    if (made == NOTHING) return make_error_pack(E_INVARG);
    return initialize_and_return(obj_var(made), new_list(0));
}

// ---- recycle ----

// The object being recycled, kept while the verbs it calls run.
struct recycling {
    Var object;
};

// Empties the permanent object's contents and then takes it out of its location, calling the
// exitfunc verbs on the way; true when one of them was called (re-enter to go on). A verb may
// move things back, so the walk starts over after each and ends when both are empty.
bool evacuate(Objid oid) {
    for (;;) {
        Var contents = dbpriv_object_contents(dbpriv_find_object(oid));
        if (list_length(contents) > 0) {
            Objid first = contents.v.list[1].v.obj;
            db_change_location(first, NOTHING, 0);
            if (call_with(obj_var(oid), "exitfunc", obj_var(first)) == E_NONE) return true;
            continue;
        }
        Objid where = db_object_location(oid);
        if (where == NOTHING) return false;
        db_change_location(oid, NOTHING, 0);
        if (call_with(obj_var(where), "exitfunc", obj_var(oid)) == E_NONE) return true;
    }
}

// Adds oid's parents (a single valid one, or each of a list).
void add_parents_of(distinct_objects *list, Objid oid) {
    Var parents = db_object_parents(oid);
    if (parents.type == TYPE_OBJ) {
        if (valid(parents.v.obj)) list->add(parents);
        return;
    }
    for (Num i = 1; i <= list_length(parents); i++) list->add(parents.v.list[i]);
}

// The child's parents with oid replaced by oid's own parents (or, without them, only taken
// out), each once.
Var parents_in_place_of(Objid child, Objid oid, bool with_its_parents) {
    Var parents = db_object_parents(child);
    if (parents.type == TYPE_OBJ)
        return with_its_parents ? var_ref(db_object_parents(oid)) : nothing;
    distinct_objects result;
    for (Num i = 1; i <= list_length(parents); i++) {
        Var p = parents.v.list[i];
        if (p.v.obj != oid) result.add(p);
        else if (with_its_parents) add_parents_of(&result, oid);
    }
    return result.release();
}

bool try_parents(Objid child, Var parents) {
    bool done = db_change_parents(obj_var(child), parents, none);
    free_var(parents);
    return done;
}

// Gives each child of oid the parents of oid in its place. A child whose properties refuse
// them keeps its other parents, or at last none, and the refusal is logged.
void reparent_children(Objid oid) {
    Var children = var_ref(db_object_children2(obj_var(oid)));
    for (Num i = 1; i <= list_length(children); i++) {
        Objid child = children.v.list[i].v.obj;
        if (try_parents(child, parents_in_place_of(child, oid, true))) continue;
        bool fallback = try_parents(child, parents_in_place_of(child, oid, false));
        if (!fallback) try_parents(child, nothing);
        errlog("RECYCLE: #%lld refused the parents of #%lld; it was given %s\n",
               static_cast<long long>(child), static_cast<long long>(oid),
               fallback ? "its other parents" : "no parents");
    }
    free_var(children);
}

bool barren(Objid oid) {
    const Object *o = dbpriv_find_object(oid);
    Var parents = db_object_parents(oid);
    return dbpriv_object_location(o) == NOTHING && list_length(dbpriv_object_contents(o)) == 0 &&
           parents.type == TYPE_OBJ && parents.v.obj == NOTHING &&
           list_length(db_object_children2(obj_var(oid))) == 0;
}

package destroy_permanent(Objid oid) {
    reparent_children(oid);
    db_change_parents(obj_var(oid), nothing, none);
    Objid owner = db_object_owner(oid);
    db_fixup_owners(oid);
    if (!barren(oid)) {
        errlog("RECYCLE: #%lld still has links; it is kept\n", static_cast<long long>(oid));
        return make_error_pack(E_INVARG);
    }
    incr_quota(owner);
    db_destroy_object(oid);
    return no_var_pack();
}

// Steps after the object's recycle verb, again after each verb they call.
package go_on_recycling(recycling *r) {
    Var object = r->object;
    if (!valid_object(object)) {
        free_var(object);
        free_state(r);
        return make_error_pack(E_INVARG);
    }
    if (object.type == TYPE_OBJ) {
        if (evacuate(object.v.obj)) return make_call_pack(2, r);
        free_state(r);
        return destroy_permanent(object.v.obj);
    }
    incr_quota(db_object_owner2(object));
    db_destroy_anonymous_object(object.v.anon);
    free_var(object);
    free_state(r);
    return no_var_pack();
}

package bf_recycle(Var arglist, unsigned char next, void *vdata, Objid progr) {
    bf_args args(arglist);
    if (next != 1) {
        if (next != 2) panic_vesk("Can't happen in bf_recycle");
        return go_on_recycling(static_cast<recycling *>(vdata));
    }
    Var object = args[1];
    if (!is_object_value(object)) return make_error_pack(E_TYPE);
    if (!valid_object(object)) return make_error_pack(E_INVARG);
    bool anonymous = object.type == TYPE_ANON;
    if (anonymous && db_object_has_flag2(object, OBJFLAG_RECYCLED)) return make_error_pack(E_INVARG);
    if (!controls(progr, db_object_owner2(object))) return make_error_pack(E_PERM);
    if (anonymous) db_set_object_flag2(object, OBJFLAG_RECYCLED);
    recycling *r = new_state(recycling{args.ref(1)});
    if (call_verb_from_builtin(object, "recycle", new_list(0)) == E_NONE)
        return make_call_pack(2, r);
    return go_on_recycling(r);
}

// ---- move ----

struct moving {
    Objid what;
    Objid where;
    int32_t position;
};

package finish_move(moving *m, package p) {
    free_state(m);
    return p;
}

// Calls where:enterfunc(what) when what arrived there and is still in it.
package call_enterfunc(moving *m) {
    Objid what = m->what, where = m->where;
    if (!valid(where) || !valid(what) || db_object_location(what) != where)
        return finish_move(m, no_var_pack());
    error e = call_with(obj_var(where), "enterfunc", obj_var(what));
    if (e == E_NONE) return make_call_pack(4, m);
    return finish_move(m, e == E_MAXREC ? make_error_pack(E_MAXREC) : no_var_pack());
}

// The move itself, then the old location's exitfunc and the new one's enterfunc.
package move_and_notify(moving *m) {
    Objid old = db_object_location(m->what);
    db_change_location(m->what, m->where, m->position);
    if (old == m->where) return finish_move(m, no_var_pack());
    error e = call_with(obj_var(old), "exitfunc", obj_var(m->what));
    if (e == E_NONE) return make_call_pack(3, m);
    if (e == E_MAXREC) return finish_move(m, make_error_pack(E_MAXREC));
    return call_enterfunc(m);
}

// After accept: whether the move would put what inside itself, and the move.
package check_and_move(moving *m) {
    Objid what = m->what, where = m->where;
    if (!valid(where) || (m->position == 0 && db_object_location(what) == where))
        return finish_move(m, no_var_pack());
    for (Objid l = where; l != NOTHING; l = db_object_location(l))
        if (l == what) return finish_move(m, make_error_pack(E_RECMOVE));
    return move_and_notify(m);
}

package after_accept(moving *m, Var accepted, Objid progr) {
    if (!is_true(accepted) && !is_wizard(progr)) return finish_move(m, make_error_pack(E_NACC));
    if (!valid(m->what)) return finish_move(m, make_error_pack(E_INVARG));
    return check_and_move(m);
}

package start_move(const bf_args &args, Objid progr) {
    Objid what = args.obj(1), where = args.obj(2);
    Num position = args.has(3) ? args.num(3) : 0;
    if (!valid(what) || (where != NOTHING && !valid(where)) || position < 0)
        return make_error_pack(E_INVARG);
    if (!controls(progr, db_object_owner(what))) return make_error_pack(E_PERM);
    moving *m = new_state(moving{what, where, position > INT32_MAX ? INT32_MAX
                                                                   : static_cast<int32_t>(position)});
    if (where == NOTHING) {
        if (position == 0 && db_object_location(what) == NOTHING)
            return finish_move(m, no_var_pack());
        return move_and_notify(m);
    }
    if (db_object_location(what) == where) return check_and_move(m);
    if (position > 0 && !controls(progr, db_object_owner(where)))
        return finish_move(m, make_error_pack(E_PERM));
    error e = call_with(obj_var(where), "accept", obj_var(what));
    if (e == E_NONE) return make_call_pack(2, m);
    if (e == E_VERBNF) return after_accept(m, zero, progr);
    return finish_move(m, make_error_pack(e));
}

package bf_move(Var arglist, unsigned char next, void *vdata, Objid progr) {
    bf_args args(arglist); // on a re-entry, the verb's value
    moving *m = static_cast<moving *>(vdata);
    switch (next) {
    case 1: return start_move(args, progr);
    case 2: return after_accept(m, args.list(), progr);
    case 3: return call_enterfunc(m);
    case 4: return finish_move(m, no_var_pack());
    default: panic_vesk("Unknown PC in DO_MOVE");
    }
}

// ---- chparent and chparents ----

error check_chparent(const bf_args &args, Objid progr) {
    Var obj = args[1], parents = args[2];
    if (!is_object_value(obj) || !is_parents_value(parents)) return E_TYPE;
    if (args.has(3) && !is_wizard(progr)) return E_PERM;
    if (!valid_object(obj) || !parents_exist(parents)) return E_INVARG;
    if (!is_wizard(progr) && db_object_owner2(obj) != progr) return E_PERM;
    if (!parents_allow(parents, progr, OBJFLAG_FERTILE)) return E_PERM;
    if (any_parent(parents, [&](Objid p) { return db_object_isa(obj_var(p), obj) != 0; }))
        return E_RECMOVE;
    return E_NONE;
}

package bf_chparent_chparents(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (error e = check_chparent(args, progr)) return make_error_pack(e);
    Var anon_kids = args.has(3) ? args[3] : nothing;
    if (!db_change_parents(args[1], args[2], anon_kids)) return make_error_pack(E_INVARG);
    return no_var_pack();
}

// ---- the saved state of the re-entrant built-ins ----

void write_creation(void *vdata) {
    dbio_printf("bf_create data: oid = %ld\n", saved_number(static_cast<creation *>(vdata)->object));
}

void *read_creation() {
    long oid;
    if (dbio_scanf("bf_create data: oid = %ld\n", &oid) != 1) return nullptr;
    return new_state(creation{obj_var(oid)});
}

void write_recycling(void *vdata) {
    // The number is written in full: object numbers may pass the range of an int.
    dbio_printf("bf_recycle data: oid = %ld, cont = 0\n",
                saved_number(static_cast<recycling *>(vdata)->object));
}

void *read_recycling() {
    long oid, cont;
    if (dbio_scanf("bf_recycle data: oid = %ld, cont = %ld\n", &oid, &cont) != 2) return nullptr;
    return new_state(recycling{obj_var(oid)});
}

void write_moving(void *vdata) {
    const moving *m = static_cast<moving *>(vdata);
    dbio_printf("bf_move data: what = %ld, where = %ld, position = %ld\n", static_cast<long>(m->what),
                static_cast<long>(m->where), static_cast<long>(m->position));
}

void *read_moving() {
    long what, where, position;
    if (dbio_scanf("bf_move data: what = %ld, where = %ld, position = %ld\n", &what, &where,
                   &position) != 3)
        return nullptr;
    if (position < 0 || position > INT32_MAX) return nullptr;
    return new_state(moving{what, where, static_cast<int32_t>(position)});
}

constexpr var_type ANY = TYPE_ANY;

constexpr bf_spec objects_builtins[] = {
    {"toobj", 1, 1, bf_toobj, {ANY}},
    {"typeof", 1, 1, bf_typeof, {ANY}},
    {"create", 1, 4, bf_create, {ANY, ANY, ANY, ANY}, read_creation, write_creation},
    {"recreate", 2, 3, bf_recreate, {TYPE_OBJ, TYPE_OBJ, TYPE_OBJ}, read_creation,
     write_creation},
    {"recycle", 1, 1, bf_recycle, {ANY}, read_recycling, write_recycling},
    {"object_bytes", 1, 1, bf_object_bytes, {ANY}},
    {"valid", 1, 1, bf_valid, {ANY}},
    {"chparents", 2, 3, bf_chparent_chparents, {ANY, TYPE_LIST, TYPE_LIST}},
    {"chparent", 2, 3, bf_chparent_chparents, {ANY, TYPE_OBJ, TYPE_LIST}},
    {"parents", 1, 1, bf_parents, {ANY}},
    {"parent", 1, 1, bf_parent, {ANY}},
    {"children", 1, 1, bf_children, {ANY}},
    {"ancestors", 1, 2, bf_ancestors, {ANY, ANY}},
    {"descendants", 1, 2, bf_descendants, {ANY, ANY}},
    {"max_object", 0, 0, bf_max_object},
    {"players", 0, 0, bf_players},
    {"is_player", 1, 1, bf_is_player, {TYPE_OBJ}},
    {"set_player_flag", 2, 2, bf_set_player_flag, {TYPE_OBJ, ANY}},
    {"move", 2, 3, bf_move, {TYPE_OBJ, TYPE_OBJ, TYPE_INT}, read_moving, write_moving},
    {"isa", 2, 3, bf_isa, {ANY, ANY, TYPE_INT}},
    {"locate_by_name", 1, 2, bf_locate_by_name, {TYPE_STR, TYPE_INT}},
    {"occupants", 1, 3, bf_occupants, {TYPE_LIST, ANY, TYPE_INT}},
    {"locations", 1, 3, bf_locations, {TYPE_OBJ, TYPE_OBJ, TYPE_INT}},
    {"clear_ancestor_cache", 0, 0, bf_clear_ancestor_cache},
    {"recycled_objects", 0, 0, bf_recycled_objects},
    {"next_recycled_object", 0, 1, bf_next_recycled_object, {TYPE_OBJ}},
    {"owned_objects", 1, 1, bf_owned_objects, {TYPE_OBJ}},
};

} // namespace

void register_objects() { register_builtins(objects_builtins); }
