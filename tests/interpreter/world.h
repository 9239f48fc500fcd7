// A tiny in-memory world for the interpreter's tests, built afresh for each case: the system
// object with the prototype properties, a wizard, a programmer, a room, a waif class and a
// small family of objects whose parents a verb can pass through. Verbs and properties are
// added to it before a run; anonymous objects and waifs made during a run are released after.
#pragma once

#include <string>

#include "runtime/structures.h"

namespace world {

// The objects, by number.
constexpr Objid SYSTEM = 0;     // "System Object": obj_proto, int_proto, float_proto, str_proto,
                                // err_proto, list_proto and map_proto, all #-1
constexpr Objid WIZARD = 1;     // a player with the wizard and programmer flags, in the room
constexpr Objid PROGRAMMER = 2; // a player with the programmer flag, in the room
constexpr Objid ROOM = 3;
constexpr Objid WAIF_CLASS = 4; // owned by the wizard, so that its index verbs may run
constexpr Objid ROOT = 5;       // no parents
constexpr Objid CHILD = 6;      // parent #5
constexpr Objid GRANDCHILD = 7; // parent #6
constexpr Objid OTHER_ROOT = 8; // no parents
constexpr Objid MIXED = 9;      // parents {#8, #5}
// Every object but the players and the room is owned by the programmer.

// Builds the world in an empty object store; the store must be empty.
void build();
// Releases what runs left behind (anonymous objects, waifs), then every object: the store is
// empty again.
void tear_down();

// Defines a verb on obj from a header "names [flags [owner]]": names (quoted when they hold
// spaces), flags from "rwxd" (default "rxd", "-" for none), owner "#n" (default the
// programmer); its specifiers are this none this. "" when done, else what is wrong.
std::string add_verb(Objid obj, const std::string &header, const std::string &code);
// Sets property name of obj to value (consumed) from a spec "#n.name [owner [perms]]",
// defining it (owner default the programmer, perms from "rwc" default "r", "-" for none) when
// obj does not have it; built-in properties (name, wizard, ...) are set as they are. "" when
// done, else what is wrong.
std::string set_property(const std::string &spec, Var value);

// Appends the world's built-ins to the registry: test_anon(parent[, invalid]) makes an
// anonymous child of parent owned by the task's programmer (invalid: already destroyed),
// test_waif(class) a waif of class owned by the programmer, test_delete_verb(obj, name)
// deletes a verb as delete_verb() does, test_log() the lines logged since the world was built
// (without their time stamps).
void register_builtins();

} // namespace world
