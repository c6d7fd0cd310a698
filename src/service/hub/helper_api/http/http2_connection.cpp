#include "service/hub/helper_api/http/http2_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "service/hub/helper_api/http/http2_session.hpp"
#include "service/hub/helper_api/http/http_limits.hpp"

namespace varnu {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace http_limits;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteChunk = 64 * 1024;

// Joins the socket and the nghttp2 session. Everything here runs on the connection's strand; writes are
// started from here, never from inside nghttp2's callbacks.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<const RouteTable> routes,
                  std::shared_ptr<ConnectionRegistry::Entry> registration)
      : stream_(std::move(stream)), routes_(std::move(routes)), registration_(std::move(registration)) {}

  asio::awaitable<void> run(beast::flat_buffer buffer) {
    bool more = receive(buffer.data());
    buffer.consume(buffer.size());
    std::array<std::uint8_t, 16 * 1024> chunk;
    while (more && session_.is_alive()) {
      update_state();
      auto [error, read] = co_await stream_->async_read_some(asio::buffer(chunk), kNoThrow);
      if (error) break;
      more = receive(asio::buffer(chunk.data(), read));
    }
    // The peer is gone or broke the protocol: send what is pending (a GOAWAY, say), then close.
    closing_ = true;
    flush();
  }

 private:
  bool receive(asio::const_buffer data) {
    const bool ok = session_.receive(static_cast<const std::uint8_t*>(data.data()), data.size());
    for (Http2Request& request : session_.take_completed_requests()) start_request(std::move(request));
    flush();
    return ok;
  }

  void update_state() {
    if (session_.has_open_streams() || active_requests_ > 0) {
      registration_->serving_request();
      stream_->expires_never();
    } else {
      registration_->waiting_for_request();
      stream_->expires_after(kIdleTimeout);
    }
  }

  void start_request(Http2Request request) {
    ++active_requests_;
    asio::co_spawn(stream_->get_executor(), handle_request(shared_from_this(), std::move(request)),
                   [](std::exception_ptr) {});
  }

  static asio::awaitable<void> handle_request(std::shared_ptr<Http2Connection> self, Http2Request request) {
    CollectedBody body(std::move(request.body));
    HelperRequest helper_request{std::move(request.method), std::move(request.target),
                                 std::move(request.content_type), request.has_origin, std::move(request.hosts),
                                 &body};
    Reply reply = co_await self->routes_->handle(helper_request);
    --self->active_requests_;
    self->session_.submit_reply(request.stream_id, reply);
    self->flush();
    self->update_state();
  }

  void flush() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(stream_->get_executor(), write_pending(shared_from_this()), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> write_pending(std::shared_ptr<Http2Connection> self) {
    std::string out;
    for (;;) {
      out.clear();
      if (!self->session_.collect_output(out, kWriteChunk) || out.empty()) break;
      auto [error, written] = co_await asio::async_write(self->stream_->socket(), asio::buffer(out), kNoThrow);
      if (error) {
        self->closing_ = true;
        break;
      }
    }
    self->writing_ = false;
    if (self->closing_ || !self->session_.is_alive()) {
      boost::system::error_code ignored;
      self->stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      self->stream_->socket().close(ignored);
    }
  }

  std::shared_ptr<beast::tcp_stream> stream_;
  std::shared_ptr<const RouteTable> routes_;
  std::shared_ptr<ConnectionRegistry::Entry> registration_;
  Http2Session session_;
  std::size_t active_requests_ = 0;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<beast::tcp_stream> stream, beast::flat_buffer buffer,
                                  std::shared_ptr<const RouteTable> routes,
                                  std::shared_ptr<ConnectionRegistry::Entry> registration) {
  auto connection =
      std::make_shared<Http2Connection>(std::move(stream), std::move(routes), std::move(registration));
  co_await connection->run(std::move(buffer));
}

}  // namespace varnu
