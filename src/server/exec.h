// Child processes: exec() runs a program from the executables directory with pipes to its
// standard input, output and error, and resumes the calling task when the child exits.
#pragma once

#include <sys/types.h>

// From the SIGCHLD handler: nonzero when pid was an exec child (its exit code is kept).
int exec_complete(pid_t pid, int code);
// Once per main-loop pass: resumes the tasks whose children have exited.
void deal_with_child_exit();
