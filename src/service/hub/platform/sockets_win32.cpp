#include <winsock2.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/hub/platform/sockets.hpp"

namespace varnu::platform {
namespace asio = boost::asio;

namespace {

void make_non_inheritable(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Result<NativeSocket, std::int32_t> create_listener_socket() {
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    const int error = ::WSAGetLastError();
    if (error != WSAEINVAL && error != WSAEPROTOTYPE) return failure(static_cast<std::int32_t>(error));
    // Older systems refuse the no-inherit flag: create the socket without it and clear the flag afterwards.
    socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET) return failure(static_cast<std::int32_t>(::WSAGetLastError()));
    make_non_inheritable(socket);
  }
  return socket;
}

// Not asked here: connections are dealt by how many each thread serves.
std::optional<unsigned> receiving_cpu(NativeSocket) { return std::nullopt; }

asio::awaitable<AcceptedConnection> accept_connection(asio::ip::tcp::acceptor& listener,
                                                      std::span<const asio::any_io_executor> executors,
                                                      const ChooseExecutor& choose) {
  const std::size_t executor_index = choose(std::nullopt);
  // Named: GCC 12 may destroy a temporary twice across a co_await.
  const asio::any_io_executor chosen = executors[executor_index];
  auto [error, socket] = co_await listener.async_accept(chosen, asio::as_tuple(asio::use_awaitable));
  // Cleared like the listener's: a started program inherits its standard handles and nothing else.
  if (!error) make_non_inheritable(socket.native_handle());
  co_return AcceptedConnection{error, std::move(socket), executor_index};
}

Result<asio::ip::tcp::socket, boost::system::error_code> move_socket(asio::ip::tcp::socket&,
                                                                   const asio::any_io_executor&) {
  return failure(boost::system::error_code(asio::error::operation_not_supported));
}

// A socket for overlapped I/O has no send that never waits: the asynchronous write sends everything.
std::size_t send_without_waiting(NativeSocket, std::span<const boost::asio::const_buffer>) { return 0; }

std::size_t connection_capacity() { return 10000; }

}  // namespace varnu::platform
