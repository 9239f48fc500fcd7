// The interpreter. Until it exists this holds the running task's time-out flag, which
// nothing sets yet.
#include "interpreter/execute.h"

volatile sig_atomic_t task_timed_out = 0;
