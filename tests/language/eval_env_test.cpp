// Runtime environments: the type constants per version, copying and the block pool.
#include <gtest/gtest.h>

#include "language/eval_env.h"
#include "language/sym_table.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// Each row names one slot of an environment filled for one database version. The rows lie on both
// sides of the version that brings a constant in, such as SLOT_ANON at 12 and 13.
struct const_case {
    DB_Version version;
    int slot;
    Var expected; // NONE: the slot is left alone
};

TEST(Environments, TypeConstantsPerVersion) {
    const const_case cases[] = {
        {0, SLOT_NUM, int_var(0)},       {0, SLOT_OBJ, int_var(1)},
        {0, SLOT_STR, int_var(2)},       {0, SLOT_LIST, int_var(4)},
        {0, SLOT_ERR, int_var(3)},       {0, SLOT_PLAYER, none_var()},
        {0, SLOT_INT, none_var()},       {3, SLOT_INT, int_var(0)},
        {3, SLOT_FLOAT, int_var(9)},     {3, SLOT_MAP, none_var()},
        {7, SLOT_MAP, int_var(10)},      {12, SLOT_ANON, none_var()},
        {13, SLOT_ANON, int_var(12)},    {14, SLOT_WAIF, int_var(13)},
        {16, SLOT_BOOL, none_var()},     {17, SLOT_BOOL, int_var(14)},
        {17, SLOT_TRUE, bool_var(true)}, {17, SLOT_FALSE, bool_var(false)},
        {17, SLOT_IOBJSTR, none_var()},
    };
    for (const const_case &c : cases) {
        // The environment is made anew for each row, because the rows that expect NONE rely on the
        // slot starting out as NONE.
        Var *env = new_rt_env(NUM_BUILTIN_SLOTS);
        fill_in_rt_consts(env, c.version);
        EXPECT_EQ(env[c.slot].type, c.expected.type)
            << "version " << c.version << " slot " << c.slot;
        EXPECT_TRUE(equality(env[c.slot], c.expected, 1))
            << "version " << c.version << " slot " << c.slot;
        free_rt_env(env, NUM_BUILTIN_SLOTS);
    }
}

TEST(Environments, SmallBlocksAreReusedLargeOnesFreed) {
    Var *small = new_rt_env(10);
    // Slot 3 is given a string so that the reused block has something to clear before the loop
    // below looks for NONE.
    small[3] = str_dup_var("held");
    free_rt_env(small, 10);
    // Asking for 32 slots returns the block made for 10, so a pooled block must have room for 32
    // whatever size was asked for first.
    Var *again = new_rt_env(32);
    EXPECT_EQ(again, small);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(again[i].type, TYPE_NONE) << i;
    Var *large = new_rt_env(40);
    free_rt_env(large, 40);
    free_rt_env(again, 32);
    EXPECT_EQ(new_rt_env(1), again); // the pool holds the small block only
    Var *next = new_rt_env(1);
    EXPECT_NE(next, large);
    free_rt_env(next, 1);
    free_rt_env(again, 1);
}

TEST(Environments, CopyTakesReferences) {
    Var *env = new_rt_env(3);
    const char *s = str_dup("value");
    set_rt_env_str(env, 0, s);
    set_rt_env_obj(env, 1, 12);
    set_rt_env_var(env, 2, int_var(7));
    Var *copy = copy_rt_env(env, 3);
    // The one reference from str_dup went to env, so 2 means one for each environment.
    EXPECT_EQ(refcount_of(s), 2u);
    EXPECT_EQ(copy[0].v.str, s);
    EXPECT_EQ(copy[1].type, TYPE_OBJ);
    EXPECT_EQ(copy[1].v.obj, 12);
    EXPECT_EQ(copy[2].v.num, 7);
    free_rt_env(copy, 3);
    // The string may still be read here because env holds the last reference. After the next call
    // s must not be used.
    EXPECT_EQ(refcount_of(s), 1u);
    free_rt_env(env, 3);
}

} // namespace
