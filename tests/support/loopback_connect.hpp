// Test clients' TCP connections to a port on 127.0.0.1, safe to use while nothing listens there.
//
// With no listener, a connect can, rarely, join the socket to itself: the kernel may pick the very port it
// connects to as the source port, and 48732 lies inside Linux's ephemeral range. Such a connection is no
// sign of a server. Closed the usual way it would also sit in TIME_WAIT on that port for a minute and keep
// the server from binding it. It is taken for "nothing answers" and closed with a reset instead.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace varnu::testing {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects the given socket to 127.0.0.1:port. Returns the socket, or -1 with the socket closed when the
// connect fails or joined the socket to itself.
inline int connect_socket_to_loopback(int fd, std::uint16_t port) {
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
  if (named && local.sin_port == address.sin_port && local.sin_addr.s_addr == address.sin_addr.s_addr) {
    const linger reset_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A new connection to 127.0.0.1:port, or -1. The caller owns the descriptor. receive_buffer > 0 sets the
// socket's receive buffer before connecting.
inline int connect_to_loopback(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  return connect_socket_to_loopback(fd, port);
}

// Whether a server accepts TCP connections on 127.0.0.1:port.
inline bool loopback_port_answers(std::uint16_t port) {
  const int fd = connect_to_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace varnu::testing
