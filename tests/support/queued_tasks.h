// The task queues seen from tests that suspend tasks.
#pragma once

#include "interpreter/execute.h"

// The one task waiting in the queues, a suspended one, whose vm passes to the caller; every
// other record is freed (a test failure when there is not exactly one).
vmstruct *take_one_suspended_task();
