// The object built-ins' background job: locate_by_name() in thread mode searches the names the
// objects had when it was called, while the main thread renames and creates objects. Run
// under the thread checker too, which sees any read of the store from the worker.
#include <gtest/gtest.h>

#include <string>

#include "database/db_objects.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/fixtures/task_fixture.h"

namespace {

class Objects_Jobs : public task_fixture::Waiting_Tasks {};

// Renames every object and adds new ones whose names would match, many times over, so that
// the store changes while the job may still run.
void change_the_store(Objid last) {
    for (int round = 0; round < 200; round++) {
        for (Objid n = 0; n <= last; n++)
            dbpriv_set_object_name(dbpriv_find_object(n), str_dup(round % 2 ? "x" : "y"));
    }
    for (int i = 0; i < 50; i++) {
        Objid made = db_create_object(-1);
        dbpriv_set_object_name(dbpriv_find_object(made), str_dup("robot"));
    }
}

// The names of the call's moment: while the job may run, every old name goes and objects named
// to match are added.
TEST_F(Objects_Jobs, LocateByNameSearchesTheNamesOfItsCall) {
    Objid last = db_last_used_objid();
    ASSERT_EQ(run("keep(locate_by_name(\"o\"));"), OUTCOME_SUSPENDED);
    change_the_store(last);
    ASSERT_TRUE(pump_until([] { return kept_count() == 1; }));
    EXPECT_EQ(kept_text(), "{{#0, #2, #3, #5, #8}}");
}

} // namespace
