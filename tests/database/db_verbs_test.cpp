// Verbs and prepositions: the preposition search, matching and names; verb lists; the command,
// defined and indexed lookups; the accessors; and the callable-verb cache, checked against a
// plain uncached search over random hierarchies under random changes.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "database/hooks.h"
#include "language/parser.h"
#include "language/program.h"
#include "runtime/list.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "support/values.h"

namespace {

Var O(Objid n) {
    return obj_var(n);
}
// Gives null for a number that names no object. Parents lists can hold such numbers, so code that
// walks them tests the result before using it.
Object *rec(Objid n) {
    return dbpriv_find_object(n);
}

// Wraps the bare pointer without adding a reference. TearDown relies on this: freeing such a value
// gives up the reference the fixture holds.
Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

// Reads parents without consuming it and keeps the order and any numbers that name nothing. A
// value that is neither an object nor a list gives an empty vector, so callers can loop over the
// result without checking the type.
std::vector<Objid> links(Var parents) {
    std::vector<Objid> numbers;
    if (parents.type == TYPE_OBJ)
        numbers.push_back(parents.v.obj);
    else if (parents.type == TYPE_LIST)
        for (Num i = 1; i <= list_length(parents); i++)
            numbers.push_back(parents.v.list[i].v.obj);
    return numbers;
}

// Stands in for db_change_parents, which is built elsewhere, in all that the verb cache
// depends on: the flush when n has verbs or children, the children links, the ancestor cache
// and a new layout stamp for n and every descendant (which invalidates the anonymous objects
// made from them). Consumes parents.
void set_parents(Objid n, Var parents) {
    Object *o = rec(n);
    // Both conditions are read from o as it stands before the change. An object with neither verbs
    // nor children skips the flush, a case that AVerblessReceiverFollowsNewParentsWithoutAFlush
    // depends on.
    if (o->verbdefs || list_length(o->children) > 0) db_priv_affected_callable_verb_lookup();
    // The old links must be removed while o->parents still lists them, and only then is that value
    // freed. Parents that name nothing have no record to update and are skipped.
    for (Objid p : links(o->parents))
        if (Object *po = rec(p)) po->children = setremove(po->children, O(n));
    free_var(o->parents);
    o->parents = parents;
    // A parent named twice in the list still gets n once among its children, because setadd adds
    // no duplicates.
    for (Objid p : links(parents))
        if (Object *po = rec(p)) po->children = setadd(po->children, O(n));
    // Cleared only after the new links are in place, so that ancestry worked out from here on
    // comes from the new parents.
    db_clear_ancestor_cache();
    Var family = db_descendants(O(n), true);
    for (Num i = 1; i <= list_length(family); i++)
        dbpriv_assign_nonce(rec(family.v.list[i].v.obj));
    free_var(family);
}

// An anonymous child of parents, made as create() makes one, except that only its own number
// is given back: a recycled number below stays unused, so a parents list that names one keeps
// naming nothing.
Object *anonymous_child(Var parents) {
    // The permanent object made here is only scaffolding: it receives the parents, which
    // set_parents consumes, and db_make_anonymous then turns it into the object returned.
    Objid n = db_create_object(0);
    set_parents(n, parents);
    return db_make_anonymous(n, n);
}

// Returns the new verb's 1-based position, which is also the count after adding. The name is
// duplicated because the verb takes over the string. The defaults make a verb that programs can
// call and that takes no objects or preposition as a command; its owner is NOTHING.
int add_verb(Var obj, const char *names, unsigned flags = VERBFLAG_EXEC,
             db_arg_spec dobj = ASPEC_NONE, db_prep_spec prep = PREPSPEC_NONE,
             db_arg_spec iobj = ASPEC_NONE) {
    return db_add_verb(obj, str_dup(names), NOTHING, flags, dobj, prep, iobj);
}

// The head is position 1, so a position of 3 follows next twice. A position past the end gives
// null, and anything below 1 gives the head, just as 1 does.
Verbdef *verb_at(Objid n, int position) {
    Verbdef *v = rec(n)->verbdefs;
    while (v && --position > 0)
        v = v->next;
    return v;
}

// A snapshot of the cache's statistics. Hits, negative hits and misses are running totals, so
// tests compare two snapshots instead of reading one by itself; entries and empty_chains describe
// the table at that moment.
struct cache_counts {
    Num hits, neg_hits, misses, generation, entries, empty_chains;
};

cache_counts counts() {
    Var stats = db_verb_cache_stats();
    Var histogram = stats.v.list[5];
    cache_counts c{stats.v.list[1].v.num,
                   stats.v.list[2].v.num,
                   stats.v.list[3].v.num,
                   stats.v.list[4].v.num,
                   0,
                   histogram.v.list[1].v.num};
    // Slot depth of the histogram counts the chains that hold depth - 1 entries, because slot 1 is
    // for empty chains. With 7505 in slot 1 and 2 in slot 2, the sum is 0 * 7505 + 1 * 2 = 2
    // entries.
    for (Num depth = 1; depth <= list_length(histogram); depth++)
        c.entries += (depth - 1) * histogram.v.list[depth].v.num;
    free_var(stats);
    return c;
}

// Every test starts from an empty table and leaves it empty.
class Verbs : public ::testing::Test {
  protected:
    // Anonymous objects have no number by which TearDown could find them, so each is kept here
    // together with its reference. One that a test has destroyed stays in the list until then.
    std::vector<Object *> anonymous;

    void TearDown() override {
        for (Object *a : anonymous) {
            db_destroy_anonymous_object(a);
            free_var(anon_var(a));
        }
        // All parents are cleared in a first pass, before anything is destroyed. A parent can have
        // a higher or a lower number than its child, so destroying in number order while links
        // remain would reach objects that are still linked.
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) set_parents(i, nothing);
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) db_destroy_object(i);
        // With the counter back at -1 the next object made is #0. The tests write their object
        // numbers out and depend on this.
        db_reset_last_used_objid();
        EXPECT_EQ(db_last_used_objid(), -1);
    }
    static Objid make() {
        Objid n = db_create_object(0);
        db_set_object_owner(n, n);
        return n;
    }
    // On an empty table this makes #0 to #(n - 1), which is why the tests can name their objects
    // by number straight away.
    static void make_n(int n) {
        for (int i = 0; i < n; i++)
            make();
    }
    // Consumes parents. The returned pointer is borrowed from the fixture, so a test must not free
    // it.
    Object *anonymous_of(Var parents) {
        anonymous.push_back(anonymous_child(parents));
        return anonymous.back();
    }
};

// ---- prepositions ---------------------------------------------------------------------------

// The words of text, split as commands are; kept in strings of their own.
struct words {
    // The splitter cuts this string in place and argv points into it, so the string has to live as
    // long as the pointers. Copying a words object would leave the copy's argv pointing into the
    // original's buffer.
    std::string buffer;
    std::vector<char *> argv;
    explicit words(const char *text) : buffer(text) {
        int count;
        char **split = parse_into_words(buffer.data(), &count);
        // The pointers are copied out because the array returned belongs to the parser, which uses
        // it again for the next text it splits.
        argv.assign(split, split + count);
    }
    int argc() { return static_cast<int>(argv.size()); }
};

