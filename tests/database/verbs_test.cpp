// The verb built-ins' paths that a running task cannot reach from a case file: a compile that
// outlives the task's time, and a stored argument specifier no word names.
#include <gtest/gtest.h>

#include "database/db_objects.h"
#include "database/db_verbs.h"
#include "interpreter/functions.h"
#include "interpreter/world.h"
#include "runtime/builtin_calls.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "support/log_capture.h"

namespace {

using builtin_calls::call;

class VerbBuiltins : public ::testing::Test {
  protected:
    void SetUp() override {
        unregister_bi_functions();
        register_bi_functions();
        world::build();
        ASSERT_EQ(world::add_verb(world::ROOT, "a", "return 1;"), "");
    }
    void TearDown() override {
        task_timed_out = 0;
        world::tear_down();
        unregister_bi_functions();
    }
};

TEST_F(VerbBuiltins, ACompileThatOutlivesTheTaskKeepsTheOldProgram) {
    Log_To_File log;
    task_timed_out = 1;
    EXPECT_EQ(call("set_verb_code(#5, 1, {\"return 2;\"})"), "{}");
    task_timed_out = 0;
    EXPECT_EQ(call("verb_code(#5, 1)"), "{\"return 1;\"}");
    EXPECT_EQ(log.text().find("CODE_CHANGE"), std::string::npos) << log.text();
    EXPECT_EQ(call("set_verb_code(#5, 1, {\"return 2;\"})"), "{}");
    EXPECT_EQ(call("verb_code(#5, 1)"), "{\"return 2;\"}");
}

TEST_F(VerbBuiltins, AStoredObjectSpecifierOutsideTheThreeWordsStopsTheServer) {
    EXPECT_EQ(call("verb_args(#5, 1)"), "{\"this\", \"none\", \"this\"}");
    db_verb_handle h = db_find_indexed_verb(obj_var(world::ROOT), 1);
    h->verb->perms |= 3u << 4; // the direct-object specifier's two bits both set
    EXPECT_DEATH(
        {
            set_log_file(nullptr); // the world's log capture would hide the last words
            call("verb_args(#5, 1)");
        },
        "UNPARSE_ARG_SPEC: Unknown db_arg_spec!");
}

} // namespace
