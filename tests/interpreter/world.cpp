// The interpreter tests' world: its objects, the verbs and properties that cases add, and the
// anonymous objects and waifs that runs make. Owns the list of waifs made here.
#include "interpreter/world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/stand_ins.h"
#include "database/waif.h"
#include "language/source_text.h"
#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"
#include "support/log_capture.h"

namespace world {

namespace {

struct object_spec {
    const char *name;
    Objid owner;
    std::vector<db_object_flag> flags;
    std::vector<Objid> parents; // none: no parents; one: that object; more: the list
};

// In number order, from #0.
const object_spec objects[] = {
    {"System Object", WIZARD, {}, {}},
    {"Wizard", WIZARD, {OBJFLAG_USER, OBJFLAG_PROGRAMMER, OBJFLAG_WIZARD}, {}},
    {"Programmer", PROGRAMMER, {OBJFLAG_USER, OBJFLAG_PROGRAMMER}, {}},
    {"Room", WIZARD, {}, {}},
    {"Waif class", WIZARD, {}, {}},
    {"Root", PROGRAMMER, {}, {}},
    {"Child", PROGRAMMER, {}, {ROOT}},
    {"Grandchild", PROGRAMMER, {}, {CHILD}},
    {"Other root", PROGRAMMER, {}, {}},
    {"Mixed", PROGRAMMER, {}, {OTHER_ROOT, ROOT}},
};

constexpr const char *prototype_properties[] = {
    "obj_proto", "int_proto", "float_proto", "str_proto", "err_proto", "list_proto", "map_proto",
};

Var parents_value(const std::vector<Objid> &parents) {
    if (parents.empty()) return nothing;
    if (parents.size() == 1) return obj_var(parents[0]);
    Var l = new_list(static_cast<int>(parents.size()));
    for (size_t i = 0; i < parents.size(); i++) l.v.list[i + 1] = obj_var(parents[i]);
    return l;
}

void make_object(Objid n, const object_spec &spec) {
    Objid made = db_create_object(0);
    ASSERT_EQ(made, n) << "the store was not empty";
    db_set_object_owner(n, spec.owner);
    dbpriv_set_object_name(dbpriv_find_object(n), str_dup(spec.name));
    for (db_object_flag f : spec.flags) db_set_object_flag(n, f);
    Var parents = parents_value(spec.parents);
    EXPECT_TRUE(db_change_parents(obj_var(n), parents, none)) << spec.name;
    free_var(parents);
}

// Destroys the anonymous objects whose last reference went, as their finalization would.
void finalize_anonymous() {
    for (Var v : take_queued_anonymous_stand_in()) {
        dbpriv_set_object_flag(v.v.anon, OBJFLAG_RECYCLED);
        db_destroy_anonymous_object(v.v.anon);
        free_var(v);
    }
}

void free_waifs() {
    EXPECT_EQ(live_waif_count(), static_cast<int64_t>(destroyed_waif_count()))
        << "a waif made by a test is still held";
    sweep_destroyed_waifs();
}

unsigned flag_bits(const std::string &text, const char *letters, const unsigned *bits,
                   std::string *error) {
    if (text == "-") return 0;
    unsigned f = 0;
    for (char c : text) {
        const char *at = strchr(letters, c);
        if (!at || !c) {
            *error = "unknown flag '" + std::string(1, c) + "' in " + text;
            return 0;
        }
        f |= bits[at - letters];
    }
    return f;
}

bool read_owner(const std::string &text, Objid *owner) {
    if (text.size() < 2 || text[0] != '#') return false;
    *owner = std::stoll(text.substr(1));
    return true;
}

// The verb's names, quoted or up to the first space; the rest of the header stays in `in`.
std::string read_names(std::istringstream &in) {
    in >> std::ws;
    if (in.peek() != '"') {
        std::string names;
        in >> names;
        return names;
    }
    in.get();
    std::string names;
    std::getline(in, names, '"');
    return names;
}

// Whether value can be stored into built-in property k.
bool built_in_takes(int k, Var value) {
    if (k == BP_NAME) return value.type == TYPE_STR;
    if (k == BP_OWNER) return value.type == TYPE_OBJ;
    return k < BP_LOCATION;
}

// ---- the world's built-ins ----

Var anon_value(Object *o) {
    Var a;
    a.type = TYPE_ANON;
    a.v.anon = o;
    return a;
}

package bf_test_anon(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!valid(args.obj(1))) return make_error_pack(E_INVARG);
    Objid last = db_last_used_objid();
    Objid n = db_create_object(0);
    db_set_object_owner(n, progr);
    db_change_parents(obj_var(n), args[1], none);
    Var a = anon_value(db_make_anonymous(n, last));
    if (args.flag(2)) db_destroy_anonymous_object(a.v.anon);
    return make_var_pack(a);
}

// A waif of the class, or, for a class that names no object, a waif whose class was an
// object made for it and destroyed at once (as a recycled class leaves its waifs).
package bf_test_waif(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (valid(args.obj(1))) return make_var_pack(new_waif(args.obj(1), progr));
    Objid lost = db_create_object(0);
    Var w = new_waif(lost, progr);
    db_destroy_object(lost);
    return make_var_pack(w);
}

// Deletes obj's verb of that name, as delete_verb() would: its program and names go with it
// unless someone else holds them.
package bf_test_delete_verb(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    db_verb_handle h = db_find_defined_verb(args[1], args.str(2), 0);
    if (!h) return make_error_pack(E_VERBNF);
    db_delete_verb(h);
    return no_var_pack();
}

Log_To_File *log_capture = nullptr; // while a world stands

// The lines logged since the world was built, without their time stamps.
package bf_test_log(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var lines = new_list(0);
    std::istringstream in(log_capture ? log_capture->text() : "");
    for (std::string line; std::getline(in, line);) {
        size_t stamp_end = line.find(": ");
        if (stamp_end != std::string::npos) line.erase(0, stamp_end + 2);
        lines = listappend(lines, str_dup_var(line.c_str()));
    }
    return make_var_pack(lines);
}

constexpr bf_spec world_builtins[] = {
    {"test_anon", 1, 2, bf_test_anon, {TYPE_OBJ, TYPE_ANY}},
    {"test_waif", 1, 1, bf_test_waif, {TYPE_OBJ}},
    {"test_delete_verb", 2, 2, bf_test_delete_verb, {TYPE_OBJ, TYPE_STR}},
    {"test_log", 0, 0, bf_test_log},
};

} // namespace