// Positions are 0-based word indexes and include both ends. In "ball in front of box" the phrase
// covers words 1 to 3 and gives 2; in "ball in front" that phrase is incomplete, so the search
// falls back to "in" alone, which is 3 at word 1.
TEST(Prepositions, FindAmongCommandWords) {
    struct row {
        const char *words;
        int prep, first, last;
    } rows[] = {
        {"ball in front of box", 2, 1, 3},
        {"the rug under the table", 8, 2, 2},
        {"ball IN FRONT OF box", 2, 1, 3},
        {"ball in front", 3, 1, 1},
        {"x on top of y", 4, 1, 3},
        {"x onto y", 4, 1, 1},
        {"coin from inside box", 5, 1, 2},
        {"coin out of box", 5, 1, 2},
        {"hat off of shelf", 14, 1, 2}, // the longer alternative is tried first
        {"with", 0, 0, 0},
        {"look using it", 0, 1, 1},
        {"x is y for z", 12, 1, 1},
        {"nothing here at all", 1, 2, 2},
        {"nothing here", -1, -1, -1},
        {"", -1, -1, -1},
    };
    for (const row &r : rows) {
        words w(r.words);
        int first = -1, last = -1;
        EXPECT_EQ(db_find_prep(w.argc(), w.argv.data(), &first, &last), r.prep) << r.words;
        EXPECT_EQ(first, r.first) << r.words;
        EXPECT_EQ(last, r.last) << r.words;
    }
}

// Here the preposition has to be the whole text. "in front" gives -1, although the search with
// positions finds "in" inside "ball in front", and "on top of it" fails because of its last word.
TEST(Prepositions, WithoutPositionsThePhraseIsAllTheWords) {
    struct row {
        const char *words;
        int prep;
    } rows[] = {
        {"in front of", 2}, {"in front", -1}, {"ball in", -1}, {"off of", 14},
        {"Upon", 4},        {"in", 3},        {"", -1},        {"on top of it", -1},
    };
    for (const row &r : rows) {
        words w(r.words);
        EXPECT_EQ(db_find_prep(w.argc(), w.argv.data(), nullptr, nullptr), r.prep) << r.words;
        // Leaving out just one of the two positions has the same effect as leaving out both.
        int first = 0;
        EXPECT_EQ(db_find_prep(w.argc(), w.argv.data(), &first, nullptr), r.prep) << r.words;
    }
}

