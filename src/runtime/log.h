// The server's log: its destination, the line writers with their eight levels, the
// server_log() built-in and the history of recent command lines.
#pragma once

#include <cstdio>

#include "runtime/structures.h"

// The destination; null means none set, when lines go to standard error unstamped.
void set_log_file(FILE *f);
FILE *get_log_file();
// The destination's file name (copied), kept so that the log can be reopened; null if none.
void set_log_file_name(const char *name);
const char *get_log_file_name();

// Each writes one line; the format carries its own trailing newline. Levels run 0-7.
void oklog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void errlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void applog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// errlog of "what: <text of the current errno>".
void log_perror(const char *what);

void reset_command_history();
void add_command_to_history(Objid player, const char *command);
void log_command_history();

// Borrows server_log()'s arguments (message, optional level) and writes the line.
void log_server_message(Var arglist);

void register_log();
