// Fixture: a connected pair of sockets; the code under test reads or writes
// `server`, the test plays the client on `client`.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string_view>

#include "net.h"

namespace brindlex::test {

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = Socket(fds[0]);
    client = Socket(fds[1]);
  }
  void send(std::string_view bytes) { EXPECT_TRUE(client.write_all(bytes)); }
  Socket server;
  Socket client;
};

}  // namespace brindlex::test