// The table has 15 entries, so 14 is the highest number accepted and 15 gives -1, with or without
// the "#". For text with slashes the part before the first one decides: "in front of/whatever" is
// 2 even though the rest is no preposition.
TEST(Prepositions, Match) {
    struct row {
        const char *text;
        int prep;
    } rows[] = {
        {"on top of/on/onto/upon", 4},
        {"onto", 4},
        {"in front of/whatever", 2},
        {"IN  FRONT   OF", 2},
        {"using", 0},
        {"off of", 14},
        {"#14", 14},
        {"#0", 0},
        {"0", 0},
        {"14", 14},
        {"15", -1},
        {"#15", -1},
        {"-1", -1},
        {"#-1", -1},
        {" 3", -1}, // strtol reads it all, but it does not begin with a digit
        {"+3", -1},
        {"3x", -1},
        {"#on", -1},
        {"99999999999999999999999", -1},
        {"#", -1},
        {"", -1},
        {"on top", -1},
        {"none", -1}, // "none" and "any" are the callers' words
        {"any", -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(db_match_prep(r.text), r.prep) << r.text;
}

TEST(Prepositions, UnparseEveryCode) {
    const char *expected[] = {
        "any",
        "none",
        "with/using",
        "at/to",
        "in front of",
        "in/inside/into",
        "on top of/on/onto/upon",
        "out of/from inside/from",
        "over",
        "through",
        "under/underneath/beneath",
        "behind",
        "beside",
        "for/about",
        "is",
        "as",
        "off/off of",
    };
    // Codes start at -2 for "any" and -1 for "none", hence the index code + 2: code 0 reads
    // expected[2], "with/using", and code 14 reads expected[16], the last. A new preposition needs
    // its own string in expected, or this loop runs past the array.
    for (int code = -2; code < NUM_PREPS; code++)
        EXPECT_STREQ(db_unparse_prep(static_cast<db_prep_spec>(code)), expected[code + 2]) << code;
    // Codes that only a damaged file holds are never read past the table.
    for (int code : {-3, 15, 99, INT_MIN, INT_MAX})
        EXPECT_STREQ(db_unparse_prep(static_cast<db_prep_spec>(code)), "?") << code;
}

// The first search builds the table; a caller searching the server's own word array (as the
// command parser does) must find its words as they were. Run in a fresh process, where the
// table is not built yet.
bool first_search_keeps_callers_words() {
    // The line must be writable, since splitting cuts it in place. Here argv stays the parser's
    // own array and is not copied as the words struct does, because a copy would hide any
    // overwriting of it.
    char line[] = "put the ball in front of the box";
    int count;
    char **argv = parse_into_words(line, &count);
    int first, last;
    // The phrase "in front of" is words 3 to 5 of the eight. These results alone would not show
    // that the array was changed afterwards, so the words are compared one by one as well.
    if (db_find_prep(count, argv, &first, &last) != 2 || first != 3 || last != 5) return false;
    const char *expected[] = {"put", "the", "ball", "in", "front", "of", "the", "box"};
    if (count != static_cast<int>(std::size(expected))) return false;
    for (int i = 0; i < count; i++)
        if (strcmp(argv[i], expected[i]) != 0) return false;
    return true;
}

TEST(Prepositions, FirstSearchKeepsTheCallersWords) {
    // The threadsafe style starts the test program again for the child, so no earlier test has
    // built the table there. A plain fork would inherit a table already built in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(first_search_keeps_callers_words() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A round trip through both directions: 3 unparses to "in/inside/into", whose first alternative
// "in" matches 3 again. It fails if an earlier entry also claims the first alternative of a later
// one.
TEST(Prepositions, EveryEntryMatchesItsOwnNumber) {
    for (int code = 0; code < NUM_PREPS; code++)
        EXPECT_EQ(db_match_prep(db_unparse_prep(static_cast<db_prep_spec>(code))), code);
}

// ---- verb lists -----------------------------------------------------------------------------

int collect_names(void *data, const char *names) {
    // Returns nonzero only when the second name collected is "stop". That ends the walk, so "drop"
    // is never collected, and the same value comes back as the result of db_for_all_verbs.
    auto *seen = static_cast<std::vector<std::string> *>(data);
    seen->push_back(names);
    return seen->size() == 2 && seen->back() == "stop";
}

TEST_F(Verbs, AddCountAndWalk) {
    make_n(1);
    EXPECT_EQ(db_count_verbs(O(0)), 0);
    EXPECT_EQ(add_verb(O(0), "get take"), 1);
    EXPECT_EQ(add_verb(O(0), "stop"), 2);
    EXPECT_EQ(add_verb(O(0), "drop"), 3);
    EXPECT_EQ(db_count_verbs(O(0)), 3);
    std::vector<std::string> seen;
    EXPECT_EQ(db_for_all_verbs(O(0), collect_names, &seen), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"get take", "stop"}));
    // No object #5 exists: the count is 0 and the walk returns 0 without calling the callback.
    EXPECT_EQ(db_count_verbs(O(5)), 0);
    EXPECT_EQ(db_for_all_verbs(O(5), collect_names, &seen), 0);
}

TEST_F(Verbs, AddComposesThePermissionWord) {
    make_n(1);
    add_verb(O(0), "put", VERBFLAG_READ | VERBFLAG_EXEC, ASPEC_ANY, static_cast<db_prep_spec>(3),
             ASPEC_THIS);
    Verbdef *v = verb_at(0, 1);
    // The low four bits hold the flags, the next two the direct object and the two above those the
    // indirect object. Read and exec make 5, ASPEC_ANY adds 1 * 16 and ASPEC_THIS adds 2 * 64, so
    // the word is 149. The preposition has a field of its own.
    EXPECT_EQ(v->perms, 5 + 1 * 16 + 2 * 64);
    EXPECT_EQ(v->prep, 3);
    EXPECT_EQ(v->program, nullptr);
    EXPECT_EQ(v->owner, NOTHING);
    // Stray bits of the flags never reach the specifiers.
    add_verb(O(0), "odd", 0xF0 | VERBFLAG_WRITE);
    EXPECT_EQ(verb_at(0, 2)->perms, VERBFLAG_WRITE);
}

TEST_F(Verbs, DeleteUnlinksFromAnyPlace) {
    make_n(1);
    for (const char *n : {"a", "b", "c", "d"})
        add_verb(O(0), n);
    // Deletes from the middle, then the head, then the tail, which are the three ways a link in
    // the list can need mending. Each handle is looked up just before its use, so none outlives
    // the deletion of its verb.
    db_delete_verb(db_find_defined_verb(O(0), "b", 0));
    db_delete_verb(db_find_defined_verb(O(0), "a", 0));
    db_delete_verb(db_find_defined_verb(O(0), "d", 0));
    ASSERT_EQ(db_count_verbs(O(0)), 1);
    EXPECT_STREQ(rec(0)->verbdefs->names, "c");
}

// ---- lookups --------------------------------------------------------------------------------

TEST_F(Verbs, DefinedVerbByNameOrNumber) {
    make_n(1);
    for (const char *n : {"look l", "get", "3", "drop"})
        add_verb(O(0), n);
    // Numbers in the text count from 0 while position counts from 1, so "1" means the second verb.
    // The list is walked once and each verb is tested by name and by index together, which is why
    // an earlier name can win over a later index.
    struct row {
        const char *text;
        int allow_numbers;
        int position; // 1-based, 0 for none
    } rows[] = {
        {"0", 1, 1},    {"1", 1, 2},
        {"2", 1, 3},    {"3", 1, 3},  // the name "3" is met before position 3
        {"4", 1, 0},    {"-1", 1, 0}, // never reached: only names count
        {"+1", 1, 2},   {"", 1, 1},   // reads as 0
        {"", 0, 0},     {" 1", 1, 0}, // leading blanks mean a name
        {"1x", 1, 0},   {"99999999999999999999", 1, 0},
        {"3", 0, 3},    {"1", 0, 0},
        {"L", 1, 1},    {"drop", 1, 4},
        {"nope", 1, 0},
    };
    for (const row &r : rows) {
        db_verb_handle h = db_find_defined_verb(O(0), r.text, r.allow_numbers);
        if (r.position == 0) {
            EXPECT_EQ(h, nullptr) << '"' << r.text << "\" " << r.allow_numbers;
            continue;
        }
        ASSERT_NE(h, nullptr) << '"' << r.text << "\" " << r.allow_numbers;
        EXPECT_EQ(h->verb, verb_at(0, r.position)) << '"' << r.text << "\" " << r.allow_numbers;
        EXPECT_EQ(h->definer, rec(0));
    }
    EXPECT_EQ(db_find_defined_verb(O(7), "0", 1), nullptr);
}

TEST_F(Verbs, DefinedVerbsAreOnlyTheObjectsOwn) {
    make_n(2);
    add_verb(O(0), "inherited");
    set_parents(1, O(0));
    EXPECT_EQ(db_find_defined_verb(O(1), "inherited", 0), nullptr);
    EXPECT_EQ(db_find_defined_verb(O(1), "0", 1), nullptr);
}

TEST_F(Verbs, IndexedVerb) {
    make_n(1);
    for (const char *n : {"a", "b"})
        add_verb(O(0), n);
    // Indexes count from 1 here, unlike the numeric text taken by db_find_defined_verb, so 0 finds
    // nothing. UINT_MAX checks that a huge index does not wrap round to a real verb.
    EXPECT_EQ(db_find_indexed_verb(O(0), 0), nullptr);
    EXPECT_EQ(db_find_indexed_verb(O(0), 1)->verb, verb_at(0, 1));
    EXPECT_EQ(db_find_indexed_verb(O(0), 2)->verb, verb_at(0, 2));
    EXPECT_EQ(db_find_indexed_verb(O(0), 3), nullptr);
    EXPECT_EQ(db_find_indexed_verb(O(0), UINT_MAX), nullptr);
    EXPECT_EQ(db_find_indexed_verb(O(3), 1), nullptr);
}

TEST_F(Verbs, EachLookupKeepsItsOwnHandle) {
    make_n(1);
    for (const char *n : {"a", "b"})
        add_verb(O(0), n);
    db_verb_handle defined = db_find_defined_verb(O(0), "a", 0);
    db_verb_handle indexed = db_find_indexed_verb(O(0), 2);
    db_verb_handle command = db_find_command_verb(0, "b", ASPEC_NONE, PREPSPEC_NONE, ASPEC_NONE);
    // The names below are read only after all three lookups have been made. Had two kinds of
    // lookup shared one handle, the earlier handle would now show the later verb.
    EXPECT_NE(defined, indexed);
    EXPECT_STREQ(db_verb_names(defined), "a");
    EXPECT_STREQ(db_verb_names(indexed), "b");
    EXPECT_STREQ(db_verb_names(command), "b");
}

TEST_F(Verbs, CommandVerbSpecifiers) {
    make_n(2);
    set_parents(1, O(0));
    const db_prep_spec in = static_cast<db_prep_spec>(3), on = static_cast<db_prep_spec>(4);
    add_verb(O(1), "put", 0, ASPEC_THIS, PREPSPEC_NONE, ASPEC_THIS);
    add_verb(O(1), "put", 0, ASPEC_ANY, in, ASPEC_THIS);
    // This verb on #0 accepts every combination, so the "on" verb added after it is never the
    // answer. For "none on none" both verbs of #1 are refused, the search moves to the parent, and
    // its first verb takes the command.
    add_verb(O(0), "put", 0, ASPEC_ANY, PREPSPEC_ANY, ASPEC_ANY);
    add_verb(O(0), "put", 0, ASPEC_NONE, on, ASPEC_NONE);
    struct row {
        const char *id;
        db_arg_spec dobj;
        db_prep_spec prep;
        db_arg_spec iobj;
        Objid definer;
        int position;
    } rows[] = {
        {"this none this", ASPEC_THIS, PREPSPEC_NONE, ASPEC_THIS, 1, 1},
        {"this none any", ASPEC_THIS, PREPSPEC_NONE, ASPEC_ANY, 0, 1},
        {"any in this", ASPEC_ANY, in, ASPEC_THIS, 1, 2},
        {"this in this: any takes this", ASPEC_THIS, in, ASPEC_THIS, 1, 2},
        {"none in this", ASPEC_NONE, in, ASPEC_THIS, 1, 2},
        {"none on none", ASPEC_NONE, on, ASPEC_NONE, 0, 1},
        {"none none none", ASPEC_NONE, PREPSPEC_NONE, ASPEC_NONE, 0, 1},
    };
    for (const row &r : rows) {
        db_verb_handle h = db_find_command_verb(1, "put", r.dobj, r.prep, r.iobj);
        ASSERT_NE(h, nullptr) << r.id;
        EXPECT_EQ(h->definer, rec(r.definer)) << r.id;
        EXPECT_EQ(h->verb, verb_at(r.definer, r.position)) << r.id;
    }
    EXPECT_EQ(db_find_command_verb(1, "take", ASPEC_NONE, PREPSPEC_NONE, ASPEC_NONE), nullptr);
    EXPECT_EQ(db_find_command_verb(0, "put", ASPEC_THIS, on, ASPEC_THIS)->verb, verb_at(0, 1));
    EXPECT_EQ(db_find_command_verb(9, "put", ASPEC_ANY, on, ASPEC_ANY), nullptr);
}

TEST_F(Verbs, CommandVerbNeedsNoExecFlagButExactSpecifiers) {
    make_n(1);
    add_verb(O(0), "wave", 0, ASPEC_THIS, PREPSPEC_NONE, ASPEC_THIS);
    EXPECT_NE(db_find_command_verb(0, "wave", ASPEC_THIS, PREPSPEC_NONE, ASPEC_THIS), nullptr);
    // ASPEC_ANY widens the match only when it stands on the verb. Given by the caller it is just
    // another value, and it does not equal the ASPEC_THIS this verb asks for.
    EXPECT_EQ(db_find_command_verb(0, "wave", ASPEC_ANY, PREPSPEC_NONE, ASPEC_THIS), nullptr);
    EXPECT_EQ(db_find_command_verb(0, "wave", ASPEC_THIS, PREPSPEC_NONE, ASPEC_NONE), nullptr);
    EXPECT_EQ(db_find_command_verb(0, "wave", ASPEC_THIS, static_cast<db_prep_spec>(0), ASPEC_THIS),
              nullptr);
}

// A permission word and a preposition that only a damaged file holds: the readers hand back
// the two-bit fields as they are, and no command matches them.
TEST_F(Verbs, OutOfRangeSpecifiersAreReadSafely) {
    make_n(1);
    add_verb(O(0), "odd");
    Verbdef *v = verb_at(0, 1);
    // Every bit is set, so each two-bit specifier reads as 3, outside the values 0 to 2 that none,
    // any and this use. The preposition 99 is likewise past the last table entry, 14.
    v->perms = 0xFFFF;
    v->prep = 99;
    db_arg_spec dobj, iobj;
    db_prep_spec prep;
    db_verb_arg_specs(db_find_indexed_verb(O(0), 1), &dobj, &prep, &iobj);
    EXPECT_EQ(dobj, 3);
    EXPECT_EQ(iobj, 3);
    EXPECT_EQ(prep, 99);
    EXPECT_EQ(db_verb_flags(db_find_indexed_verb(O(0), 1)), 0xFu);
    EXPECT_STREQ(db_unparse_prep(prep), "?");
    for (db_arg_spec a : {ASPEC_NONE, ASPEC_ANY, ASPEC_THIS})
        EXPECT_EQ(db_find_command_verb(0, "odd", a, static_cast<db_prep_spec>(0), a), nullptr);
}

// ---- accessors ------------------------------------------------------------------------------

TEST_F(Verbs, Accessors) {
    make_n(3);
    add_verb(O(1), "get take", VERBFLAG_READ, ASPEC_ANY, static_cast<db_prep_spec>(2), ASPEC_THIS);
    // This handle comes from the indexed lookup and is not an entry of the callable-verb cache, so
    // it stays usable although several setters below flush that cache.
    db_verb_handle h = db_find_indexed_verb(O(1), 1);
    EXPECT_EQ(literal(db_verb_definer(h)), "#1");
    EXPECT_STREQ(db_verb_names(h), "get take");
    db_set_verb_names(h, str_dup("grab"));
    EXPECT_STREQ(db_verb_names(h), "grab");
    db_set_verb_owner(h, 2);
    EXPECT_EQ(db_verb_owner(h), 2);

    // The stray 0x30 falls on the two bits of the direct object. If it were let through, dobj
    // would read as 3 below instead of ASPEC_ANY.
    db_set_verb_flags(h, VERBFLAG_EXEC | VERBFLAG_DEBUG | 0x30);
    EXPECT_EQ(db_verb_flags(h), VERBFLAG_EXEC | VERBFLAG_DEBUG);
    db_arg_spec dobj, iobj;
    db_prep_spec prep;
    db_verb_arg_specs(h, &dobj, &prep, &iobj);
    EXPECT_EQ(dobj, ASPEC_ANY) << "flags keep the specifiers";
    EXPECT_EQ(prep, 2);
    EXPECT_EQ(iobj, ASPEC_THIS);
    db_set_verb_arg_specs(h, ASPEC_THIS, PREPSPEC_ANY, ASPEC_NONE);
    db_verb_arg_specs(h, &dobj, &prep, &iobj);
    EXPECT_EQ(dobj, ASPEC_THIS);
    EXPECT_EQ(prep, PREPSPEC_ANY);
    EXPECT_EQ(iobj, ASPEC_NONE);
    EXPECT_EQ(db_verb_flags(h), VERBFLAG_EXEC | VERBFLAG_DEBUG) << "specifiers keep the flags";

    // A verb that has not been given a program stores a null pointer, but the accessor answers
    // with the shared null program, so its callers always get something they can use.
    EXPECT_EQ(db_verb_program(h), null_program());
    Program *p = new_program();
    db_set_verb_program(h, p);
    EXPECT_EQ(db_verb_program(h), p);
    db_set_verb_program(h, new_program()); // frees p (the leak checker sees it otherwise)
}

TEST_F(Verbs, Allows) {
    make_n(3);
    // The verb is readable and owned by #1. #2 is a wizard, #0 is neither owner nor wizard, and #7
    // does not exist, so each expectation below rests on a single reason.
    db_set_object_flag(2, OBJFLAG_WIZARD);
    add_verb(O(0), "v", VERBFLAG_READ);
    db_verb_handle h = db_find_indexed_verb(O(0), 1);
    db_set_verb_owner(h, 1);
    EXPECT_TRUE(db_verb_allows(h, 0, VERBFLAG_READ)) << "the flag";
    EXPECT_FALSE(db_verb_allows(h, 0, VERBFLAG_WRITE));
    EXPECT_TRUE(db_verb_allows(h, 1, VERBFLAG_WRITE)) << "the owner";
    EXPECT_TRUE(db_verb_allows(h, 2, VERBFLAG_WRITE)) << "a wizard";
    EXPECT_FALSE(db_verb_allows(h, 7, VERBFLAG_WRITE)) << "no object";
}

TEST_F(Verbs, AnAnonymousDefinerIsAnAnonValue) {
    make_n(1);
    Object *a = anonymous_of(O(0));
    add_verb(anon_var(a), "poke");
    Var definer = db_verb_definer(db_find_defined_verb(anon_var(a), "poke", 0));
    EXPECT_EQ(definer.type, TYPE_ANON);
    EXPECT_EQ(definer.v.anon, a);
    EXPECT_EQ(db_find_callable_verb(anon_var(a), "poke")->definer, a);
}

TEST(VerbsDeath, NullHandlesAndStrangeReceiversStopTheServer) {
    EXPECT_DEATH(db_verb_names(nullptr), "DB_VERB_NAMES: Null handle!");
    EXPECT_DEATH(db_verb_definer(nullptr), "DB_VERB_DEFINER: Null handle!");
    EXPECT_DEATH(db_set_verb_program(nullptr, nullptr), "DB_SET_VERB_PROGRAM: Null handle!");
    // The message names DB_VERB_FLAGS because db_verb_allows reads the flags through that
    // accessor, and the null check there is the one that fires.
    EXPECT_DEATH(db_verb_allows(nullptr, 0, VERBFLAG_READ), "DB_VERB_FLAGS: Null handle!");
    EXPECT_DEATH(db_find_callable_verb(int_var(3), "x"), "DB_FIND_CALLABLE_VERB: Not an object!");
}

// ---- the callable-verb cache ----------------------------------------------------------------

TEST_F(Verbs, CallableNeedsTheExecFlagAndCachesTheRefusal) {
    make_n(1);
    add_verb(O(0), "hidden", VERBFLAG_READ);
    cache_counts before = counts();
    EXPECT_EQ(db_find_callable_verb(O(0), "hidden"), nullptr);
    EXPECT_EQ(db_find_callable_verb(O(0), "HIDDEN"), nullptr);
    cache_counts after = counts();
    // The first lookup misses and stores the refusal; the second, in capitals, is answered by that
    // stored refusal. The cache therefore treats names that differ only in case as one name.
    EXPECT_EQ(after.misses - before.misses, 1);
    EXPECT_EQ(after.neg_hits - before.neg_hits, 1);
    EXPECT_EQ(after.hits - before.hits, 0);
}

TEST_F(Verbs, AVerblessObjectPassesItsParentsOn) {
    make_n(3); // #2 has no verbs; its parents are #0 (other verbs) and #1 (foo)
    add_verb(O(0), "bar");
    add_verb(O(1), "foo");
    set_parents(2, list_of({O(0), O(1)}));
    // An explicit flush empties the table, so the exact number of entries checked below counts
    // only what the next lookup stores.
    db_priv_affected_callable_verb_lookup();
    cache_counts before = counts();
    db_verb_handle h = db_find_callable_verb(O(2), "foo");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->definer, rec(1));
    cache_counts after = counts();
    EXPECT_EQ(after.misses - before.misses, 2) << "a negative entry for #0, the answer for #1";
    EXPECT_EQ(after.entries, 2) << "none for #2";
    EXPECT_EQ(db_find_callable_verb(O(2), "foo"), h);
    cache_counts again = counts();
    // The repeat walks the parents of #2 once more: the stored refusal for #0 is one negative hit
    // and the stored answer for #1 is one hit. Since #2 has no verbs of its own, no entry is made
    // for it.
    EXPECT_EQ(again.neg_hits - after.neg_hits, 1);
    EXPECT_EQ(again.hits - after.hits, 1);
    EXPECT_EQ(again.misses, after.misses);
}

