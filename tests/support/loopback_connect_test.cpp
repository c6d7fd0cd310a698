#include "support/loopback_connect.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnu::testing {
namespace {

// A listening socket on 127.0.0.1, on the given port or, with 0, on one the kernel picks.
struct LoopbackListener {
  explicit LoopbackListener(std::uint16_t wanted_port = 0) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback_address(wanted_port);
    socklen_t size = sizeof address;
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 4) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
  int fd;
  bool listening = false;
  std::uint16_t port = 0;
};

TEST(LoopbackConnect, ReachesAListenerAndNothingOnceItIsGone) {
  std::uint16_t port = 0;
  {
    LoopbackListener listener;
    ASSERT_TRUE(listener.listening);
    port = listener.port;
    const int fd = connect_to_loopback(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(loopback_port_answers(port));
  }
  EXPECT_FALSE(loopback_port_answers(port));
}

// The kernel joins a socket to itself when its source port is the port it connects to; forced here by
// binding the source port first, as happens by chance with an ephemeral port.
TEST(LoopbackConnect, ASocketJoinedToItselfIsNoServerAndLeavesThePortFree) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  EXPECT_EQ(connect_socket_to_loopback(fd, port), -1);

  // Nothing of the connection may stay behind (TIME_WAIT) to keep a server from the port.
  LoopbackListener server(port);
  EXPECT_TRUE(server.listening) << "port " << port << " is still taken";
}

}  // namespace
}  // namespace varnu::testing
