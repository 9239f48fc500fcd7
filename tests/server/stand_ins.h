// Test setters of the server's stand-ins.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/structures.h"
#include "server/tasks.h"

// Server options that tests set (the value's reference passes), read by the option readers;
// clear drops them all.
void set_server_option_stand_in(const char *name, Var value);
void clear_server_options_stand_in();

struct nhandle;
struct shandle;
struct slistener;

// What the network's calls into the connection layer do (see server/network_hooks.h). A null
// one does nothing: server_new_connection then answers no record, find_network_handle -1.
using new_connection_stand_in = shandle *(*)(slistener *, nhandle *, bool outbound);
using refuse_connection_stand_in = void (*)(slistener *, nhandle *);
using receive_line_stand_in = void (*)(shandle *, const char *line, bool out_of_band);
using close_stand_in = void (*)(shandle *);
using find_network_handle_stand_in = int (*)(Objid, nhandle **);
void set_connection_stand_ins(new_connection_stand_in, refuse_connection_stand_in,
                              receive_line_stand_in, close_stand_in, find_network_handle_stand_in);

// The queue of anonymous objects awaiting their recycle verb: the queued values, oldest
// first, each with the queue's reference; the queue is left empty.
std::vector<Var> take_queued_anonymous_stand_in();

// The lines notify() was given, oldest first, each with its player; the record is left empty.
std::vector<std::pair<Objid, std::string>> take_notified_stand_in();