TEST_F(Verbs, FirstVerbInDepthFirstOrder) {
    make_n(5); // #4's parents {#2, #3}; #2's parent #1; #1 and #3 define the verb, #0 too
    for (Objid n : {0, 1, 3})
        add_verb(O(n), "go");
    set_parents(1, O(0));
    set_parents(2, O(1));
    set_parents(4, list_of({O(2), O(3)}));
    EXPECT_EQ(db_find_callable_verb(O(4), "go")->definer, rec(1))
        << "the first parent's ancestry first";
    // Without its exec flag #1 no longer counts, yet #0 answers before #3: the full order is #4,
    // #2, #1, #0, #3, because the ancestry of one parent is finished before the next parent is
    // tried.
    db_set_verb_flags(db_find_indexed_verb(O(1), 1), 0);
    EXPECT_EQ(db_find_callable_verb(O(4), "go")->definer, rec(0));
    // The star marks where the name may be cut short, so this verb answers to "g" as well as "go".
    // Being on the receiver itself, it comes before all inherited verbs.
    add_verb(O(4), "g*o");
    EXPECT_EQ(db_find_callable_verb(O(4), "go")->definer, rec(4));
    EXPECT_EQ(db_find_callable_verb(O(4), "g")->definer, rec(4));
}

TEST_F(Verbs, RenamingDropsACachedRefusal) {
    make_n(1);
    add_verb(O(0), "old");
    // This lookup leaves a refusal for "new" in the cache. The rename has to drop it, or the next
    // lookup would still be told that no such verb exists.
    EXPECT_EQ(db_find_callable_verb(O(0), "new"), nullptr);
    db_set_verb_names(db_find_indexed_verb(O(0), 1), str_dup("new"));
    EXPECT_NE(db_find_callable_verb(O(0), "new"), nullptr);
    EXPECT_EQ(db_find_callable_verb(O(0), "old"), nullptr);
}

