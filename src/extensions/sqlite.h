// The SQLite built-ins: wizards' connections to database files beneath files/, numbered by
// small handles, with queries and statements run as background jobs. register_sqlite is
// declared with the other extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"

// Closes every connection and starts the handle numbers again at 1; called once at shutdown.
// A connection that a job still uses is interrupted and closes when that job lets it go.
void sqlite_shutdown();
