// The fake connection layer and the socket helpers of the network tests.
#include "fake_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "runtime/log.h"
#include "server/server.h"

namespace {

// The network reports its events through plain functions that carry no test object, so this
// pointer leads them to the living Fake_Connections, which its constructor sets and its destructor
// clears. The handlers record each event there or in the connection's own record. Nothing runs in
// the background here: the waiting helpers call network_process_io themselves, so handlers and
// test callbacks run inside those calls, on the test's thread.
Fake_Connections *current = nullptr;

fake_connection *fake_of(shandle *s) {
    return reinterpret_cast<fake_connection *>(s);
}

// The handle given to the network is the record's own address in disguise, which fake_of turns
// back. Each record is allocated separately, so growth of the vector does not move it, and it
// stays after a close for tests to inspect.
shandle *on_new(slistener *listener, nhandle *h, bool outbound) {
    auto c = std::make_unique<fake_connection>(fake_connection{h, listener, outbound, {}, false});
    shandle *s = reinterpret_cast<shandle *>(c.get());
    current->connections.push_back(std::move(c));
    return s;
}

void on_refuse(slistener *, nhandle *h) {
    current->refusals++;
    if (current->during_refusal) current->during_refusal();
    for (const std::string &line : current->refusal_lines)
        network_send_line(h, line.c_str(), true, true);
}

void on_line(shandle *s, const char *line, bool out_of_band) {
    fake_connection *c = fake_of(s);
    c->lines.push_back({line, out_of_band});
    if (current->after_line) current->after_line(*c);
}

void on_close(shandle *s) {
    fake_of(s)->closed_by_network = true;
}

// The first entry for a player wins; without one the answer is -1 and *h is left untouched.
int on_find(Objid player, nhandle **h) {
    for (auto &[id, record] : current->players) {
        if (id != player) continue;
        *h = record;
        return 0;
    }
    return -1;
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace

Fake_Connections::Fake_Connections() {
    current = this;
    connection_layer = {on_new, on_refuse, on_line, on_close, on_find};
}

Fake_Connections::~Fake_Connections() {
    // This comes before the real layer returns, so that an event raised during shutdown still
    // meets the handlers that understand these handles.
    network_shutdown();
    connection_layer = real_connection_events;
    current = nullptr;
}

// The newest record wins: a closed record's memory may come back for a later connection.
fake_connection *Fake_Connections::of(const nhandle *h) const {
    for (auto c = connections.rbegin(); c != connections.rend(); ++c)
        if ((*c)->network == h) return c->get();
    return nullptr;
}

bool pass_until(const std::function<bool()> &done, double seconds) {
    double until = now_seconds() + seconds;
    // The condition is tested before the clock, so one that already holds succeeds without a pass,
    // even with a limit of 0.
    while (!done()) {
        if (now_seconds() > until) return false;
        network_process_io(100000);
    }
    return true;
}

Socket_Pair::Socket_Pair(slistener *listener) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    ours = fds[0];
    theirs = fds[1];
    network = network_adopt_socket(theirs, listener);
}

Socket_Pair::~Socket_Pair() {
    // Only our end is closed: the network owns the other, and a second close could hit a reused
    // descriptor number.
    if (ours >= 0) close(ours);
}

bool write_with_passes(int fd, const std::string &bytes, double seconds) {
    double until = now_seconds() + seconds;
    size_t at = 0;
    while (at < bytes.size()) {
        if (now_seconds() > until) return false;
        // The socket is blocking and its reader may run only in our own passes, so a waiting send
        // could hang forever. MSG_NOSIGNAL turns a closed peer into an error instead of a fatal
        // SIGPIPE.
        ssize_t wrote = send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (wrote > 0)
            at += wrote;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        network_process_io(10000);
    }
    return true;
}

std::string read_with_passes(int fd, size_t count, double seconds) {
    double until = now_seconds() + seconds;
    std::string got;
    char buffer[4096];
    // The count is a minimum: with count 10, one read may bring up to 4096 bytes, and all are
    // returned. End of file or the time limit gives a shorter result.
    while (got.size() < count && now_seconds() <= until) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            got.append(buffer, n);
        else if (n == 0)
            break;
        else
            network_process_io(10000);
    }
    return got;
}

bool sees_end_of_file(int fd, double seconds) {
    double until = now_seconds() + seconds;
    char buffer[4096];
    while (now_seconds() <= until) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        // A peer that closes with unread data can cause a reset instead of a plain end of file, so
        // a reset counts as the end too.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET;
        if (n < 0) network_process_io(10000);
    }
    return false;
}

static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    // Port 0 lets the kernel choose, and getsockname reads the choice back; a failure of either
    // call leaves the result 0.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

int connect_to(const char *ip, uint16_t port) {
    sockaddr_storage address{};
    socklen_t length;
    // Text such as "::1" is no IPv4 address, so it falls through to the IPv6 branch.
    if (inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in *>(&address)->sin_addr) == 1) {
        auto *a = reinterpret_cast<sockaddr_in *>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
        if (inet_pton(AF_INET6, ip, &a->sin6_addr) != 1) return -1;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        length = sizeof *a;
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) return fd;
    // close may overwrite errno, and callers need the reason connect failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}


int Log_Capture::count(const std::string &what) const {
    std::string all = text();
    int n = 0;
    // The search resumes behind each match, so overlaps count once: "aa" stands in "aaa" one time.
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + what.size()))
        n++;
    return n;
}
