// Server options for tests, set for real on #0's options object: #0 and its "server_options"
// property are made when the test's database has none, and taken away again on clear.
#pragma once

#include "runtime/structures.h"

// Sets the option (the value's reference passes); read by the real option readers.
void set_server_option_stand_in(const char *name, Var value);
// Puts back every option value the setter changed and removes what it made.
void clear_server_options_stand_in();
