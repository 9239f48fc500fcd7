// Child processes: exec() runs a program from the executables directory with pipes to its
// standard input, output and error, and resumes the calling task when the child exits.
#pragma once

#include <sys/types.h>

// The exit code exec() reports for a status from waitpid: the exit status of a normal exit,
// 128 plus the signal number for a child killed by a signal. Safe inside a signal handler.
int exec_exit_code(int wait_status);
// From the SIGCHLD handler, with code = exec_exit_code(status): nonzero when pid is a running
// exec child (its exit is recorded for deal_with_child_exit).
int exec_complete(pid_t pid, int code);
// Once per main-loop pass: resumes the tasks whose children have exited and frees the records
// of every child that has exited.
void deal_with_child_exit();
