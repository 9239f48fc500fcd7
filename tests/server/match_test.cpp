// Matching the phrases of a command to objects: numbers, "me" and "here", names and aliases
// by exact and prefix match over what the player carries and what is in its room.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "database/property_world.h"
#include "server/match.h"

namespace {

class Match : public World {
  protected:
    void TearDown() override {
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) db_change_location(i, NOTHING, 0);
        World::TearDown();
    }
    // A new object with the name, in where (#-1: nowhere), with parents (consumed).
    static Objid thing(const char *name, Objid where, Var parents = nothing) {
        Objid n = make(parents);
        dbpriv_set_object_name(dbpriv_find_object(n), str_dup(name));
        if (where != NOTHING) db_change_location(n, where, 0);
        return n;
    }
    // Defines n's own "aliases" property with the value (consumed).
    static void aliases(Objid n, Var value) {
        EXPECT_TRUE(db_add_propdef(O(n), "aliases", value, 90, PROPFLAG_READ));
        free_var(value);
    }
    static Var strs(std::initializer_list<const char *> items) {
        Var list = new_list(0);
        for (const char *s : items) list = listappend(list, str_dup_var(s));
        return list;
    }
};

struct match_row {
    std::string phrase;
    Objid expected;
};

void expect_matches(Objid player, std::initializer_list<match_row> rows) {
    for (const match_row &r : rows)
        EXPECT_EQ(match_object(player, r.phrase.c_str()), r.expected) << '"' << r.phrase << '"';
}

std::string number(Objid n) { return "#" + std::to_string(n); }

TEST_F(Match, WhatThePlayerSees) {
    Objid room = thing("Hall", NOTHING);
    Objid player = thing("Pat", room);
    Objid key = thing("Golden key", player);
    aliases(key, list_of({str_dup_var("key"), int_var(17), str_dup_var("golden keyring"),
                          str_dup_var("GOLDEN KEY")}));
    Objid lamp = thing("lamp", player);
    aliases(lamp, str_dup_var("lantern"));
    Objid ball = thing("red ball", room);
    aliases(ball, strs({"ball", "sphere"}));
    thing("red box", room);
    Objid box = thing("box", room);
    thing("coin", box);
    thing("lamplighter", room);
    thing("#1x", room);
    Objid elsewhere = thing("Garden", NOTHING);
    thing("rose", elsewhere);
    Objid gone = thing("ghost", NOTHING);
    db_destroy_object(gone);
    expect_matches(player, {
        {"", NOTHING},
        {"me", player}, {"ME", player},
        {"here", room}, {"HeRe", room},
        {"golden key", key}, {"GOLD", key}, {"golden", key}, {"key", key},
        {"Golden Key ", FAILED_MATCH},
        // Name and aliases of one object matching twice are still one object.
        {"golden k", key},
        // Aliases: only STR elements of a LIST count.
        {"17", FAILED_MATCH}, {"lantern", FAILED_MATCH}, {"sph", ball}, {"ball", ball},
        // An exact match beats partial ones; two partial ones are ambiguous.
        {"lamp", lamp}, {"lam", AMBIGUOUS}, {"red", AMBIGUOUS}, {"red b", AMBIGUOUS},
        {"red ball", ball}, {"box", box},
        // The player itself is in its room; the room is not; nor what the rest contain.
        {"pat", player}, {"hall", FAILED_MATCH}, {"coin", FAILED_MATCH}, {"rose", FAILED_MATCH},
        {"unicorn", FAILED_MATCH},
        // Numbers, without any search by name.
        {number(elsewhere), elsewhere}, {"#" + std::to_string(ball), ball},
        {"# " + std::to_string(ball), ball}, {"#+" + std::to_string(ball), ball},
        {number(ball) + " ", FAILED_MATCH}, {number(ball) + "x", FAILED_MATCH},
        {number(gone), FAILED_MATCH}, {"#-1", FAILED_MATCH}, {"#99999", FAILED_MATCH},
        {"#99999999999999999999", FAILED_MATCH}, {"#1x", FAILED_MATCH},
        {"#", room},
    });
}

// Two objects with one exact name are ambiguous wherever they are, whatever else matches.
TEST_F(Match, TwoExactMatchesAreAmbiguous) {
    Objid room = thing("Hall", NOTHING);
    Objid player = thing("Pat", room);
    thing("torch", player);
    thing("Torch", room);
    Objid torchlight = thing("torchlight", room);
    Objid stick = thing("stick", player);
    aliases(stick, strs({"wand"}));
    thing("wand", room);
    expect_matches(player, {
        {"torch", AMBIGUOUS}, {"torc", AMBIGUOUS}, {"torchl", torchlight},
        {"wand", AMBIGUOUS}, {"wan", AMBIGUOUS}, {"stick", stick},
    });
}

// Aliases are read as any property is, inherited through a clear value.
TEST_F(Match, InheritedAliases) {
    Objid room = thing("Hall", NOTHING);
    Objid player = thing("Pat", room);
    Objid kind = thing("generic gadget", NOTHING);
    aliases(kind, strs({"gizmo"}));
    Objid gadget = thing("gadget", room, O(kind));
    Objid plain = thing("doohickey", room, O(kind));
    set(O(plain), "aliases", int_var(0));
    expect_matches(player, {{"gizmo", gadget}, {"doo", plain}, {"generic", FAILED_MATCH}});
}

TEST_F(Match, PlayerNowhereOrInvalid) {
    Objid zero = thing("zero", NOTHING);
    Objid player = thing("Pat", NOTHING);
    Objid pebble = thing("pebble", player);
    expect_matches(player, {{"here", NOTHING}, {"peb", pebble}, {"me", player}, {"#", zero}});

    db_destroy_object(zero);
    Objid ghost = thing("ghost", NOTHING);
    db_destroy_object(ghost);
    for (Objid nobody : {NOTHING, ghost})
        expect_matches(nobody, {
            {"", NOTHING}, {"me", FAILED_MATCH}, {"here", FAILED_MATCH}, {"pebble", FAILED_MATCH},
            {number(pebble), pebble}, {"#", FAILED_MATCH},
        });
}

} // namespace
