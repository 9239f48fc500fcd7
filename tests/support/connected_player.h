// A player logged in on a real connection over a socketpair, for tests that check what the
// server tells a player (notify() and the lines it sends on its own).
#pragma once

#include <string>
#include <vector>

#include "runtime/structures.h"

struct nhandle;

class Player_Connection {
  public:
    explicit Player_Connection(Objid player);
    // Closes the connection and releases every connection record.
    ~Player_Connection();
    Player_Connection(const Player_Connection &) = delete;
    Player_Connection &operator=(const Player_Connection &) = delete;

    // The lines that reached the client since the last call, without their line ends.
    std::vector<std::string> lines();

  private:
    int ours_ = -1;
    nhandle *network_ = nullptr;
    std::string partial_;
};