TEST_F(Verbs, ReceiversThatNameNothingFindNothing) {
    make_n(2);
    add_verb(O(0), "v");
    db_destroy_object(1);
    Var waif;
    waif.type = TYPE_WAIF;
    waif.v.waif = nullptr;
    Var hidden = anon_var(nullptr);
    // In order: no object, a recycled number, a number past the table, a negative one, a waif and
    // an anonymous value. The last two carry null pointers, so a lookup that read through them
    // before checking would crash here.
    Var receivers[] = {O(NOTHING), O(1), O(2), O(-7), waif, hidden};
    for (size_t i = 0; i < std::size(receivers); i++)
        EXPECT_EQ(db_find_callable_verb(receivers[i], "v"), nullptr) << "receiver " << i;
}

TEST_F(Verbs, AnInvalidAnonymousReceiverFindsNothing) {
    make_n(1);
    add_verb(O(0), "v");
    Object *a = anonymous_of(O(0));
    EXPECT_NE(db_find_callable_verb(anon_var(a), "v"), nullptr);
    set_parents(0, nothing); // a new layout of its parent
    // The anonymous object still exists in memory, but it was made under the parent's old layout
    // stamp and no longer counts as valid, so the verb that #0 still defines is not offered to it.
    EXPECT_EQ(db_find_callable_verb(anon_var(a), "v"), nullptr);
}

