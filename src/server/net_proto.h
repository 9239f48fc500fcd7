// The TCP layer: the network words of the command line, listening sockets for IPv4 and IPv6,
// accepting, outbound connections with a time limit, and the texts of socket addresses.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <string>

#include "runtime/structures.h"

// What the network layer is told of this layer by proto_initialize.
struct proto_settings {
    int pocket_size;            // reserve descriptors kept for refusing connections
    bool believe_eof;           // end of file on a connection closes it
    const char *eol_out_string; // the end of every output line
};

// Set by the command line: "+O" (the default) or "-O".
extern bool outbound_network_enabled;
// Stream sockets, every other field zero: the hints of the connection-name rewrites.
extern addrinfo tcp_hint;

// Ends the wait of an outbound connect whose time ran out; thrown by the waiting code and
// caught by the connect operation, never thrown from a signal handler.
class timeout_exception : public std::exception {
  public:
    const char *what() const noexcept override;
};

constexpr int DEFAULT_PORT = 7777;
constexpr int LISTEN_BACKLOG = 5;

const char *proto_name();
const char *proto_usage_string();

// Reads the command-line words after the database file names into the settings, the bind
// addresses and *desc (the INT port of the initial listeners); 0 on a usage error.
int proto_initialize(proto_settings *settings, Var *desc, int argc, char **argv);

// A bound socket (not yet listening) for the INT port in desc on IPv6 or IPv4. E_TYPE for a
// point that is no INT, E_INVARG for one outside 0-65535, E_PERM for a port the process may
// not bind, E_QUOTA for other failures. *port is the port asked for (0 stays 0).
error proto_make_listener(Var desc, int *fd, std::string *name, std::string *ip, uint16_t *port,
                          bool ipv6);
bool proto_listen(int fd);

enum proto_accept_result {
    PROTO_ACCEPTED = 0,
    PROTO_OUT_OF_DESCRIPTORS = 1, // EMFILE; nothing logged
    PROTO_ACCEPT_FAILED = 2,      // logged here, except when nothing was waiting
    PROTO_OUT_OF_RESOURCES = 3,   // ENFILE, ENOBUFS or ENOMEM, left in errno; nothing logged
};
// Accepts one connection as a non-blocking socket; both descriptors are that socket.
int proto_accept_connection(int listener_fd, int *rfd, int *wfd, std::string *name, std::string *ip,
                            uint16_t *port, uint16_t *family);

// Connects to {host STR, port INT} within the option "outbound_connect_timeout" (seconds).
// E_PERM when outbound connections are off, E_ARGS, E_TYPE, E_INVARG for an unknown host, a
// port outside 0-65535, a refusal, an unreachable peer or a time-out, E_QUOTA otherwise.
error proto_open_connection(Var args, int *rfd, int *wfd, std::string *name, std::string *ip,
                            uint16_t *port, uint16_t *family, bool ipv6);
void proto_close_connection(int rfd, int wfd);
void proto_close_listener(int fd);

// The host name of an address (a reverse lookup, waiting for the resolver), falling back to
// its numeric form; get_ntop is the numeric form. Both answer ">>unknown address<<" for a
// family other than IPv4 and IPv6.
std::string get_nameinfo(const sockaddr *address);
std::string get_ntop(const sockaddr *address);

// The name by which a connection is known: its numeric address when the option
// "no_name_lookup" is nonzero, otherwise its host name.
std::string proto_host_name(const sockaddr *address, const std::string &numeric);

// A port number text made of decimal digits only, within 0-65535; false otherwise.
bool parse_port(const char *text, uint16_t *port);
