#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "service/common/result.hpp"

namespace varnu::platform {

// SOCKET on Windows, a descriptor elsewhere; the sockets' native_handle() converts to it.
using NativeSocket = boost::asio::detail::socket_type;

// A new IPv4 TCP stream socket for the listener, for overlapped I/O where that applies, that child processes
// do not inherit. The caller hands it to an owner at once. On failure: the OS error code.
Result<NativeSocket, std::int32_t> create_listener_socket();

// The CPU that received the latest packets of a connected socket, where the platform tells that (Linux).
std::optional<unsigned> receiving_cpu(NativeSocket socket);

// A connection taken from the listener, on the executor of index `executor_index` (when error is clear).
struct AcceptedConnection {
  boost::system::error_code error;
  boost::asio::ip::tcp::socket socket;
  std::size_t executor_index = 0;
};

// Picks the index of the executor that serves a new connection, given the CPU that received it where the
// platform tells that.
using ChooseExecutor = std::function<std::size_t(std::optional<unsigned> receiving_cpu)>;

// Accepts the next connection from `listener` onto the executor that `choose` picks among `executors`, as a
// socket that child processes do not inherit. The listener's context must be run by one thread. Linux accepts
// first and gives `choose` the CPU that received the connection. Windows binds a socket to one completion
// port for life, so there `choose` picks before the accept, without a CPU.
boost::asio::awaitable<AcceptedConnection> accept_connection(boost::asio::ip::tcp::acceptor& listener,
                                                             std::span<const boost::asio::any_io_executor> executors,
                                                             const ChooseExecutor& choose);

// Moves a connected socket to the I/O context of `executor`. Where that fails the socket may be left closed.
// Windows binds a socket to one completion port for its life and never moves one.
Result<boost::asio::ip::tcp::socket, boost::system::error_code> move_socket(boost::asio::ip::tcp::socket& socket,
                                                                          const boost::asio::any_io_executor& executor);

// Sends what the socket takes of `buffers` at once, without waiting and without raising SIGPIPE. Returns the
// bytes sent: 0 when it takes none, when sending fails (an asynchronous write then reports the failure) and
// where the platform has no such send (Windows: the caller's asynchronous write sends everything).
std::size_t send_without_waiting(NativeSocket socket, std::span<const boost::asio::const_buffer> buffers);

// How many connections the process may hold open; where descriptors are limited per process, the soft limit
// is first raised to the hard one.
std::size_t connection_capacity();

}  // namespace varnu::platform
