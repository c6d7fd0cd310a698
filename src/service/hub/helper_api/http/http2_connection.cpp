#include "service/hub/helper_api/http/http2_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "service/hub/helper_api/http/connection_deadline.hpp"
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
      : stream_(std::move(stream)),
        routes_(std::move(routes)),
        registration_(std::move(registration)),
        read_deadline_(ConnectionDeadline::create(stream_->socket())),
        write_deadline_(stream_->get_executor()) {}

  asio::awaitable<void> run(beast::flat_buffer buffer) {
    bool intact = receive(buffer.data());
    buffer.consume(buffer.size());
    std::array<std::uint8_t, 16 * 1024> chunk;
    while (intact && session_.is_alive()) {
      update_state();
      auto [error, read] = co_await stream_->socket().async_read_some(asio::buffer(chunk), kNoThrow);
      if (error) break;
      intact = receive(asio::buffer(chunk.data(), read));
    }
    closing_ = true;
    if (!intact) {
      // nghttp2 gave up on the session (a flood of frames to acknowledge, say): the peer is not reading what
      // is queued for it, so nothing more is worth sending.
      close_socket();
      co_return;
    }
    // The peer is gone or the session ended (a GOAWAY is pending, say): send what is pending, then close.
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
    if (active_requests_ > 0) {
      registration_->serving_request();
      read_deadline_->expires_never();
    } else if (session_.has_open_streams()) {
      // A request is still arriving: the peer owes the rest of it.
      registration_->serving_request();
      read_deadline_->expires_after(kBodyTimeout);
    } else {
      registration_->waiting_for_request();
      read_deadline_->expires_after(kIdleTimeout);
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
      self->arm_write_deadline();
      auto [error, written] = co_await asio::async_write(self->stream_->socket(), asio::buffer(out), kNoThrow);
      ++self->write_generation_;
      if (error) {
        self->closing_ = true;
        break;
      }
    }
    self->writing_ = false;
    if (self->closing_ || !self->session_.is_alive()) self->close_socket();
  }

  // A peer that stops reading must not hold the connection: each write gets the time a reply may take.
  void arm_write_deadline() {
    write_deadline_.expires_after(kWriteTimeout);
    auto on_deadline = [weak = weak_from_this(), generation = write_generation_](boost::system::error_code error) {
      auto self = weak.lock();
      if (error || !self || self->write_generation_ != generation) return;  // that write has finished
      self->closing_ = true;
      self->close_socket();
    };
    write_deadline_.async_wait(std::move(on_deadline));
  }

  void close_socket() {
    boost::system::error_code ignored;
    stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream_->socket().close(ignored);
  }

  std::shared_ptr<beast::tcp_stream> stream_;
  std::shared_ptr<const RouteTable> routes_;
  std::shared_ptr<ConnectionRegistry::Entry> registration_;
  Http2Session session_;
  // How long the peer may take to send what it owes. Not Beast's stream timer: that one fixes a read's limit when
  // the read starts, and here the limit changes while a read is pending (a handler on the blocking pool ends).
  // Reads therefore go to the socket itself.
  std::shared_ptr<ConnectionDeadline> read_deadline_;
  asio::steady_timer write_deadline_;
  std::uint64_t write_generation_ = 0;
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