// Repeated lookups of one name on one object are counted as cache hits, however they are
// answered, and the name is read afresh each time, even from the same buffer.
TEST_F(Verbs, RepeatedLookupsCountAsHitsAndReadTheName) {
    make_n(2);
    add_verb(O(0), "aa");
    add_verb(O(1), "bb");
    // #0 has a verb of its own, so one miss on it also searches #1. The lookup of "bb" therefore
    // costs a single miss although the verb is found on the parent.
    set_parents(0, O(1));
    char name[] = "bb";
    cache_counts before = counts();
    db_verb_handle first = db_find_callable_verb(O(0), name);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(db_find_callable_verb(O(0), name), first) << i;
    cache_counts after = counts();
    EXPECT_EQ(after.misses - before.misses, 1);
    EXPECT_EQ(after.hits - before.hits, 3);
    EXPECT_EQ(after.neg_hits - before.neg_hits, 0);
    // The same address now holds another name. An answer remembered by the pointer alone would
    // wrongly return the verb for "bb".
    std::strcpy(name, "aa");
    db_verb_handle own = db_find_callable_verb(O(0), name);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->definer, rec(0));
    std::strcpy(name, "cc");
    EXPECT_EQ(db_find_callable_verb(O(0), name), nullptr);
}

// Names that share their first characters, looked up in turn on one object, each find their
// own verb: a remembered answer for one is never taken for another.
TEST_F(Verbs, NamesSharingTheirStartFindTheirOwnVerbs) {
    make_n(1);
    for (const char *v : {"g", "go", "gone"})
        add_verb(O(0), v);
    // The names are prefixes of one another, and "gon" and "gonex" fall just short of or beyond a
    // real verb. Repeats are spread among the rows so that the answer before each is for a
    // different name.
    const struct {
        const char *name;
        const char *found; // null: no verb
    } rows[] = {
        {"go", "go"}, {"g", "g"},    {"gon", nullptr}, {"gone", "gone"}, {"go", "go"},
        {"gone", "gone"}, {"gonex", nullptr}, {"g", "g"}, {"", nullptr},  {"go", "go"},
    };
    for (int round = 0; round < 2; round++) {
        for (const auto &row : rows) {
            db_verb_handle h = db_find_callable_verb(O(0), row.name);
            if (!row.found) {
                EXPECT_EQ(h, nullptr) << row.name;
                continue;
            }
            ASSERT_NE(h, nullptr) << row.name;
            EXPECT_STREQ(h->verb->names, row.found) << row.name;
        }
    }
}

// A call's lookup asked with a string made where a released one was (the allocator hands the
// place on) finds the verb of the new name, not the remembered answer for the old.
TEST_F(Verbs, ACallNameMadeInAReleasedOnesPlaceFindsItsOwnVerb) {
    make_n(1);
    add_verb(O(0), "fob");
    add_verb(O(0), "foo");
    db_verb_handle h;
    db_verb_call_info info;
    // Both names have the same length and differ only in the last letter, so the new string can
    // take the released one's block, and a comparison of address or first letters cannot tell them
    // apart.
    for (const char *want : {"foo", "fob", "foo", "fob"}) {
        const char *name = str_dup(want);
        for (int i = 0; i < 2; i++) { // the second is a hit of the cache, which is remembered
            ASSERT_TRUE(db_find_object_verb_for_call(0, name, &h, &info));
            ASSERT_NE(h, nullptr) << want;
            EXPECT_STREQ(info.names, want);
        }
        free_str(name);
    }
}

// A receiver without verbs or children takes new parents without a flush: repeated lookups on
// it still follow them.
TEST_F(Verbs, AVerblessReceiverFollowsNewParentsWithoutAFlush) {
    make_n(3);
    add_verb(O(0), "v");
    add_verb(O(1), "v");
    set_parents(2, O(0));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(db_find_callable_verb(O(2), "v")->definer, rec(0)) << i;
    cache_counts before = counts();
    set_parents(2, O(1));
    // An unchanged generation proves that no flush happened. The new answer below must therefore
    // come from reading the parents of #2 again and not from an emptied table.
    EXPECT_EQ(counts().generation, before.generation);
    EXPECT_EQ(db_find_callable_verb(O(2), "v")->definer, rec(1));
}

// Each change that can alter an answer flushes, before a lookup can see it; owners and
// programs do not. After the flush every chain is empty again.
TEST_F(Verbs, WhatFlushes) {
    make_n(3);
    add_verb(O(0), "v");
    set_parents(2, O(0));
    // Each change fetches the handle afresh. The rows share state and their order matters: "add"
    // gives #1 the verb that "delete" later removes, after which "destroy" takes #1 away. No
    // change stops #0 from answering to "v", which each round needs at its start.
    auto handle = [] { return db_find_indexed_verb(O(0), 1); };
    struct row {
        const char *id;
        void (*change)(db_verb_handle (*)());
        bool flushes;
    } rows[] = {
        {"add", [](db_verb_handle (*)()) { add_verb(O(1), "w"); }, true},
        {"names", [](db_verb_handle (*h)()) { db_set_verb_names(h(), str_dup("v w")); }, true},
        {"flags", [](db_verb_handle (*h)()) { db_set_verb_flags(h(), VERBFLAG_EXEC); }, true},
        {"specifiers",
         [](db_verb_handle (*h)()) {
             db_set_verb_arg_specs(h(), ASPEC_ANY, PREPSPEC_ANY, ASPEC_ANY);
         },
         true},
        {"owner", [](db_verb_handle (*h)()) { db_set_verb_owner(h(), 1); }, false},
        {"program", [](db_verb_handle (*h)()) { db_set_verb_program(h(), new_program()); }, false},
        {"delete", [](db_verb_handle (*)()) { db_delete_verb(db_find_indexed_verb(O(1), 1)); },
         true},
        {"destroy", [](db_verb_handle (*)()) { db_destroy_object(1); }, true},
    };
    for (const row &r : rows) {
        ASSERT_NE(db_find_callable_verb(O(2), "v"), nullptr) << r.id;
        cache_counts before = counts();
        ASSERT_GT(before.entries, 0) << r.id;
        r.change(handle);
        cache_counts after = counts();
        EXPECT_EQ(after.generation - before.generation, r.flushes ? 1 : 0) << r.id;
        // The table has 7507 chains, so this equality means that it is completely empty. The check
        // above that entries were present rules out a table that was empty before the change.
        EXPECT_EQ(after.empty_chains == 7507, r.flushes) << r.id;
    }
    Object *a = anonymous_of(O(0));
    EXPECT_NE(db_find_callable_verb(anon_var(a), "v"), nullptr);
    cache_counts before = counts();
    db_destroy_anonymous_object(a);
    EXPECT_EQ(counts().generation - before.generation, 1) << "destroying an anonymous object";
}

