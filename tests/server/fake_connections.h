// A fake connection layer for the network tests: it records what the network hands it, and
// helpers that drive the network over socketpairs and loopback sockets with bounded waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/structures.h"
#include "server/network.h"
#include "support/log_capture.h"

// One line the server side received.
struct received_line {
    std::string text;
    bool out_of_band;
    bool operator==(const received_line &) const = default;
};

struct fake_connection {
    nhandle *network;
    slistener *listener;
    bool outbound;
    std::vector<received_line> lines;
    bool closed_by_network = false;
};

// While it lives, the network's events go to it; it shuts the network down when it goes.
struct Fake_Connections {
    std::vector<std::unique_ptr<fake_connection>> connections;
    int refusals = 0;
    // Lines that each refused connection is sent, and the players find_network_handle knows.
    std::vector<std::string> refusal_lines{"*** full"};
    std::vector<std::pair<Objid, nhandle *>> players;
    // Run after a line was recorded, and while a connection is refused.
    std::function<void(fake_connection &)> after_line;
    std::function<void()> during_refusal;

    Fake_Connections();
    ~Fake_Connections();
    Fake_Connections(const Fake_Connections &) = delete;
    Fake_Connections &operator=(const Fake_Connections &) = delete;

    fake_connection *of(const nhandle *h) const;
};

// Passes of at most 100 ms each until done() holds or `seconds` have gone by; done()'s answer.
bool pass_until(const std::function<bool()> &done, double seconds = 3);

// A record on one end of a socketpair; the test keeps the other end (blocking).
struct Socket_Pair {
    int ours = -1;
    int theirs = -1; // the network's descriptor, closed by the network
    nhandle *network = nullptr;
    explicit Socket_Pair(slistener *listener = nullptr);
    ~Socket_Pair();
    Socket_Pair(const Socket_Pair &) = delete;
    Socket_Pair &operator=(const Socket_Pair &) = delete;
};

// Writes all of bytes to fd, running passes while the socket is full; false past `seconds`.
bool write_with_passes(int fd, const std::string &bytes, double seconds = 10);
// Reads from fd whatever arrives, running passes, until `count` bytes came or `seconds` went.
std::string read_with_passes(int fd, size_t count, double seconds = 3);
// True when fd shows end of file (after reading and dropping what was still there) within
// `seconds`, running passes meanwhile.
bool sees_end_of_file(int fd, double seconds = 3);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
uint16_t free_loopback_port();
// A blocking socket connected to the address and port; -1 on failure (errno kept).
int connect_to(const char *ip, uint16_t port);

// Everything the log wrote while the capture lived.
struct Log_Capture : Log_To_File {
    // How often `what` stands in the log.
    int count(const std::string &what) const;
};
