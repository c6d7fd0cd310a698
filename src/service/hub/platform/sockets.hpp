#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/common/result.hpp"

namespace varnu::platform {

// SOCKET on Windows, a descriptor elsewhere; the sockets' native_handle() converts to it.
using NativeSocket = boost::asio::detail::socket_type;

// A new IPv4 TCP stream socket for the listener, for overlapped I/O where that applies, that child processes
// do not inherit. The caller hands it to an owner at once. On failure: the OS error code.
Result<NativeSocket, std::int32_t> create_listener_socket();

// Clears the inherit flag of an accepted socket.
void make_non_inheritable(NativeSocket socket);

// Sends what the socket takes of `buffers` at once, without waiting and without raising SIGPIPE. Returns the
// bytes sent: 0 when it takes none, when sending fails (an asynchronous write then reports the failure) and
// where the platform has no such send (Windows: the caller's asynchronous write sends everything).
std::size_t send_without_waiting(NativeSocket socket, std::span<const boost::asio::const_buffer> buffers);

// How many connections the process may hold open; where descriptors are limited per process, the soft limit
// is first raised to the hard one.
std::size_t connection_capacity();

}  // namespace varnu::platform
