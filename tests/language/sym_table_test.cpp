// Built-in variable slots per version and the Names table.
#include <gtest/gtest.h>

#include <string>

#include "language/program.h"
#include "language/sym_table.h"
#include "runtime/storage.h"

namespace {

std::string numbered(const char *prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

// The counts follow from the order in SlotOrder: 16 names up to iobjstr, 18 with INT and FLOAT, 19
// with MAP, 20 with ANON, 21 with WAIF, and 24 with BOOL, true and false. The versions on either
// side of a step are tested, such as 6 and 7.
TEST(BuiltinNames, FirstUserSlotPerVersion) {
    const struct {
        DB_Version version;
        unsigned first;
    } cases[] = {{0, 16},  {2, 16},  {3, 18},  {6, 18},  {7, 19},
                 {12, 19}, {13, 20}, {14, 21}, {16, 21}, {17, 24}};
    for (auto c : cases)
        EXPECT_EQ(first_user_slot(c.version), c.first) << "version " << c.version;
}

TEST(BuiltinNames, SlotOrder) {
    const char *expected[] = {"NUM",     "OBJ",     "STR",  "LIST",    "ERR",    "player",
                              "this",    "caller",  "verb", "args",    "argstr", "dobj",
                              "dobjstr", "prepstr", "iobj", "iobjstr", "INT",    "FLOAT",
                              "MAP",     "ANON",    "WAIF", "BOOL",    "true",   "false"};
    Names *names = new_builtin_names(17);
    // An assertion, because the loop below reads 24 entries.
    ASSERT_EQ(names->size, 24u);
    EXPECT_GE(names->max_size, names->size);
    for (unsigned slot = 0; slot < 24; slot++)
        EXPECT_STREQ(names->names[slot], expected[slot]);
    Names *older = new_builtin_names(3);
    EXPECT_EQ(older->size, 18u);
    // On two char pointers EXPECT_EQ compares addresses, so a separate copy with the same text
    // would fail. Both tables must still be alive here.
    EXPECT_EQ(older->names[SLOT_FLOAT], names->names[SLOT_FLOAT]); // one shared master string
    free_names(older);
    free_names(names);
}

// Every table starts from the same made-once table of its version: what one compile adds,
// renames or frees must not show in the next.
TEST(BuiltinNames, EachTableIsItsOwn) {
    Names *first = new_builtin_names(17);
    // The pointer's address is passed because adding may replace the table with a larger one; an
    // older copy of the pointer must not be used afterwards.
    for (int i = 0; i < 100; i++) find_or_add_name(&first, ("name" + std::to_string(i)).c_str());
    rename_name(first, SLOT_PLAYER, "player_");
    free_names(first);
    Names *next = new_builtin_names(17);
    EXPECT_EQ(next->size, 24u);
    EXPECT_STREQ(next->names[SLOT_PLAYER], "player");
    EXPECT_EQ(find_name(next, "player"), SLOT_PLAYER);
    EXPECT_EQ(find_name(next, "name5"), -1);
    // In the first table name5 had slot 29, after name0 to name4; here it is the first name added
    // and gets 24.
    EXPECT_EQ(find_or_add_name(&next, "name5"), 24);
    free_names(next);
}

// A freed table's record and index may serve the next table: whether the last one stayed within
// its room or grew, was freed or given to a program, none of its names or renamings may show in
// the next.
TEST(BuiltinNames, NothingCarriesOverToTheNextTable) {
    // With the 24 built-in names these counts bring the table to 25, 48, 49 and 124 names.
    for (int added : {1, 24, 25, 100})
        for (bool to_program : {false, true}) {
            Names *first = new_builtin_names(17);
            for (int i = 0; i < added; i++) find_or_add_name(&first, numbered("left", i).c_str());
            rename_name(first, SLOT_PLAYER, "player_");
            if (to_program) {
                Program *p = new_program();
                // From here the names belong to the program and go with free_program; calling
                // free_names as well would free them twice.
                names_to_program(first, p);
                free_program(p);
            } else {
                free_names(first);
            }
            // Version 2 has 16 slots, so a table reused after one of version 17 must also lose the
            // eight later built-in names.
            for (DB_Version version : {17u, 2u}) {
                Names *next = new_builtin_names(version);
                EXPECT_EQ(next->size, first_user_slot(version));
                for (int i = 0; i < added; i++)
                    EXPECT_EQ(find_name(next, numbered("left", i).c_str()), -1)
                        << added << " names, version " << version;
                EXPECT_EQ(find_or_add_name(&next, "fresh"), static_cast<int>(first_user_slot(version)));
                EXPECT_EQ(find_name(next, "ARGS"), SLOT_ARGS);
                EXPECT_EQ(find_name(next, "Player"), SLOT_PLAYER);
                EXPECT_EQ(find_name(next, "player_"), -1);
                free_names(next);
            }
        }
}

TEST(Names, FirstUserVariableSlots) {
    for (DB_Version v : {2u, 17u}) {
        Names *names = new_builtin_names(v);
        EXPECT_EQ(static_cast<unsigned>(find_or_add_name(&names, "count")), first_user_slot(v));
        free_names(names);
    }
}

// Five calls add two names, giving 24 + 2 = 26: the other calls find a name that differs in case
// and leave its spelling alone.
TEST(Names, CaseIgnoredFirstSpellingKept) {
    Names *names = new_builtin_names(17);
    EXPECT_EQ(find_or_add_name(&names, "Player"), SLOT_PLAYER);
    EXPECT_EQ(find_or_add_name(&names, "PLAYER"), SLOT_PLAYER);
    EXPECT_STREQ(names->names[SLOT_PLAYER], "player");
    EXPECT_EQ(find_or_add_name(&names, "Foo"), 24);
    EXPECT_EQ(find_or_add_name(&names, "bar"), 25);
    EXPECT_EQ(find_or_add_name(&names, "FOO"), 24);
    EXPECT_STREQ(names->names[24], "Foo");
    EXPECT_EQ(find_name(names, "foo"), 24);
    EXPECT_EQ(find_name(names, "baz"), -1);
    EXPECT_EQ(names->size, 26u);
    free_names(names);
}

TEST(Names, ManyNamesKeepTheirSlots) {
    Names *names = new_builtin_names(17);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(find_or_add_name(&names, numbered("v", i).c_str()), 24 + i);
    EXPECT_GE(names->max_size, names->size);
    // The names went in with a small v and are looked up with a capital one, so the index must
    // still ignore case after growing.
    for (int i = 0; i < 5000; i += 7)
        EXPECT_EQ(find_name(names, numbered("V", i).c_str()), 24 + i);
    EXPECT_EQ(find_name(names, "iobjstr"), SLOT_IOBJSTR);
    free_names(names);
}

// The old spelling must leave the index when the new one enters it, while the slot number stays,
// since code refers to variables by slot.
TEST(Names, RenameMovesTheIndex) {
    Names *names = new_builtin_names(17);
    int slot = find_or_add_name(&names, "For");
    rename_name(names, slot, "For_");
    EXPECT_EQ(find_name(names, "for"), -1);
    EXPECT_EQ(find_name(names, "FOR_"), slot);
    EXPECT_STREQ(names->names[slot], "For_");
    free_names(names);
}

// Version 13 has 20 built-in names, so x takes slot 20 and makes the count 21. The names are not
// freed here because the program now owns them.
TEST(Names, ProgramTakesTheNames) {
    Names *names = new_builtin_names(13);
    find_or_add_name(&names, "x");
    Program *p = new_program();
    names_to_program(names, p);
    ASSERT_EQ(p->num_var_names, 21u);
    EXPECT_STREQ(p->var_names[SLOT_ANON], "ANON");
    EXPECT_STREQ(p->var_names[20], "x");
    free_program(p);
}

} // namespace
