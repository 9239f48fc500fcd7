// Test setters of the server's stand-ins.
#pragma once

#include "runtime/structures.h"

// Server options that tests set (the value's reference passes), read by the option readers;
// clear drops them all.
void set_server_option_stand_in(const char *name, Var value);
void clear_server_options_stand_in();
