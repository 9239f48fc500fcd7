// The connected player of tests: a socketpair adopted by the network layer, logged in through
// the connection layer as a login would.
#include "support/connected_player.h"

#include <sys/socket.h>
#include <unistd.h>

#include "server/network.h"
#include "server/server.h"

Player_Connection::Player_Connection(Objid player) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    ours_ = fds[0];
    network_ = network_adopt_socket(fds[1], nullptr);
    player_connected(all_connections()->player, player, false);
}

Player_Connection::~Player_Connection() {
    forget_connections();
    if (ours_ >= 0) close(ours_);
}

// A few passes write what is queued; the socketpair takes it at once.
std::vector<std::string> Player_Connection::lines() {
    for (int pass = 0; pass < 10 && network_buffered_output_length(network_) > 0; pass++)
        network_process_io(0);
    char buffer[4096];
    for (ssize_t n; (n = recv(ours_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) partial_.append(buffer, n);
    std::vector<std::string> found;
    for (size_t end; (end = partial_.find("\r\n")) != std::string::npos; partial_.erase(0, end + 2))
        found.push_back(partial_.substr(0, end));
    return found;
}
