#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "service/hub/platform/sockets.hpp"

namespace varnu::platform {

Result<NativeSocket, std::int32_t> create_listener_socket() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return failure(static_cast<std::int32_t>(errno));
  // Windows binds a port that only closed connections still linger on (TIME_WAIT) without any option, and
  // refuses it while another socket listens there. Linux needs SO_REUSEADDR for the first and keeps the
  // second with it, so this gives the listener the same behaviour on both: a service restarted right after
  // serving clients can bind again, and no second listener can take the port.
  const int enable = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
  return socket;
}

// FD_CLOEXEC is the only descriptor flag Linux has, so it is set without reading the flags first: one system
// call less for every accepted connection.
void make_non_inheritable(NativeSocket socket) { ::fcntl(socket, F_SETFD, FD_CLOEXEC); }

std::size_t send_without_waiting(NativeSocket socket, std::span<const boost::asio::const_buffer> buffers) {
  std::array<iovec, 4> parts{};
  std::size_t count = 0;
  for (const boost::asio::const_buffer& buffer : buffers) {
    if (count == parts.size()) break;
    parts[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

std::size_t connection_capacity() {
  constexpr std::size_t kMaxConnections = 10000;
  // Descriptors the service needs besides connections: listener, pipes, files being hashed, standard streams.
  constexpr std::size_t kReservedDescriptors = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024 - kReservedDescriptors;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const auto available = static_cast<std::size_t>(limit.rlim_cur);
  return available <= 2 * kReservedDescriptors ? available / 2
                                               : std::min(kMaxConnections, available - kReservedDescriptors);
}

}  // namespace varnu::platform
