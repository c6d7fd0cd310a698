// Fuzzes a connection as the listener hands it over, HTTP/1.x above all: the fuzzer's bytes arrive in writes
// of fuzzed sizes through an in-process socket pair, then the client stops sending and reads every reply. The
// first byte's top bit moves the connection to another executor once its first bytes are read.
// The socket pair keeps the production stream type (beast::tcp_stream) and needs no network or port.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "service/hub/helper_api/http/connection.hpp"
#include "service/hub/helper_api/http/connection_dealer.hpp"

namespace {

namespace asio = boost::asio;
using Client = asio::generic::stream_protocol::socket;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> send(Client& client, std::string input, std::size_t chunk) {
  for (std::size_t offset = 0; offset < input.size(); offset += chunk) {
    const std::size_t count = std::min(chunk, input.size() - offset);
    auto [error, written] = co_await asio::async_write(client, asio::buffer(input.data() + offset, count), kNoThrow);
    if (error) break;
  }
  boost::system::error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> receive(Client& client, std::string& output) {
  char scratch[4096];
  for (;;) {
    auto [error, read] = co_await client.async_read_some(asio::buffer(scratch), kNoThrow);
    if (error) break;
    output.append(scratch, read);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One context for the whole run, made before the route table so it outlives it: the table's pool may still
  // be inside a post to it after the handler ran.
  static asio::io_context io;
  io.restart();
  static const auto routes = std::shared_ptr<const varnu::RouteTable>(std::shared_ptr<void>(), &varnu::fuzz::fake_routes());
  static const auto registry = std::make_shared<varnu::ConnectionRegistry>(16);
  // Two executors of the one context. Two connections' worth held on the first make it the busier, so the
  // fuzzed connection moves to the second, with what it has read, whenever its bytes are said to arrive on
  // CPU 1.
  static unsigned receiving_cpu = 0;
  static const auto dealer = std::make_shared<varnu::ConnectionDealer>(
      std::vector<asio::any_io_executor>(2, asio::any_io_executor(io.get_executor())),
      [](asio::ip::tcp::socket&) { return std::optional<unsigned>(receiving_cpu); });
  static const std::array<varnu::ConnectionDealer::Seat, 2> held{dealer->seat(0), dealer->seat(0)};

  varnu::fuzz::Cursor in(data, size);
  const std::uint8_t first = in.byte();
  const std::size_t chunk = first % 128 + 1;
  receiving_cpu = first / 128;
  std::string input = in.rest();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  Client client(io, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[1]);

  std::string output;
  asio::co_spawn(io, varnu::serve_connection(std::move(server), dealer->seat(0), routes, registry), asio::detached);
  asio::co_spawn(io, send(client, std::move(input), chunk), asio::detached);
  asio::co_spawn(io, receive(client, output), asio::detached);
  io.run();
  VARNU_FUZZ_CHECK(registry->open_connections() == 0);
  VARNU_FUZZ_CHECK(dealer->connections(0) == held.size() && dealer->connections(1) == 0);
  if (!output.empty() && output.rfind("HTTP/1.1 ", 0) != 0 && output.rfind("HTTP/1.0 ", 0) != 0) {
    // Anything else must be HTTP/2 frames, which start with the server's SETTINGS.
    VARNU_FUZZ_CHECK(output.size() >= 9 && output[3] == 0x04);
  }
  return 0;
}
