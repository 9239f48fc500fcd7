// What the interpreter needs of the server, declared here and defined there: the readers of
// the server options.
#pragma once

// Options of #0.server_options: the truth of a present option; the low 32 bits of an INT
// option; a FLOAT option; the text of a STR option (borrowed; null for another type). A
// missing option, or for the INT and FLOAT readers one of another type, gives the default.
int server_flag_option(const char *name, int defallt);
int server_int_option(const char *name, int defallt);
double server_float_option(const char *name, double defallt);
const char *server_string_option(const char *name, const char *defallt);
