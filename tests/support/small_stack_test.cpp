// The premise of the no-recursion tests: walking overflowing_depth levels by recursion
// overflows the small stack, so a tree walk that recursed per level would crash them.
#include <gtest/gtest.h>

#include "support/small_stack.h"

namespace {

// Called through a pointer the compiler cannot see through, so the recursion stays a recursion.
int (*volatile descend)(int levels);

int levels_below(int levels) {
    return levels == 0 ? 0 : 1 + descend(levels - 1);
}

TEST(SmallStackDeathTest, RecursionPerLevelOverflowsIt) {
    descend = levels_below;
    EXPECT_EQ(descend(overflowing_depth), overflowing_depth); // on the test's own stack
    EXPECT_DEATH(run_on_small_stack([] { descend(overflowing_depth); }), "");
}

TEST(SmallStack, RunsTheBodyAndWaitsForIt) {
    int ran = 0;
    run_on_small_stack([&] { ran++; });
    EXPECT_EQ(ran, 1);
}

} // namespace
