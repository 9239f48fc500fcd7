// The option setter of tests: each change to #0's options object is remembered, newest last,
// so that clear can undo them in reverse order.
#include "support/server_options.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "runtime/utils.h"

namespace {

constexpr char OPTIONS_PROPERTY[] = "server_options";

// A property of holder that the setter defined (old is NONE) or whose slot it overwrote.
struct change {
    Objid holder;
    std::string name;
    Var old;
};

std::vector<change> changes;
bool made_system_object = false;

void make_system_object() {
    if (db_last_used_objid() >= 0) {
        fprintf(stderr, "set_server_option_stand_in: #0 cannot be made in a database that has objects\n");
        abort();
    }
    db_create_object(SYSTEM_OBJECT);
    db_set_object_owner(SYSTEM_OBJECT, SYSTEM_OBJECT);
    made_system_object = true;
}

// Sets holder.name to value (consumed), defining the property when holder has none.
void set_property(Objid holder, const char *name, Var value) {
    db_prop_handle h = db_find_property(obj_var(holder), name, nullptr);
    if (h.ptr && !h.built_in) {
        changes.push_back({holder, name, var_ref(db_property_value(h))});
        db_set_property_value(h, value);
        return;
    }
    db_add_propdef(obj_var(holder), name, value, SYSTEM_OBJECT, PROPFLAG_READ);
    free_var(value);
    changes.push_back({holder, name, none});
}

// The object #0 reads its options from; #0 itself when it names none.
Objid options_object() {
    if (!valid(SYSTEM_OBJECT)) make_system_object();
    Var v = none;
    db_prop_handle h = db_find_property(obj_var(SYSTEM_OBJECT), OPTIONS_PROPERTY, &v);
    if (h.ptr && !h.built_in && v.type == TYPE_OBJ && valid(v.v.obj)) return v.v.obj;
    set_property(SYSTEM_OBJECT, OPTIONS_PROPERTY, obj_var(SYSTEM_OBJECT));
    return SYSTEM_OBJECT;
}

void undo(const change &c) {
    if (!valid(c.holder)) return;
    if (c.old.type == TYPE_NONE) {
        db_delete_propdef(obj_var(c.holder), c.name.c_str());
        return;
    }
    db_prop_handle h = db_find_property(obj_var(c.holder), c.name.c_str(), nullptr);
    if (h.ptr && !h.built_in) db_set_property_value(h, var_ref(c.old));
}

} // namespace

void set_server_option_stand_in(const char *name, Var value) {
    set_property(options_object(), name, value);
}

void clear_server_options_stand_in() {
    for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
        undo(*c);
        free_var(c->old);
    }
    changes.clear();
    if (made_system_object && valid(SYSTEM_OBJECT)) {
        db_destroy_object(SYSTEM_OBJECT);
        db_reset_last_used_objid();
    }
    made_system_object = false;
}
