// The task queues seen from tests that suspend tasks.
#include "support/queued_tasks.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/tasks.h"

vmstruct *take_one_suspended_task() {
    std::vector<task *> waiting = take_waiting_tasks();
    EXPECT_EQ(waiting.size(), 1u);
    vmstruct *vm = nullptr;
    for (task *t : waiting) {
        bool first = t->kind == TASK_SUSPENDED && !vm;
        if (first) vm = t->vm;
        free_task(t, !first);
    }
    return vm;
}
