// Test setters and takers of what the server keeps: server options (tests/support), and the
// queue of anonymous objects awaiting their recycle verb.
#pragma once

#include <vector>

#include "runtime/structures.h"
#include "server/tasks.h"
#include "support/server_options.h"

// The queued values, oldest first, each with the queue's reference; the queue is left empty.
std::vector<Var> take_queued_anonymous_stand_in();
