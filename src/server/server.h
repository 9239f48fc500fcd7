// The server process: start-up, the main loop, panic, and the queue of anonymous objects
// awaiting their recycle verb.
#pragma once

#include "runtime/structures.h"

[[noreturn]] void panic_vesk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Takes over an anonymous object whose last reference went while it was still valid.
void queue_anonymous_object(Var v);
int server_main(int argc, char **argv);
