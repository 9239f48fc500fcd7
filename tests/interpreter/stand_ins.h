// Test setters of the interpreter's stand-ins.
#pragma once

#include "runtime/structures.h"

// Sets the value caller() answers while no task is running.
void set_caller_stand_in(Var this_value);
