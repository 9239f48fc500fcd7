// A fixture for the property and re-parenting tests: objects made as create() makes them
// (owner, then db_change_parents), anonymous ones detached from the table, a snapshot of
// everything a refused change must leave alone, and a teardown that checks the store's
// invariants and empties it again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/values.h"

inline Var O(Objid n) { return obj_var(n); }

inline Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

// Consumes v; its literal form.
inline std::string lit(Var v) {
    std::string s = literal(v);
    free_var(v);
    return s;
}

// Borrows v; its literal form, with "clear" for CLEAR.
inline std::string slot_text(Var v) { return v.type == TYPE_CLEAR ? "clear" : literal(v); }

class World : public ::testing::Test {
  protected:
    std::vector<Var> anons; // each anonymous object made here, with the fixture's reference

    void TearDown() override {
        EXPECT_EQ(db_check_invariants(), "");
        for (Var a : anons) {
            db_destroy_anonymous_object(a.v.anon);
            free_var(a);
        }
        // Last first: a child usually has a higher number, so each change re-lays one object.
        for (Objid i = db_last_used_objid(); i >= 0; i--)
            if (valid(i)) db_change_parents(O(i), nothing, none);
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) db_destroy_object(i);
        db_reset_last_used_objid();
        EXPECT_EQ(db_last_used_objid(), -1);
    }

    // A permanent object with the parents (consumed) and owner; -1 when they are refused,
    // the number then given back.
    static Objid try_make(Var parents, Objid owner = 90) {
        Objid last = db_last_used_objid();
        Objid n = db_create_object(0);
        db_set_object_owner(n, owner);
        int done = db_change_parents(O(n), parents, none);
        free_var(parents);
        if (done) return n;
        db_destroy_object(n);
        db_set_last_used_objid(last);
        return NOTHING;
    }
    static Objid make(Var parents = nothing, Objid owner = 90) {
        Objid n = try_make(parents, owner);
        EXPECT_NE(n, NOTHING) << "parents refused";
        return n;
    }
    // An anonymous object with the parents (consumed), kept by the fixture (a borrowed value).
    Var make_anon(Var parents, Objid owner = 90) {
        Objid last = db_last_used_objid();
        Objid n = make(parents, owner);
        Var a = anon_var(db_make_anonymous(n, last));
        anons.push_back(a);
        return a;
    }

    static int add(Var obj, const char *name, Num value, Objid owner = 80, unsigned perms = PROPFLAG_READ) {
        return db_add_propdef(obj, name, int_var(value), owner, perms);
    }
    // The effective value's literal, or "none" when nothing is found.
    static std::string value(Var obj, const char *name) {
        Var v;
        db_prop_handle h = db_find_property(obj, name, &v);
        if (!h.ptr) return "none";
        return h.built_in ? lit(v) : slot_text(v);
    }
    static void set(Var obj, const char *name, Var v) {
        db_prop_handle h = db_find_property(obj, name, nullptr);
        ASSERT_TRUE(h.ptr) << name;
        db_set_property_value(h, v);
    }
    static db_prop_handle prop(Var obj, const char *name) {
        db_prop_handle h = db_find_property(obj, name, nullptr);
        EXPECT_TRUE(h.ptr) << name;
        return h;
    }
    static bool is_clear(Var obj, const char *name) { return db_property_value(prop(obj, name)).type == TYPE_CLEAR; }

    // Every field a change of parents or of definitions may touch, of every permanent object
    // and of the anonymous ones made here.
    std::string snapshot() const {
        std::string s;
        auto describe = [&s](Var obj) {
            Object *o = obj.type == TYPE_OBJ ? dbpriv_find_object(obj.v.obj) : obj.v.anon;
            s += lit(var_ref(obj)) + " parents " + literal(o->parents) + " children " + literal(o->children) +
                 " nonce " + std::to_string(o->nonce) + " flags " + std::to_string(o->flags) + " defs";
            for (int32_t i = 0; i < o->propdefs.cur; i++) s += std::string(" ") + o->propdefs.l[i].name;
            s += " max " + std::to_string(o->propdefs.max) + " slots";
            for (int32_t i = 0; i < o->propval_count; i++)
                s += " " + slot_text(o->propvals[i].value) + "/" + std::to_string(o->propvals[i].owner) + "/" +
                     std::to_string(o->propvals[i].perms);
            s += "\n";
        };
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) describe(O(i));
        for (Var a : anons) describe(a);
        return s;
    }
};
