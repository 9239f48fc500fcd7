// The server process. Stand-ins until start-up and the main loop exist: panic logs the
// message and aborts, anonymous objects are queued in a list that nothing drains yet, and
// the server says that it cannot start.
#include "server/server.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/log.h"

static std::vector<Var> pending_anonymous;

void panic_vesk(const char *fmt, ...) {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    errlog("PANIC: %s\n", message);
    abort();
}

void queue_anonymous_object(Var v) { pending_anonymous.push_back(v); }

int server_main(int, char **) {
    fprintf(stderr, "vantorel: the server cannot start yet: it has no start-up.\n");
    return 1;
}
