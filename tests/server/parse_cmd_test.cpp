// Splitting command lines into words (spaces, quotes, backslashes, the shared word array),
// joining words, and parsing command lines into verb, arguments, preposition and objects.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "database/property_world.h"
#include "server/parse_cmd.h"

namespace {

// The parser needs writable text, so it gets a local copy of the line. The words point into that
// copy and the array holding them is reused by later calls, so they are copied into strings before
// returning. The array is not freed here because the parser keeps it.
std::vector<std::string> split(const std::string &line) {
    std::string buffer = line;
    int count = -1;
    char **words = parse_into_words(buffer.data(), &count);
    return std::vector<std::string>(words, words + count);
}

typedef std::vector<std::string> word_list;

// Quotes switch a mode in which spaces no longer end a word, and the quote characters themselves
// are dropped. So ab"cd ef"gh is the single word abcd efgh, and an empty pair still yields an
// empty word. The mode does not carry over to the next word: in "a b" c" d the quote after c opens
// a new phrase, which runs unclosed to the end and gives c d.
TEST(ParseIntoWords, Cases) {
    struct row {
        const char *id;
        std::string line;
        word_list words;
    } rows[] = {
        {"empty", "", {}},
        {"only spaces", "    ", {}},
        {"one word", "look", {"look"}},
        {"runs of spaces", "  put   ball  in box  ", {"put", "ball", "in", "box"}},
        {"tabs are word characters", "a\tb c", {"a\tb", "c"}},
        {"quoted phrase", "put \"red ball\" in box", {"put", "red ball", "in", "box"}},
        {"quotes inside a word", "ab\"cd ef\"gh ij", {"abcd efgh", "ij"}},
        {"a pair of quotes", "say \"\"", {"say", ""}},
        {"quotes between words", "a \"\" b", {"a", "", "b"}},
        {"unclosed quote", "say \"hi  there", {"say", "hi  there"}},
        {"quoting starts off at each word", "\"a b\" c\" d", {"a b", "c d"}},
        {"backslash joins words", "a\\ b c", {"a b", "c"}},
        {"backslash at the end", "end\\", {"end"}},
        {"lone backslash at the end", "a \\", {"a", ""}},
        {"escaped quote", "say \\\"hi\\\"", {"say", "\"hi\""}},
        {"escaped backslash", "a\\\\b", {"a\\b"}},
        {"backslash inside quotes", "\"a\\\"b c\"", {"a\"b c"}},
    };
    for (const row &r : rows)
        EXPECT_EQ(split(r.line), r.words) << r.id;
}

TEST(ParseIntoWords, WordsStayInTheGivenText) {
    char line[] = "  take  \"the lamp\" ";
    int count;
    char **words = parse_into_words(line, &count);
    ASSERT_EQ(count, 2);
    // These two checks compare addresses, not text: the first word may not start before the
    // buffer, and the second must start before its end. The words are therefore slices of the
    // caller's array and are valid only as long as it is.
    EXPECT_GE(words[0], line);
    EXPECT_LT(words[1], line + sizeof line);
    EXPECT_STREQ(words[1], "the lamp");
}

// The array grows past its first 50 entries and is reused by the next split.
TEST(ParseIntoWords, ManyWords) {
    std::string line;
    word_list expected;
    for (int i = 0; i < 333; i++) {
        expected.push_back("w" + std::to_string(i));
        line += expected.back() + " ";
    }
    // The line ends in a space, which must not add a 334th empty word.
    EXPECT_EQ(split(line), expected);
    // A short split right after the long one shows that the count starts afresh and that none of
    // the 333 earlier entries show through.
    EXPECT_EQ(split("x y"), (word_list{"x", "y"}));
}

TEST(BuildString, JoinsWithSingleSpaces) {
    struct row {
        const char *id;
        std::vector<std::string> words;
        const char *joined;
    } rows[] = {
        {"no words", {}, ""},
        {"one word", {"ball"}, "ball"},
        {"several", {"in", "front", "of"}, "in front of"},
        {"inner spaces stay", {"red ball", "box"}, "red ball box"},
        {"one empty word", {""}, ""},
        {"empty words still get their separators", {"", "", "a"}, "  a"},
    };
    for (const row &r : rows) {
        std::vector<char *> words;
        // The pointers borrow the row's own strings, which outlive the call. The const_cast is
        // needed only because build_string takes an array of plain char pointers.
        for (const std::string &w : r.words) words.push_back(const_cast<char *>(w.c_str()));
        const char *joined = build_string(static_cast<int>(words.size()), words.data());
        EXPECT_STREQ(joined, r.joined) << r.id;
        // The length reported by memo_strlen has to agree with counting the bytes. For the words
        // "", "" and "a" there are two separators and one letter, so both must give 3.
        EXPECT_EQ(memo_strlen(joined), static_cast<int32_t>(strlen(r.joined))) << r.id;
        // The joined string belongs to the caller, even when it is empty, so each row releases its
        // own.
        free_str(joined);
    }
}

TEST(ParseIntoWordlist, ListsTheWordsOfACopy) {
    const std::string text = "  take \"the lamp\" \\\"now\\\"  ";
    // A separate copy to compare with afterwards. Splitting writes into its text, so a wordlist
    // made directly from the argument would alter it and the two would differ.
    std::string original = text;
    EXPECT_EQ(lit(parse_into_wordlist(text.c_str())), "{\"take\", \"the lamp\", \"\\\"now\\\"\"}");
    EXPECT_EQ(text, original);
    EXPECT_EQ(lit(parse_into_wordlist("   ")), "{}");
}

// What a parse gives, the matched objects aside.
struct parsed_text {
    std::string verb, argstr, args, dobjstr, prepstr;
    // Number of the preposition, or -1 when there is none. Phrases of one group share a number:
    // "on" and "on top of" are both 4, "at" and "to" are both 1. A longer phrase may still be a
    // group of its own, as "in front of" is 2 while "in" is 3.
    int prep;
    std::string iobjstr;
    bool operator==(const parsed_text &) const = default;
};

// GoogleTest picks this operator up to print both sides when a comparison of parsed_text fails.
std::ostream &operator<<(std::ostream &out, const parsed_text &p) {
    return out << "verb '" << p.verb << "' argstr '" << p.argstr << "' args " << p.args << " dobjstr '"
               << p.dobjstr << "' prepstr '" << p.prepstr << "' prep " << p.prep << " iobjstr '" << p.iobjstr
               << "'";
}

// Copies everything out of the record, so the result stays usable after the record is released.
// The values must stand in the order of the struct's fields. Call it only before
// free_parsed_command, since a released record has a null verb and a string cannot be built from
// null.
parsed_text text_of(const Parsed_Command &pc) {
    return {pc.verb, pc.argstr, literal(pc.args), pc.dobjstr, pc.prepstr, pc.prep, pc.iobjstr};
}

// A player who is no valid object matches every phrase but "" and "#N" as FAILED_MATCH.
TEST(ParseCommand, Phrases) {
    // The arguments are searched from the left for a preposition; the words before it form dobjstr
    // and those after it iobjstr. In "drop lamp with with" the first "with" is the preposition and
    // the second becomes the indirect object. In "wait in front" the three-word phrase lacks its
    // "of", so "in" matches alone and "front" is left as the object.
    struct row {
        const char *line;
        parsed_text parsed;
    } rows[] = {
        // The shorthands keep the rest of the line as it is.
        {"\"hi there", {"say", "hi there", "{\"hi\", \"there\"}", "hi there", "", -1, ""}},
        {"  \"  hi  ", {"say", "  hi  ", "{\"hi\"}", "hi", "", -1, ""}},
        {":waves", {"emote", "waves", "{\"waves\"}", "waves", "", -1, ""}},
        {";1 + 2", {"eval", "1 + 2", "{\"1\", \"+\", \"2\"}", "1 + 2", "", -1, ""}},
        {"\"", {"say", "", "{}", "", "", -1, ""}},
        {"\"\"", {"say", "\"", "{\"\"}", "", "", -1, ""}},
        {":\"in\" box", {"emote", "\"in\" box", "{\"in\", \"box\"}", "", "in", 3, "box"}},
        // No arguments.
        {"look", {"look", "", "{}", "", "", -1, ""}},
        {"   look   ", {"look", "", "{}", "", "", -1, ""}},
        {"in", {"in", "", "{}", "", "", -1, ""}},
        // The first word follows the splitter's rules; argstr keeps trailing spaces.
        {"lo\"ok at\" me", {"look at", "me", "{\"me\"}", "me", "", -1, ""}},
        {"a\\ b  c  ", {"a b", "c  ", "{\"c\"}", "c", "", -1, ""}},
        // Prepositions of one, two and three words; the first position that starts one wins.
        {"put \"red ball\" in box",
         {"put", "\"red ball\" in box", "{\"red ball\", \"in\", \"box\"}", "red ball", "in", 3, "box"}},
        {"put   red    ball  IN   box  ",
         {"put", "red    ball  IN   box  ", "{\"red\", \"ball\", \"IN\", \"box\"}", "red ball", "IN", 3, "box"}},
        {"get out of the box", {"get", "out of the box", "{\"out\", \"of\", \"the\", \"box\"}", "", "out of", 5, "the box"}},
        {"hide ball in front of box",
         {"hide", "ball in front of box", "{\"ball\", \"in\", \"front\", \"of\", \"box\"}", "ball", "in front of", 2, "box"}},
        {"put cup on top of table",
         {"put", "cup on top of table", "{\"cup\", \"on\", \"top\", \"of\", \"table\"}", "cup", "on top of", 4, "table"}},
        {"look at me", {"look", "at me", "{\"at\", \"me\"}", "", "at", 1, "me"}},
        {"look in", {"look", "in", "{\"in\"}", "", "in", 3, ""}},
        {"give \"ball in\" to bob", {"give", "\"ball in\" to bob", "{\"ball in\", \"to\", \"bob\"}", "ball in", "to", 1, "bob"}},
        {"drop lamp with with", {"drop", "lamp with with", "{\"lamp\", \"with\", \"with\"}", "lamp", "with", 0, "with"}},
        // Within one preposition the longer phrase wins: "off of" is not "off" with "of ...".
        {"take cup off of table",
         {"take", "cup off of table", "{\"cup\", \"off\", \"of\", \"table\"}", "cup", "off of", 14, "table"}},
        {"jump off table", {"jump", "off table", "{\"off\", \"table\"}", "", "off", 14, "table"}},
        {"get out of box", {"get", "out of box", "{\"out\", \"of\", \"box\"}", "", "out of", 5, "box"}},
        {"sit on top", {"sit", "on top", "{\"on\", \"top\"}", "", "on", 4, "top"}},
        {"wait in front", {"wait", "in front", "{\"in\", \"front\"}", "", "in", 3, "front"}},
        // A quoted phrase is one word, so it is no preposition of three; escapes keep the next
        // byte and are gone from the phrases.
        {"put box \"in front of\" me",
         {"put", "box \"in front of\" me", "{\"box\", \"in front of\", \"me\"}", "box in front of me", "", -1, ""}},
        {"say a\\\\b \\\"c", {"say", "a\\\\b \\\"c", "{\"a\\\\b\", \"\\\"c\"}", "a\\b \"c", "", -1, ""}},
    };
    for (const row &r : rows) {
        Parsed_Command *pc = parse_command(r.line, NOTHING);
        ASSERT_NE(pc, nullptr) << r.line;
        EXPECT_EQ(text_of(*pc), r.parsed) << r.line;
        // The expected object follows from the phrase alone: an empty phrase means nothing was
        // looked up, any other fails to match. "look in" has preposition 3 but no phrase on either
        // side, so both objects are NOTHING.
        EXPECT_EQ(pc->dobj, r.parsed.dobjstr.empty() ? NOTHING : FAILED_MATCH) << r.line;
        EXPECT_EQ(pc->iobj, r.parsed.iobjstr.empty() ? NOTHING : FAILED_MATCH) << r.line;
        free_parsed_command(pc);
    }
}

TEST(ParseCommand, NoWords) {
    // A line without words gives null and leaves nothing to release. A lone quote mark is
    // different: as the shorthand for say it gives a record with empty arguments.
    for (const char *line : {"", "     "})
        EXPECT_EQ(parse_command(line, NOTHING), nullptr) << '"' << line << '"';
}

// A parse that follows one never released frees what the first left (the leak checker
// watches); a release empties the record.
TEST(ParseCommand, ReleaseAndReparse) {
    parse_command("put ball in box", NOTHING);
    Parsed_Command *pc = parse_command("take lamp", NOTHING);
    ASSERT_NE(pc, nullptr);
    // Nothing of the first command may remain: it had preposition 3 and the indirect object "box",
    // and here these must be back to -1 and empty.
    EXPECT_EQ(text_of(*pc), (parsed_text{"take", "lamp", "{\"lamp\"}", "lamp", "", -1, ""}));
    free_parsed_command(pc);
    // The record is read after its release, so free_parsed_command has to clear the fields while
    // leaving the record itself in place.
    EXPECT_EQ(pc->verb, nullptr);
    EXPECT_EQ(pc->args.type, TYPE_NONE);
    EXPECT_EQ(pc->prep, -1);
}

// Objects are matched for the player: what it carries, what is in its room, and numbers.
class ParseCommandWorld : public World {
  protected:
    Objid room = NOTHING, player = NOTHING;