// A lookup through a handle of the cache, then a change through that same handle: the flush
// frees the entry that holds the handle, and nothing reads it afterwards.
TEST_F(Verbs, ChangingThroughACacheHandle) {
    make_n(1);
    add_verb(O(0), "a");
    add_verb(O(0), "b");
    // The entry behind each handle is gone once the change has flushed, so every call makes a new
    // lookup instead of keeping the handle from the one before.
    db_set_verb_names(db_find_callable_verb(O(0), "a"), str_dup("c"));
    db_set_verb_flags(db_find_callable_verb(O(0), "c"), VERBFLAG_EXEC | VERBFLAG_READ);
    db_set_verb_arg_specs(db_find_callable_verb(O(0), "c"), ASPEC_ANY, PREPSPEC_ANY, ASPEC_ANY);
    db_delete_verb(db_find_callable_verb(O(0), "c"));
    EXPECT_EQ(db_count_verbs(O(0)), 1);
    EXPECT_EQ(db_find_callable_verb(O(0), "c"), nullptr);
    EXPECT_NE(db_find_callable_verb(O(0), "b"), nullptr);
}

// A lattice of 60 diamonds: 2^60 paths from the bottom to the top. Every object is taken
// once, so each lookup ends at once, whether the lattice's objects pass their parents on
// (no verbs) or are searched inside one miss (with verbs).
TEST_F(Verbs, DiamondLatticesAreSearchedOnce) {
    for (bool with_verbs : {false, true}) {
        Objid top = make();
        add_verb(O(top), "found");
        // Holds the two objects of the current level, which become the parents of the next.
        // set_parents consumes what it is given, so each object gets its own reference and the
        // loop releases the original; the last level is handed over whole to the bottom object.
        Var level = list_of({O(top)});
        for (int depth = 0; depth < 60; depth++) {
            Objid left = make(), right = make();
            set_parents(left, var_ref(level));
            set_parents(right, var_ref(level));
            if (with_verbs) {
                add_verb(O(left), "other");
                add_verb(O(right), "other");
            }
            free_var(level);
            level = list_of({O(left), O(right)});
        }
        Objid bottom = make();
        set_parents(bottom, level);
        EXPECT_EQ(db_find_callable_verb(O(bottom), "missing"), nullptr) << with_verbs;
        db_verb_handle h = db_find_callable_verb(O(bottom), "found");
        ASSERT_NE(h, nullptr) << with_verbs;
        EXPECT_EQ(h->definer, rec(top)) << with_verbs;
        // The bound grows with the number of objects and not of paths: 60 levels of two objects
        // plus 2 make 122. An entry for each path would exceed it after a few levels.
        EXPECT_LE(counts().entries, 2 * 60 + 2) << with_verbs;
    }
}

// ---- the cache against a plain search -------------------------------------------------------

// The definition: depth-first pre-order over the parents from recv, an object's own verbs in
// order, then each parent with its whole ancestry before the next; objects met on several
// paths are searched again; numbers that name nothing are skipped.
found_verb plain_search(Var recv, const char *name) {
    // Anything but a valid object or anonymous object is refused first, so null pointers and stale
    // anonymous objects are never read below.
    if ((recv.type != TYPE_OBJ && recv.type != TYPE_ANON) || !is_valid(recv))
        return {nullptr, nullptr};
    std::vector<Object *> stack{recv.type == TYPE_OBJ ? rec(recv.v.obj) : recv.v.anon};
    while (!stack.empty()) {
        Object *o = stack.back();
        stack.pop_back();
        for (Verbdef *v = o->verbdefs; v; v = v->next)
            if ((v->perms & VERBFLAG_EXEC) && verbcasecmp(v->names, name)) return {o, v};
        std::vector<Objid> parents = links(o->parents);
        // Parents are pushed last to first, so the first is popped next. For parents {#2, #3} the
        // stack gets #3 and then #2, and the ancestors of #2 go on top of #3, which gives the
        // depth-first order. Nothing records visited objects, so the search ends only because the
        // hierarchy has no cycles.
        for (auto p = parents.rbegin(); p != parents.rend(); ++p)
            if (Object *po = rec(*p)) stack.push_back(po);
    }
    return {nullptr, nullptr};
}

// Keeps a small hierarchy in constant change. After every step the cached lookup is asked about
// each receiver and name and compared with plain_search, which keeps no state and so cannot be
// stale.
class Differential : public Verbs {
  protected:
    // The fixed seed repeats the same sequence on each run, so a failing step number can be
    // reached again. The distribution used by pick may map it differently under another standard
    // library.
    std::mt19937 rng{20250119};
    std::vector<Objid> recycled;

