// The server process: start-up, the main loop, panic, the queue of anonymous objects
// awaiting their recycle verb, and the readers of the server options. The calls that lower
// floors make into this area are declared in their hook headers, included here.
#pragma once

#include <initializer_list>

#include "database/hooks.h"
#include "interpreter/hooks.h"
#include "runtime/panic.h"
#include "runtime/structures.h"

int server_main(int argc, char **argv);

// Whether the option `name` exists for oid: read from oid's own "server_options" object when
// oid has that property, else from #0's (no fall-back for a single missing option); *value
// borrows it. A value there that is not a valid object makes every option missing.
int get_server_option(Objid oid, const char *name, Var *value);

struct nhandle;
// "name (#n)" for a valid object, else "#n"; the text lasts until the next call.
const char *object_name(Objid id);
// Sends the option, read through the listener, to the connection: a STR as one line, each STR
// of a LIST, nothing for a value of another type, and the default lines when it is missing.
void send_message(Objid listener, nhandle *h, const char *option, std::initializer_list<const char *> defaults);
// A client's PROXY line: the connection's peer becomes the line's numeric source address and
// its local port the destination port, when the protocol word (TCP4, TCP6) matches the
// address; 0 then, else 1 after the failure is logged.
int proxy_rewrite_connection(nhandle *h, const char *line);
