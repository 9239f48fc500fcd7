// What the network layer needs of the server's connection layer: the events of a connection's
// life and the lookup of a player's connection. Declared here and defined by the connection
// layer, so that the network layer includes nothing of it but these lines.
#pragma once

#include "runtime/structures.h"

struct nhandle;
struct shandle;
struct slistener;

// A connection was accepted (outbound false) or opened (true) on the listener (null for an
// outbound connection opened without one); answers the server's record of it.
shandle *server_new_connection(slistener *listener, nhandle *connection, bool outbound);
// The server is out of descriptors: the listener cannot take this connection. The network
// layer closes it afterwards, writing whatever this queued.
void server_refuse_connection(slistener *listener, nhandle *connection);
// One input line (text, or a binary string), or the out-of-band bytes of one read.
void server_receive_line(shandle *connection, const char *line, bool out_of_band);
// The peer closed, the socket failed or the input line grew too long; the network layer then
// drops the server's reference with network_close.
void server_close(shandle *connection);
// 0 and the network record of the player's connection when it has one not marked for boot,
// else -1.
int find_network_handle(Objid player, nhandle **connection);
