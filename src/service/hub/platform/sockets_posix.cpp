#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>

#include "service/hub/platform/owned_handle.hpp"
#include "service/hub/platform/sockets.hpp"

namespace varnu::platform {
namespace asio = boost::asio;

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

std::optional<unsigned> receiving_cpu(NativeSocket socket) {
  int cpu = -1;
  socklen_t size = sizeof cpu;
  if (::getsockopt(socket, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &size) != 0 || cpu < 0) return std::nullopt;
  return static_cast<unsigned>(cpu);
}

// The accept is made here rather than by Asio, so that the new socket is registered once, with the context
// chosen for it, rather than with the listener's and then moved. A connection is taken at once when one is
// waiting; only when none is does the listener wait for readiness. The wait is queued before the thread can
// next look for readiness, so a connection that comes in between is not missed, as long as the listener's
// context is run by one thread.
asio::awaitable<AcceptedConnection> accept_connection(asio::ip::tcp::acceptor& listener,
                                                      std::span<const asio::any_io_executor> executors,
                                                      const ChooseExecutor& choose) {
  for (;;) {
    unique_fd accepted(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code != EAGAIN && code != EWOULDBLOCK) {
        co_return AcceptedConnection{boost::system::error_code(code, boost::system::system_category()),
                                     asio::ip::tcp::socket(listener.get_executor())};
      }
      auto [wait_error] =
          co_await listener.async_wait(asio::ip::tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_error) co_return AcceptedConnection{wait_error, asio::ip::tcp::socket(listener.get_executor())};
      continue;
    }
    const std::size_t executor_index = choose(receiving_cpu(accepted.get()));
    asio::ip::tcp::socket socket(executors[executor_index]);
    boost::system::error_code error;
    socket.assign(asio::ip::tcp::v4(), accepted.get(), error);
    // The socket owns the descriptor once it has taken it.
    if (!error) accepted.release();
    co_return AcceptedConnection{error, std::move(socket), executor_index};
  }
}

Result<asio::ip::tcp::socket, boost::system::error_code> move_socket(asio::ip::tcp::socket& socket,
                                                                   const asio::any_io_executor& executor) {
  boost::system::error_code error;
  unique_fd descriptor(socket.release(error));
  if (error) return failure(error);
  asio::ip::tcp::socket moved(executor);
  moved.assign(asio::ip::tcp::v4(), descriptor.get(), error);
  if (error) return failure(error);
  descriptor.release();
  return moved;
}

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
