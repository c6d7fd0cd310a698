#include <winsock2.h>
#include <windows.h>

#include "service/hub/platform/sockets.hpp"

namespace varnu::platform {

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

void make_non_inheritable(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), HANDLE_FLAG_INHERIT, 0);
}

// A socket for overlapped I/O has no send that never waits: the asynchronous write sends everything.
std::size_t send_without_waiting(NativeSocket, std::span<const boost::asio::const_buffer>) { return 0; }

std::size_t connection_capacity() { return 10000; }

}  // namespace varnu::platform
