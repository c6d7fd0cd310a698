#include "service/hub/helper_api/http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <string_view>

#include "service/hub/helper_api/http/http1_session.hpp"
#include "service/hub/helper_api/http/http2_connection.hpp"
#include "service/hub/helper_api/http/http_limits.hpp"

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

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const RouteTable> routes,
                                       std::shared_ptr<ConnectionRegistry> registry) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  const auto executor = stream->get_executor();
  // The registry may choose this connection from another thread to make room for a new one.
  auto registration = registry->add([weak = std::weak_ptr(stream), executor](auto chosen) {
    asio::post(executor, [weak, chosen] {
      auto stream = weak.lock();
      auto entry = chosen.lock();
      if (!stream || !entry || !entry->confirm_eviction()) return;
      boost::system::error_code ignored;
      stream->socket().close(ignored);
    });
  });

  beast::flat_buffer buffer(kMaxUnparsedBytes);
  switch (co_await detect_protocol(*stream, buffer)) {
    case Protocol::Http2:
      co_await serve_http2(stream, std::move(buffer), std::move(routes), std::move(registration));
      co_return;
    case Protocol::Http1: co_await serve_http1(*stream, buffer, *routes, *registration); break;
    case Protocol::None: break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
}

}  // namespace varnu
