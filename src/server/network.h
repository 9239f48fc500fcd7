// The network layer: one record per connection (input line, output queue, addresses) and per
// listening socket; input cut into lines with telnet negotiation passed on out of band; a
// bounded output queue; one pass of waiting and I/O for the main loop, including the extra
// descriptors of child processes and background jobs. The sockets come from net_proto.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/structures.h"
#include "server/network_hooks.h"

struct nlistener;

// Once a queue holds anything, it holds at most this many bytes.
constexpr int MAX_QUEUED_OUTPUT = 65536;
// An input line (with any unfinished telnet sequence) that would reach this many bytes
// closes the connection: a line of MAX_LINE_BYTES - 1 bytes is the longest delivered.
constexpr int MAX_LINE_BYTES = 5242880;
constexpr int READ_CHUNK_BYTES = 1024;

// The network words of the command line (net_proto), the reserve descriptors, SIGPIPE
// ignored; 0 on a usage error. *desc receives the initial listening point.
int network_initialize(int argc, char **argv, Var *desc);
const char *network_protocol_name();
const char *network_usage_string();

// ---- listeners ----

// A bound socket for desc, on a new listener record that points to the server's one; error
// codes as proto_make_listener's.
error network_make_listener(slistener *server_listener, Var desc, nlistener **listener,
                            std::string *name, std::string *ip, uint16_t *port, bool ipv6);
// False for no listener or when listen() fails.
bool network_listen(nlistener *listener);
void network_close_listener(nlistener *listener);

// ---- connections ----

// An outbound connection to {host, port} (net_proto's errors), registered with the server as
// server_new_connection(server_listener, record, true).
error network_open_connection(Var args, slistener *server_listener, bool ipv6);
// For tests and the fuzz target: a record for a connected socket that this process made itself
// (one end of a socketpair), named by its peer's address and registered like an accepted one.
nhandle *network_adopt_socket(int fd, slistener *server_listener);

// For tests: the sockets take at most `bytes` more bytes in all, then act full; -1 (the
// default) lifts the limit.
void network_set_write_budget(int64_t bytes);

// Queue text (plus "\r\n" with add_end) or raw bytes. A full queue first writes what the socket
// takes; then either old blocks are dropped for the new one (flush_ok; the client is told
// later) or nothing is queued. 1 queued, 0 refused (also for a closed record).
int network_send_line(nhandle *h, const char *text, bool flush_ok, bool add_end);
int network_send_bytes(nhandle *h, const char *bytes, int length, bool flush_ok);
int64_t network_buffered_output_length(const nhandle *h);

void network_suspend_input(nhandle *h);
void network_resume_input(nhandle *h);
void network_set_connection_binary(nhandle *h, bool binary);

// Consumes list; answers it with {"client-echo", 0 or 1} appended.
Var network_connection_options(nhandle *h, Var list);
// The option named (case ignored) in *value; false for a name this layer does not know.
bool network_connection_option(nhandle *h, const char *name, Var *value);
// Borrows value. "client-echo" sets the echo and queues the telnet command that tells the
// client; false for other names.
bool network_set_connection_option(nhandle *h, const char *name, Var value);

// One pass: wait up to timeout microseconds, then accept, read, write and serve the registered
// descriptors. 0 when nothing was ready.
int network_process_io(int64_t timeout);

// Drops the server's reference: the record is closed at once (its queue written once as far as
// the socket takes it, no more polling, no more lines to the server, the socket closed) and its
// memory freed when no name lookup holds it any longer (until then a second call does
// nothing).
void network_close(nhandle *h);
// Closes every connection, whatever its count, every listener and the reserve descriptors.
// Records that a lookup still holds are closed but not freed.
void network_shutdown();

// ---- registered descriptors ----

typedef void (*network_fd_callback)(int fd, void *data);
// Watch fd for reading when on_readable is given, for writing when on_writable is.
void network_register_fd(int fd, network_fd_callback on_readable, network_fd_callback on_writable,
                         void *data);
// Frees every slot that holds fd.
void network_unregister_fd(int fd);

// ---- names, addresses and references ----

void lock_connection_name_mutex(nhandle *h);
void unlock_connection_name_mutex(nhandle *h);
// The reference count may change on any thread. A release never frees or unlinks on the
// caller's thread: a record whose count reached 0 is closed and freed by the next pass.
void increment_nhandle_refcount(nhandle *h);
void decrement_nhandle_refcount(nhandle *h);
int nhandle_refcount(const nhandle *h);

// The caller holds the name lock while it uses the result.
const char *network_connection_name(const nhandle *h);
const char *network_source_connection_name(const nhandle *h);
const char *network_source_ip_address(const nhandle *h);
uint16_t network_port(const nhandle *h);
// Read under the name lock.
std::string network_ip_address(nhandle *h);
uint16_t network_source_port(nhandle *h);
// "IPv4", "IPv6" or "unknown".
const char *network_protocol(const nhandle *h);
// Under the name lock: "port %i from %s [%s], port %i" (short) or
// "%s [%s], port %i from %s [%s], port %i".
std::string full_network_connection_name(nhandle *h, bool short_form);
bool network_is_localhost(nhandle *h);

// The host name of the peer's numeric address: 0 and the name found (the numeric form when the
// reverse lookup fails), or -1 and the current connection name when the address does not
// resolve. The resolver runs without the name lock; may run on a worker.
int lookup_network_connection_name(nhandle *h, std::string *name);
// The record, the connection of player, gets the name (logged) under its lock; -1 when it has
// been closed meanwhile. Safe on a worker that holds a reference to the record.
int network_name_lookup_rewrite(nhandle *h, Objid player, const char *name);
// The peer becomes the numeric address `host` (no name lookup: the text comes from the client)
// and the local port the number in `service`; -1 when either does not parse.
int rewrite_connection_name(nhandle *h, const char *, const char *, const char *host,
                            const char *service);