    void SetUp() override {
        // The room comes first because the player is placed in it.
        room = thing("Hall", NOTHING);
        player = thing("Pat", room);
    }
    // Moves each valid object out of its location before the base class tears the world down. The
    // last used number is included in the walk, and numbers without a valid object are skipped.
    void TearDown() override {
        for (Objid i = 0; i <= db_last_used_objid(); i++)
            if (valid(i)) db_change_location(i, NOTHING, 0);
        World::TearDown();
    }
    static Objid thing(const char *name, Objid where) {
        Objid n = make();
        // The object gets its own copy of the name, so it does not depend on the caller's text.
        dbpriv_set_object_name(dbpriv_find_object(n), str_dup(name));
        if (where != NOTHING) db_change_location(n, where, 0);
        return n;
    }
};

TEST_F(ParseCommandWorld, MatchesBothObjects) {
    // A phrase matches a name only from its beginning: "red" finds "red ball", but "ball" does not
    // and gives FAILED_MATCH. The ball is carried and the box lies in the room, so both places are
    // searched.
    Objid ball = thing("red ball", player);
    Objid box = thing("box", room);
    struct row {
        // A string rather than a char pointer, since some lines are built at run time from an
        // object's number.
        std::string line;
        Objid dobj, iobj;
    } rows[] = {
        {"put \"red ball\" in box", ball, box},
        {"put red in #" + std::to_string(box), ball, box},
        {"give red to me", ball, player},
        {"give ball to me", FAILED_MATCH, player},
        {"look here", room, NOTHING},
        {"look at box", NOTHING, box},
        {"put red ball in cupboard", ball, FAILED_MATCH},
        {"put #99 on", FAILED_MATCH, NOTHING},
    };
    for (const row &r : rows) {
        Parsed_Command *pc = parse_command(r.line.c_str(), player);
        ASSERT_NE(pc, nullptr) << r.line;
        EXPECT_EQ(pc->dobj, r.dobj) << r.line;
        EXPECT_EQ(pc->iobj, r.iobj) << r.line;
        free_parsed_command(pc);
    }
}

// Partial names that fit two objects are ambiguous; "me", "here" and numbers need no name.
TEST_F(ParseCommandWorld, AmbiguityAndShorthands) {
    // One name is the beginning of the other, and the two objects lie in different places. "torc"
    // fits both only in part and is ambiguous, "torchl" fits only the second, and "torch" is the
    // full name of the first, which wins over the partial match.
    Objid torch = thing("torch", player);
    Objid torchlight = thing("torchlight", room);
    struct row {
        std::string line;
        Objid dobj, iobj;
    } rows[] = {
        {"light torch with torc", torch, AMBIGUOUS},
        {"give torchl to ME", torchlight, player},
        {"drop #" + std::to_string(torch), torch, NOTHING},
        {"take torch off of here", torch, room},
        {"hide torchlight in front of torch", torchlight, torch},
    };
    for (const row &r : rows) {
        Parsed_Command *pc = parse_command(r.line.c_str(), player);
        ASSERT_NE(pc, nullptr) << r.line;
        EXPECT_EQ(pc->dobj, r.dobj) << r.line;
        EXPECT_EQ(pc->iobj, r.iobj) << r.line;
        free_parsed_command(pc);
    }
}

} // namespace
