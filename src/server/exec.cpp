// Child processes. Stand-ins until exec() exists: no child belongs to it.
#include "server/exec.h"

int exec_complete(pid_t, int) { return 0; }

void deal_with_child_exit() {}
