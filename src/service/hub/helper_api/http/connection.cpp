#include "service/hub/helper_api/http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <string_view>

#include "service/hub/helper_api/http/http1_session.hpp"
#include "service/hub/helper_api/http/http2_connection.hpp"
#include "service/hub/helper_api/http/http_limits.hpp"
#include "service/hub/platform/sockets.hpp"

namespace varnu {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace http_limits;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Http1, Http2, None };

// Reads until the first bytes tell the protocol: the whole HTTP/2 preface, or a byte that departs from it.
asio::awaitable<Protocol> detect_protocol(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  stream.expires_after(kIdleTimeout);
  for (;;) {
    const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t compared = std::min(received.size(), kHttp2Preface.size());
    if (received.substr(0, compared) != kHttp2Preface.substr(0, compared)) co_return Protocol::Http1;
    if (compared == kHttp2Preface.size()) co_return Protocol::Http2;
    auto [error, read] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (error) co_return Protocol::None;
    buffer.commit(read);
    stream.expires_after(kHeaderTimeout);
  }
}

// Registers the connection; the registry may choose it from another thread to make room for a new one.
std::shared_ptr<ConnectionRegistry::Entry> register_connection(ConnectionRegistry& registry,
                                                               const std::shared_ptr<beast::tcp_stream>& stream) {
  return registry.add([weak = std::weak_ptr(stream), executor = stream->get_executor()](auto chosen) {
    asio::post(executor, [weak, chosen] {
      auto stream = weak.lock();
      auto entry = chosen.lock();
      if (!stream || !entry || !entry->confirm_eviction()) return;
      boost::system::error_code ignored;
      stream->socket().close(ignored);
    });
  });
}

asio::awaitable<void> serve_on_its_executor(std::shared_ptr<beast::tcp_stream> stream, Protocol protocol,
                                            beast::flat_buffer buffer, ConnectionDealer::Seat seat,
                                            std::shared_ptr<const RouteTable> routes,
                                            std::shared_ptr<ConnectionRegistry> registry,
                                            std::shared_ptr<ConnectionRegistry::Entry> registration);

// The rest of a connection that has moved to another executor, with the bytes read before the move.
asio::awaitable<void> serve_moved_connection(asio::ip::tcp::socket socket, Protocol protocol,
                                             beast::flat_buffer buffer, ConnectionDealer::Seat seat,
                                             std::shared_ptr<const RouteTable> routes,
                                             std::shared_ptr<ConnectionRegistry> registry) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto registration = register_connection(*registry, stream);
  co_await serve_on_its_executor(std::move(stream), protocol, std::move(buffer), std::move(seat), std::move(routes),
                                 std::move(registry), std::move(registration));
}

// Serves the connection until it ends, or until its seat finds it a better executor: then the connection
// moves there, with what has been read of it, and this coroutine ends. The seat is asked once the protocol is
// known and, on HTTP/1, now and then between requests.
asio::awaitable<void> serve_on_its_executor(std::shared_ptr<beast::tcp_stream> stream, Protocol protocol,
                                            beast::flat_buffer buffer, ConnectionDealer::Seat seat,
                                            std::shared_ptr<const RouteTable> routes,
                                            std::shared_ptr<ConnectionRegistry> registry,
                                            std::shared_ptr<ConnectionRegistry::Entry> registration) {
  bool may_move = protocol != Protocol::None;
  std::optional<ConnectionDealer::Seat::Place> better;
  const MoveWanted move_wanted = [&] {
    if (may_move) better = seat.better_place(stream->socket());
    return better.has_value();
  };
  for (;;) {
    if (!move_wanted()) {
      switch (protocol) {
        case Protocol::Http2:
          co_await serve_http2(stream, std::move(buffer), std::move(routes), std::move(registration));
          co_return;
        case Protocol::Http1:
          if (co_await serve_http1(*stream, buffer, *routes, *registration, move_wanted) == Http1End::MoveWanted) {
            break;
          }
          [[fallthrough]];
        case Protocol::None: {
          boost::system::error_code ignored;
          stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          stream->socket().close(ignored);
          co_return;
        }
      }
    }
    Result<asio::ip::tcp::socket, boost::system::error_code> moved =
        platform::move_socket(stream->socket(), better->executor);
    if (moved) {
      seat.move_to(*better);
      registration.reset();
      asio::co_spawn(better->executor,
                     serve_moved_connection(std::move(moved).value(), protocol, std::move(buffer), std::move(seat),
                                            std::move(routes), std::move(registry)),
                     [](std::exception_ptr) {});
      co_return;
    }
    // Served where it is from now on, unless the failed move has closed it.
    if (!stream->socket().is_open()) co_return;
    may_move = false;
    better.reset();
  }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, ConnectionDealer::Seat seat,
                                       std::shared_ptr<const RouteTable> routes,
                                       std::shared_ptr<ConnectionRegistry> registry) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto registration = register_connection(*registry, stream);
  beast::flat_buffer buffer(kMaxUnparsedBytes);
  const Protocol protocol = co_await detect_protocol(*stream, buffer);
  co_await serve_on_its_executor(std::move(stream), protocol, std::move(buffer), std::move(seat), std::move(routes),
                                 std::move(registry), std::move(registration));
}

}  // namespace varnu
