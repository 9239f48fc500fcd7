// Fuzz target of command parsing in a small fixed world (a room, a player, things with names
// and aliases, carried and lying about). Each line parses, or has no words, and its parts
// agree with one another: the arguments are the words of the argument text, a preposition
// reads back as its own number, and every match is an object of the world or a match result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/parse_cmd.h"

namespace {

Objid player = NOTHING;

[[noreturn]] void fail(const char *what, const std::string &line) {
    fprintf(stderr, "parse_command_fuzz: %s\n  line (%zu bytes):", what, line.size());
    for (unsigned char c : line)
        fprintf(stderr, " %02x", c);
    fprintf(stderr, "\n");
    abort();
}

Objid thing(const char *name, Objid where) {
    Objid n = db_create_object(-1);
    db_set_object_owner(n, n);
    db_change_parents(obj_var(n), nothing, none);
    dbpriv_set_object_name(dbpriv_find_object(n), str_dup(name));
    if (where != NOTHING) db_change_location(n, where, 0);
    return n;
}

void give_aliases(Objid n, const char *first, const char *second) {
    Var aliases = listappend(listappend(new_list(0), str_dup_var(first)), str_dup_var(second));
    db_add_propdef(obj_var(n), "aliases", aliases, n, PROPFLAG_READ);
    free_var(aliases);
}

void make_world() {
    Objid room = thing("Hall", NOTHING);
    player = thing("Pat", room);
    thing("red ball", player);
    thing("blue ball", room);
    give_aliases(thing("lamp", player), "light", "brass lamp");
    give_aliases(thing("box", room), "crate", "in front of");
    thing("front door", room);
}

bool matched(Objid o) {
    return o == NOTHING || o == AMBIGUOUS || o == FAILED_MATCH || valid(o);
}

void check(const Parsed_Command &pc, const std::string &line) {
    Var argwords = parse_into_wordlist(pc.argstr);
    bool same = equality(pc.args, argwords, 1); // case counts
    free_var(argwords);
    if (!same) fail("the arguments are not the words of the argument text", line);
    if (pc.prep < 0 && (*pc.prepstr || *pc.iobjstr || pc.iobj != NOTHING))
        fail("no preposition, yet an indirect object", line);
    if (pc.prep >= 0 && db_match_prep(pc.prepstr) != pc.prep)
        fail("the preposition's words are another preposition", line);
    if (!*pc.dobjstr && pc.dobj != NOTHING) fail("a direct object without a phrase", line);
    if (!*pc.iobjstr && pc.iobj != NOTHING) fail("an indirect object without a phrase", line);
    if (!matched(pc.dobj) || !matched(pc.iobj)) fail("a match outside the world", line);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    make_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A command line is a C string: it ends at the first NUL.
    const std::string line(reinterpret_cast<const char *>(data), size);
    const std::string text = line.substr(0, line.find('\0'));
    Var words = parse_into_wordlist(text.c_str());
    bool wordless = list_length(words) == 0;
    free_var(words);
    Parsed_Command *pc = parse_command(text.c_str(), player);
    if (!pc) {
        if (!wordless) fail("a line with words did not parse", line);
        return 0;
    }
    check(*pc, line);
    free_parsed_command(pc);
    return 0;
}
