// The server process: start-up, the main loop, panic, the queue of anonymous objects
// awaiting their recycle verb, and the readers of the server options.
#pragma once

#include "runtime/structures.h"

[[noreturn]] void panic_vesk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Takes over an anonymous object whose last reference went while it was still valid.
void queue_anonymous_object(Var v);
int server_main(int argc, char **argv);

// Options of #0.server_options: the truth of a present option; the low 32 bits of an INT
// option; a FLOAT option; the text of a STR option (borrowed; null for another type). A
// missing option, or for the INT and FLOAT readers one of another type, gives the default.
int server_flag_option(const char *name, int defallt);
int server_int_option(const char *name, int defallt);
double server_float_option(const char *name, double defallt);
const char *server_string_option(const char *name, const char *defallt);
// Stand-in until the options object exists: options that tests set (the value's reference
// passes), read by the readers above; clear drops them all.
void set_server_option_stand_in(const char *name, Var value);
void clear_server_options_stand_in();