void build() {
    ASSERT_EQ(db_last_used_objid(), -1) << "the world needs an empty object store";
    for (size_t n = 0; n < std::size(objects); n++) make_object(static_cast<Objid>(n), objects[n]);
    for (const char *p : prototype_properties)
        db_add_propdef(obj_var(SYSTEM), p, nothing, WIZARD, PROPFLAG_READ);
    db_change_location(WIZARD, ROOM, 0);
    db_change_location(PROGRAMMER, ROOM, 0);
    log_capture = new Log_To_File;
}

void tear_down() {
    delete log_capture;
    log_capture = nullptr;
    finalize_anonymous();
    for (Objid i = db_last_used_objid(); i >= 0; i--) {
        if (!valid(i)) continue;
        db_change_location(i, NOTHING, 0); // which empties every location in turn
        db_change_parents(obj_var(i), nothing, none);
    }
    for (Objid i = 0; i <= db_last_used_objid(); i++)
        if (valid(i)) db_destroy_object(i);
    db_reset_last_used_objid();
    finalize_anonymous(); // those that properties of the objects held
    free_waifs();
}

std::string add_verb(Objid obj, const std::string &header, const std::string &code) {
    static constexpr unsigned verb_bits[] = {VERBFLAG_READ, VERBFLAG_WRITE, VERBFLAG_EXEC,
                                             VERBFLAG_DEBUG};
    std::istringstream in(header);
    std::string names = read_names(in), flags_text = "rxd", owner_text;
    in >> flags_text >> owner_text;
    std::string error;
    unsigned flags = flag_bits(flags_text, "rwxd", verb_bits, &error);
    Objid owner = PROGRAMMER;
    if (!owner_text.empty() && !read_owner(owner_text, &owner)) error = "bad owner " + owner_text;
    if (!valid(obj)) error = "no object #" + std::to_string(obj);
    if (names.empty()) error = "a verb needs a name";
    if (!error.empty()) return error;
    std::vector<std::string> errors;
    Program *prog = compile_source(code, &errors);
    if (!prog) return "the verb does not compile: " + (errors.empty() ? "" : errors[0]);
    int n = db_add_verb(obj_var(obj), str_dup(names.c_str()), owner, flags, ASPEC_THIS,
                        PREPSPEC_NONE, ASPEC_THIS);
    db_set_verb_program(db_find_indexed_verb(obj_var(obj), static_cast<unsigned>(n)), prog);
    return "";
}

std::string set_property(const std::string &spec, Var value) {
    static constexpr unsigned property_bits[] = {PROPFLAG_READ, PROPFLAG_WRITE, PROPFLAG_CHOWN};
    std::istringstream in(spec);
    std::string where, owner_text, perms_text = "r";
    in >> where >> owner_text >> perms_text;
    size_t dot = where.find('.');
    Objid obj = NOTHING, owner = PROGRAMMER;
    std::string error;
    if (where.empty() || where[0] != '#' || dot == std::string::npos ||
        !read_owner(where.substr(0, dot), &obj) || !valid(obj))
        error = "no object in " + spec;
    if (!owner_text.empty() && !read_owner(owner_text, &owner)) error = "bad owner " + owner_text;
    unsigned perms = flag_bits(perms_text, "rwc", property_bits, &error);
    if (!error.empty()) {
        free_var(value);
        return error;
    }
    std::string name = where.substr(dot + 1);
    db_prop_handle h = db_find_property(obj_var(obj), name.c_str(), nullptr);
    if (!h.ptr) {
        db_add_propdef(obj_var(obj), name.c_str(), value, owner, perms);
        free_var(value); // the slot took its own reference
        return "";
    }
    if (h.built_in && !built_in_takes(h.built_in, value)) {
        free_var(value);
        return "built-in property " + name + " cannot hold that";
    }
    db_set_property_value(h, value);
    return "";
}

void register_builtins() { ::register_builtins(world_builtins); }

} // namespace world
