// The generated world of the database benchmarks: objects in a tree of ten under #0, each
// with a name, five property values of the common types, and two verbs, one with a program of
// fourteen lines compiled on its own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "language/parser.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace db_world {

// Each line is passed to snprintf as a format, so a literal percent sign here must be doubled.
// Only "total = %d;" uses the object number; the other lines ignore the argument.
inline constexpr const char *program_lines[] = {
    "{who, ?where = this.location} = args;",
    "if (who == #-1)",
    "  return E_INVARG;",
    "endif",
    "total = %d;",
    "for item in (this.contents)",
    "  total = total + item.weight * 2;",
    "endfor",
    "try",
    "  notice = tostr(\"There are \", length(this.contents), \" things here.\");",
    "except e (E_TYPE, E_RANGE)",
    "  notice = \"\";",
    "endtry",
    "return {total, notice, where};",
};

// Each object's program is compiled on its own, as verbs are, with its own number in it.
inline Program *compile_look(Objid n) {
    Var lines = new_list(0);
    for (const char *line : program_lines) {
        char text[200];
        // Longer text would be cut at 199 characters without an error.
        snprintf(text, sizeof text, line, static_cast<int>(n));
        lines = listappend(lines, str_dup_var(text));
    }
    Var errors;
    Program *prog = parse_list_as_program(lines, &errors);
    // MOO lists count from 1. The messages are printed before the abort below, so a broken program
    // line shows its cause.
    for (Num i = 1; i <= list_length(errors); i++) fprintf(stderr, "%s\n", errors.v.list[i].v.str);
    free_var(lines);
    free_var(errors);
    // Callers get a non-null program and must free it or hand it to a verb.
    if (!prog) abort();
    return prog;
}

inline Var text_of(const char *prefix, Objid n) { return str_dup_var((prefix + std::to_string(n)).c_str()); }

// The property must already be defined on n or an ancestor.
inline void set_value(Objid n, const char *property, Var value) {
    db_set_property_value(db_find_property(obj_var(n), property, nullptr), value);
}

// Needs an empty store: the loop takes for granted that the root is #0 and that creation number n
// yields #n. The count includes the root, so 100000 gives #0 to #99999.
inline void build_world(Objid objects) {
    clear_last_move = true;
    Objid root = db_create_object(-1);
    for (const char *name : {"description", "weight", "aliases", "attributes", "ratio"})
        db_add_propdef(obj_var(root), name, zero, root, PROPFLAG_READ);
    for (Objid n = 1; n < objects; n++) {
        db_create_object(-1);
        dbpriv_set_object_name(dbpriv_find_object(n), str_dup(("thing number " + std::to_string(n)).c_str()));
        db_set_object_owner(n, n % 100);
        // Objects 1 to 10 go under #0, 11 to 20 under #1, and so on; the parent's number is lower,
        // so it already exists. This must precede the set_value calls, since the five properties
        // are defined on the root and reach n by inheritance.
        db_change_parents(obj_var(n), obj_var((n - 1) / 10), none);
        set_value(n, "description", text_of("A thing of no particular importance, numbered ", n));
        set_value(n, "weight", int_var(n * 7 % 1000));
        Var aliases = listappend(listappend(new_list(0), text_of("thing", n)), obj_var(n));
        set_value(n, "aliases", aliases);
        Var attributes = mapinsert(new_map(), str_dup_var("colour"), str_dup_var("grey"));
        set_value(n, "attributes", mapinsert(attributes, str_dup_var("age"), int_var(n % 365)));
        // For n = 2 this is 0.333..., so most ratios need many digits when written.
        set_value(n, "ratio", float_var(1.0 / (n + 1)));
        db_add_verb(obj_var(n), str_dup("look l*ook"), n % 100, VERBFLAG_READ | VERBFLAG_EXEC, ASPEC_THIS,
                    PREPSPEC_NONE, ASPEC_NONE);
        // Index 1 is the verb just added, the object's first.
        db_set_verb_program(db_find_indexed_verb(obj_var(n), 1), compile_look(n));
        // This verb gets no program, so code walking the verbs must expect a null one.
        db_add_verb(obj_var(n), str_dup("get take"), n % 100, VERBFLAG_READ, ASPEC_THIS, PREPSPEC_NONE, ASPEC_NONE);
    }
}

} // namespace db_world