    // Needs below to be at least 1, since an empty range is undefined for the distribution.
    // Callers therefore check for an empty list first or pick from one known to have members.
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng); }
    bool chance(int percent) { return pick(100) < percent; }

    std::vector<Objid> live() {
        std::vector<Objid> numbers;
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) numbers.push_back(i);
        return numbers;
    }
    Objid any_live() {
        std::vector<Objid> numbers = live();
        return numbers[pick(static_cast<int>(numbers.size()))];
    }
    // Any object with verbs to change, permanent or anonymous; null when none has verbs.
    Object *any_with_verbs() {
        std::vector<Object *> candidates;
        for (Objid n : live())
            if (rec(n)->verbdefs) candidates.push_back(rec(n));
        for (Object *a : anonymous)
            if (a->verbdefs) candidates.push_back(a);
        return candidates.empty() ? nullptr : candidates[pick(static_cast<int>(candidates.size()))];
    }
    // Anonymous objects carry NOTHING as their id, so they can be named only by pointer; every
    // other object is named by its number.
    Var value_of(Object *o) { return o->id == NOTHING ? anon_var(o) : O(o->id); }
    db_verb_handle any_verb(Object *o) {
        // The object must have at least one verb, which any_with_verbs ensures. The pick from 0 to
        // count - 1 is moved up by one because indexes start at 1.
        return db_find_indexed_verb(value_of(o),
                                    static_cast<unsigned>(1 + pick(db_count_verbs(value_of(o)))));
    }

    // Up to three parents that are not n or below it, sometimes with a number naming nothing.
    Var random_parents(Objid n) {
        // Leaving out n and everything that descends from it keeps the hierarchy free of cycles,
        // on which plain_search depends to end. An anonymous child passes NOTHING: no object can
        // descend from it, so every live object is allowed.
        std::vector<Objid> candidates;
        for (Objid p : live())
            if (n == NOTHING || !db_object_isa(O(p), O(n))) candidates.push_back(p);
        Var parents = new_list(0);
        int wanted = pick(4);
        for (int i = 0; i < wanted && !candidates.empty(); i++)
            parents = setadd(parents, O(candidates[pick(static_cast<int>(candidates.size()))]));
        if (chance(15)) {
            // A recycled number tests a parent that once existed. 9999 never names an object here:
            // the test makes at most 6 + 1500 permanent objects, far fewer than that.
            Objid stray = !recycled.empty() && chance(70)
                              ? recycled[pick(static_cast<int>(recycled.size()))]
                              : 9999;
            parents =
                listinsert(parents, O(stray), 1 + pick(static_cast<int>(list_length(parents)) + 1));
        }
        // Half of the one-member lists become the bare object, so both forms of parents are
        // exercised. The member gets its own reference before the list that holds it is freed.
        if (list_length(parents) == 1 && chance(50)) {
            Var single = var_ref(parents.v.list[1]);
            free_var(parents);
            return single;
        }
        return parents;
    }

    const char *random_names() {
        // The few short names overlap on purpose: aliases, stars and a capital make several verbs
        // answer to one name, so which verb is found depends on the search order.
        static const char *names[] = {"a", "b", "a b", "c*", "ab", "B", "x*y"};
        return names[pick(7)];
    }
    unsigned random_flags() {
        // About three verbs in ten are only readable. Lookups must pass over them and go on to
        // later verbs and parents.
        if (!chance(70)) return VERBFLAG_READ;
        return pick(2) ? VERBFLAG_EXEC | VERBFLAG_READ : VERBFLAG_EXEC;
    }

    void add() {
        Object *o = chance(85) || anonymous.empty()
                        ? rec(any_live())
                        : anonymous[pick(static_cast<int>(anonymous.size()))];
        add_verb(value_of(o), random_names(), random_flags());
    }
    void change_verb() {
        Object *o = any_with_verbs();
        if (!o) return;
        switch (pick(4)) {
        case 0:
            db_delete_verb(any_verb(o));
            break;
        case 1:
            db_set_verb_names(any_verb(o), str_dup(random_names()));
            break;
        case 2:
            db_set_verb_flags(any_verb(o), random_flags());
            break;
        default:
            // Specifiers play no part in callable lookups, so the answers stay the same, but the
            // change still flushes the cache.
            db_set_verb_arg_specs(any_verb(o), ASPEC_ANY, PREPSPEC_ANY, ASPEC_THIS);
            break;
        }
    }
    void reparent() {
        Objid n = any_live();
        set_parents(n, random_parents(n));
    }
    // As recycle() does: the children lose n as a parent, n loses its own, then it goes.
    void recycle() {
        // At least five objects are left after a recycle, so any_live always has something to pick
        // from.
        if (live().size() < 6) return;
        Objid n = any_live();
        // set_parents takes the child off this list, so the first member is a new child on each
        // pass and the loop ends when none is left. Saving the list beforehand would mean holding
        // on to a value that each pass replaces.
        while (list_length(rec(n)->children) > 0) {
            Objid child = rec(n)->children.v.list[1].v.obj;
            Var parents = new_list(0);
            // The child keeps its other parents in their order, since that order decides which
            // verb is found first.
            for (Objid p : links(rec(child)->parents))
                if (p != n) parents = listappend(parents, O(p));
            set_parents(child, parents);
        }
        set_parents(n, nothing);
        db_destroy_object(n);
        recycled.push_back(n);
    }
    void create() {
        // The limit of 14 keeps the comparison cheap: plain_search follows every path again, and
        // it runs for all receivers and names after each step.
        if (live().size() >= 14) return;
        Objid n = make();
        set_parents(n, random_parents(n));
    }
    void create_anonymous() {
        Object *a = anonymous_of(random_parents(NOTHING));
        if (chance(50)) add_verb(anon_var(a), random_names(), random_flags());
    }
    void destroy_anonymous() {
        if (!anonymous.empty())
            db_destroy_anonymous_object(anonymous[pick(static_cast<int>(anonymous.size()))]);
    }

    void step() {
        // Out of 20 draws, 5 add a verb, 4 change one, 4 give new parents, 2 create, and
        // recycling, creating an anonymous object and destroying one get 1 each. The remaining 2
        // leave everything alone.
        switch (pick(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            add();
            break;
        case 5:
        case 6:
        case 7:
        case 8:
            change_verb();
            break;
        case 9:
        case 10:
        case 11:
        case 12:
            reparent();
            break;
        case 13:
            recycle();
            break;
        case 14:
        case 15:
            create();
            break;
        case 16:
            create_anonymous();
            break;
        case 17:
            destroy_anonymous();
            break;
        default:
            break; // lookups only, so that the cache fills
        }
    }

    // Every receiver (numbers around the table, the anonymous objects) and name, three times:
    // the second answer comes from the cache, the third from a repeat of the second.
    std::string first_mismatch() {
        // Besides names that verbs carry outright, these include the short and long forms of
        // "x*y", a capital "A" and "zz", which no verb answers to, so refusals are compared as
        // well.
        static const char *names[] = {"a", "b", "c", "cc", "ab", "A", "xy", "x", "zz"};
        std::vector<Var> receivers;
        // Runs from -2 to one past the highest number used, so numbers outside the table at both
        // ends and recycled ones within it are asked about too.
        for (Objid n = -2; n <= db_last_used_objid() + 1; n++)
            receivers.push_back(O(n));
        for (Object *a : anonymous)
            receivers.push_back(anon_var(a));
        for (Var recv : receivers)
            for (const char *name : names) {
                // Worked out once for the three rounds, because lookups change no verbs or parents
                // and the right answer cannot move between them.
                found_verb expected = plain_search(recv, name);
                for (int round = 0; round < 3; round++) {
                    db_verb_handle h = db_find_callable_verb(recv, name);
                    // The pair is copied out at once, since the handle belongs to the cache.
                    // Definer and verb are then compared as pointers, so an equally named verb on
                    // another object counts as a mismatch.
                    found_verb got = h ? *h : found_verb{nullptr, nullptr};
                    if (got.definer != expected.definer || got.verb != expected.verb)
                        return literal(recv) + ":" + name + " round " + std::to_string(round);
                }
            }
        return "";
    }
};

TEST_F(Differential, CacheAgreesWithAPlainSearchUnderChanges) {
    // Six objects are enough for recycle to act from the first step, since it does nothing below
    // that number.
    for (int i = 0; i < 6; i++)
        create();
    for (int i = 0; i < 1500; i++) {
        step();
        ASSERT_EQ(first_mismatch(), "") << "after step " << i;
    }
    cache_counts c = counts();
    // These totals guard against a run that passes without testing much: they require that many
    // lookups were answered from the cache, both found and refused, and that flushes took place
    // between them.
    EXPECT_GT(c.hits, 1000);
    EXPECT_GT(c.neg_hits, 1000);
    EXPECT_GT(c.generation, 100);
    EXPECT_FALSE(recycled.empty());
    EXPECT_FALSE(anonymous.empty());
}

} // namespace
