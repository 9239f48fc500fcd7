// The server process: start-up, the main loop, panic, the queue of anonymous objects
// awaiting their recycle verb, and the readers of the server options. The calls that lower
// floors make into this area are declared in their hook headers, included here.
#pragma once

#include "database/hooks.h"
#include "interpreter/hooks.h"
#include "runtime/panic.h"
#include "runtime/structures.h"

int server_main(int argc, char **argv);
