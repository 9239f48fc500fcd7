// Object matching by number, by the words "me" and "here", and by the names and aliases of
// what the player carries and what is in its location.
#include "server/match.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "runtime/list.h"

namespace {

// "#N": N when the whole rest reads as a number naming a valid object.
Objid match_number(const char *digits) {
    char *end;
    long long n = strtoll(digits, &end, 10);
    return *end == '\0' && valid(n) ? n : FAILED_MATCH;
}

// The search over the names of one or two contents lists, shared by both walks.
struct name_search {
    const char *phrase;
    size_t length;
    Objid exact = NOTHING;
    Objid partial = FAILED_MATCH;
};

// Weighs one candidate name of oid; 1 when the search must stop (two exact matches).
int weigh_name(name_search &s, Objid oid, const char *name) {
    if (strncasecmp(name, s.phrase, s.length) != 0) return 0;
    if (name[s.length] == '\0') {
        if (s.exact != NOTHING && s.exact != oid) return 1;
        s.exact = oid;
    } else {
        s.partial = s.partial == FAILED_MATCH || s.partial == oid ? oid : AMBIGUOUS;
    }
    return 0;
}

// Weighs oid's name, then each STR element of its "aliases" when that is a LIST.
int weigh_object(void *data, Objid oid) {
    name_search &s = *static_cast<name_search *>(data);
    if (!valid(oid)) return 0;
    if (weigh_name(s, oid, db_object_name(oid))) return 1;
    Var aliases;
    if (!db_find_property(obj_var(oid), "aliases", &aliases).ptr || aliases.type != TYPE_LIST) return 0;
    for (Num i = 1; i <= list_length(aliases); i++) {
        Var alias = aliases.v.list[i];
        if (alias.type == TYPE_STR && weigh_name(s, oid, alias.v.str)) return 1;
    }
    return 0;
}

// Searches the player's contents, then its location's.
Objid match_name(Objid player, const char *phrase) {
    name_search s{phrase, strlen(phrase)};
    if (db_for_all_contents(player, weigh_object, &s)) return AMBIGUOUS;
    Objid room = db_object_location(player);
    if (valid(room) && db_for_all_contents(room, weigh_object, &s)) return AMBIGUOUS;
    return s.exact != NOTHING ? s.exact : s.partial;
}

} // namespace

Objid match_object(Objid player, const char *phrase) {
    if (*phrase == '\0') return NOTHING;
    if (*phrase == '#') return match_number(phrase + 1);
    if (!valid(player)) return FAILED_MATCH;
    if (strcasecmp(phrase, "me") == 0) return player;
    if (strcasecmp(phrase, "here") == 0) return db_object_location(player);
    return match_name(player, phrase);
}
