#include "service/hub/helper_api/http/http1_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <optional>
#include <string>

#include "service/hub/helper_api/http/connection_deadline.hpp"
#include "service/hub/helper_api/http/http_date.hpp"
#include "service/hub/helper_api/http/http_limits.hpp"
#include "service/hub/platform/sockets.hpp"

namespace varnu {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace http_limits;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using HeaderParser = http::request_parser<http::empty_body>;
using Socket = asio::ip::tcp::socket;

// The body of the request being served, read from the connection only when a route asks for it.
class Http1RequestBody final : public RequestBody {
 public:
  Http1RequestBody(Socket& socket, ConnectionDeadline& deadline, beast::flat_buffer& buffer,
                   std::optional<HeaderParser>& parser, bool expects_continue)
      : socket_(socket), deadline_(deadline), buffer_(buffer), parser_(parser), expects_continue_(expects_continue) {}

  asio::awaitable<Result<std::string, std::string>> read_all() override {
    taken_ = true;
    if (parser_->is_done()) co_return std::string{};
    if (expects_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline_.expires_after(kWriteTimeout);
      auto [error, written] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      if (error) co_return failure(describe(error));
    }
    // The parser checks a Content-Length against its limit only while it reads the header, so that case
    // is checked here; chunked bodies are checked as they arrive.
    const boost::optional<std::uint64_t> length = parser_->content_length();
    if (length && *length > kMaxBodyBytes) {
      failed_ = true;
      co_return failure(describe(http::error::body_limit));
    }
    http::request_parser<http::string_body> body_parser(std::move(*parser_));
    parser_.reset();
    body_parser.body_limit(kMaxBodyBytes);
    deadline_.expires_after(kBodyTimeout);
    auto [error, read] = co_await http::async_read(socket_, buffer_, body_parser, kNoThrow);
    deadline_.expires_never();  // the route takes its time with the body
    if (error) {
      failed_ = true;
      co_return failure(describe(error));
    }
    co_return std::move(body_parser.get().body());
  }

  bool taken() const { return taken_; }
  bool failed() const { return failed_; }

 private:
  static std::string describe(http::error error) { return describe(http::make_error_code(error)); }
  static std::string describe(const boost::system::error_code& error) {
    return "error reading a body from connection: " + error.message();
  }

  Socket& socket_;
  ConnectionDeadline& deadline_;
  beast::flat_buffer& buffer_;
  std::optional<HeaderParser>& parser_;
  bool expects_continue_;
  bool taken_ = false;
  bool failed_ = false;
};

HelperRequest make_helper_request(const http::request<http::empty_body>& head, RequestBody& body) {
  HelperRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  if (auto type = head.find(http::field::content_type); type != head.end()) {
    request.content_type = std::string(type->value());
  }
  request.has_origin = head.find(http::field::origin) != head.end();
  for (auto [host, end] = head.equal_range(http::field::host); host != end; ++host) {
    request.hosts.emplace_back(host->value());
  }
  request.body = &body;
  return request;
}

// A reply to HEAD announces its length but carries no body.
http::response<http::string_body> make_response(Reply reply, unsigned version, bool keep_alive, bool head_request) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::date, current_http_date());
  if (reply.content_type) response.set(http::field::content_type, *reply.content_type);
  response.keep_alive(keep_alive);
  if (head_request) {
    response.content_length(reply.body.size());
  } else {
    response.body() = std::move(reply.body);
    response.prepare_payload();
  }
  return response;
}

// The head of the reply make_response would build, in the bytes Beast's serializer writes for it: status
// line, Date, Content-Type, Connection (as keep_alive() sets it), Content-Length. Written by hand because the
// serializer's buffer sequences cost more per request than the socket write itself. False for the versions and
// statuses this does not cover; make_response then serves.
bool format_response_head(std::string& head, const Reply& reply, unsigned version, bool keep_alive) {
  if ((version != 10 && version != 11) || reply.status < 200 || reply.status > 999 || reply.status == 204 ||
      reply.status == 304) {
    return false;
  }
  const auto status = static_cast<http::status>(reply.status);
  head.clear();
  head += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(reply.status);
  head += ' ';
  head += http::obsolete_reason(status);
  head += "\r\nDate: ";
  head += current_http_date();
  if (reply.content_type) {
    head += "\r\nContent-Type: ";
    head += *reply.content_type;
  }
  if (version == 11 && !keep_alive) head += "\r\nConnection: close";
  if (version == 10 && keep_alive) head += "\r\nConnection: keep-alive";
  head += "\r\nContent-Length: ";
  head += std::to_string(reply.body.size());
  head += "\r\n\r\n";
  return true;
}

// What decides how the reply to the request being served is framed.
struct ReplyFraming {
  unsigned version = 11;
  bool client_keeps_alive = false;
  bool head_request = false;
  bool expects_continue = false;
  const Http1RequestBody* body = nullptr;
  const std::optional<HeaderParser>* parser = nullptr;

  // A body that no route read, still to be skipped.
  bool body_pending() const { return !body->taken() && *parser && !(*parser)->is_done(); }
  // A body left unread can be skipped, unless the client is still waiting for a 100 Continue before it
  // sends one, or reading it already failed: then the connection ends after the reply.
  bool keep_alive() const { return client_keeps_alive && !body->failed() && !(body_pending() && expects_continue); }
};

// The bytes of a reply whose head format_response_head wrote: the head, then the body unless the reply answers
// a HEAD request.
std::array<asio::const_buffer, 2> reply_bytes(const std::string& head, const Reply& reply, bool head_request) {
  return {asio::buffer(head), head_request ? asio::const_buffer() : asio::buffer(reply.body)};
}

// Sends a blocking handler's reply from the thread that finished the handler, so that the client does not
// wait until the connection's own thread gets a CPU.
class Http1ReplyOutlet final : public ReplyOutlet {
 public:
  explicit Http1ReplyOutlet(platform::NativeSocket socket) : socket_(socket) {}

  // On the connection's thread, before each request goes to the routes.
  void begin_request(const ReplyFraming& framing) {
    framing_ = &framing;
    sent_ = false;
  }

  bool send(const Reply& reply) override {
    if (!format_response_head(head_, reply, framing_->version, framing_->keep_alive())) return false;
    const auto bytes = reply_bytes(head_, reply, framing_->head_request);
    const std::size_t sent = platform::send_without_waiting(socket_, bytes);
    if (sent == 0) return false;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bytes);
    rest.consume(sent);
    unsent_ = beast::buffers_to_string(rest);
    sent_ = true;
    return true;
  }

  // On the connection's thread, once the handler has ended: whether its reply has gone, and what of it is
  // still to be sent.
  bool sent() const { return sent_; }
  const std::string& unsent() const { return unsent_; }

 private:
  const platform::NativeSocket socket_;
  const ReplyFraming* framing_ = nullptr;
  bool sent_ = false;
  std::string head_;
  std::string unsent_;
};

// Parses a request header that is already whole in the buffer, as async_read_header would, without a trip
// through the executor. False when more bytes are needed: async_read_header then goes on from here.
bool parse_buffered_header(beast::flat_buffer& buffer, HeaderParser& parser, boost::system::error_code& error) {
  if (buffer.size() == 0) return false;
  const std::size_t used = parser.put(buffer.data(), error);
  buffer.consume(used);
  if (error == http::error::need_more) {
    error = {};
    return false;
  }
  return error || parser.is_header_done();
}

// Skips a body that no route read, so the next request on the connection can be parsed.
asio::awaitable<bool> drain_body(Socket& socket, ConnectionDeadline& deadline, beast::flat_buffer& buffer,
                                 std::optional<HeaderParser>& parser) {
  const boost::optional<std::uint64_t> length = parser->content_length();
  if (length && *length > kMaxDrainedBodyBytes) co_return false;
  http::request_parser<http::buffer_body> drain(std::move(*parser));
  parser.reset();
  drain.body_limit(kMaxDrainedBodyBytes);
  char scratch[8192];
  deadline.expires_after(kBodyTimeout);
  while (!drain.is_done()) {
    drain.get().body().data = scratch;
    drain.get().body().size = sizeof scratch;
    auto [error, read] = co_await http::async_read(socket, buffer, drain, kNoThrow);
    if (error && error != http::error::need_buffer) co_return false;
  }
  co_return true;
}

// A request the parser refused, as opposed to a connection that closed or timed out.
bool is_malformed_request(const boost::system::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// Closing while the client is still sending would reset the connection and could destroy the reply before
// the client reads it. So stop sending, then read and drop what still arrives, for a short while.
asio::awaitable<void> close_gracefully(Socket& socket, ConnectionDeadline& deadline) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  deadline.expires_after(kLingerTimeout);
  char scratch[8192];
  std::size_t discarded = 0;
  while (discarded < kMaxLingerBytes) {
    auto [error, read] = co_await socket.async_read_some(asio::buffer(scratch), kNoThrow);
    if (error) break;
    discarded += read;
  }
}

asio::awaitable<void> send_error(Socket& socket, ConnectionDeadline& deadline, http::status status) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::date, current_http_date());
  response.keep_alive(false);
  response.prepare_payload();
  deadline.expires_after(kWriteTimeout);
  co_await http::async_write(socket, response, kNoThrow);
}

// Requests served between two questions whether the connection should move.
constexpr std::size_t kRequestsBetweenMoveChecks = 32;

}  // namespace

asio::awaitable<Http1End> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      const RouteTable& routes, ConnectionRegistry::Entry& registration,
                                      const MoveWanted& move_wanted) {
  // The socket is used directly, under limits of the connection's own: the stream's limits would start and
  // cancel a timer wait for every read.
  Socket& socket = stream.socket();
  const auto deadline_owner = ConnectionDeadline::create(socket);
  ConnectionDeadline& deadline = *deadline_owner;
  std::string response_head;  // reused from one reply to the next
  Http1ReplyOutlet outlet(socket.native_handle());
  for (std::size_t served = 0;; ++served) {
    // Seldom enough that the question costs nothing, often enough that a client thread's connections follow
    // it within a few milliseconds.
    if (served != 0 && served % kRequestsBetweenMoveChecks == 0 && move_wanted()) {
      co_return Http1End::MoveWanted;
    }
    registration.waiting_for_request();
    if (buffer.size() == 0) {
      deadline.expires_after(kIdleTimeout);
      auto [error, read] = co_await socket.async_read_some(buffer.prepare(4096), kNoThrow);
      if (error) co_return Http1End::Closed;
      buffer.commit(read);
    }

    std::optional<HeaderParser> parser(std::in_place);
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // The body limit belongs to whoever reads the body, after the route is known.
    parser->body_limit(boost::none);
    boost::system::error_code header_error;
    if (!parse_buffered_header(buffer, *parser, header_error)) {
      deadline.expires_after(kHeaderTimeout);
      auto [read_error, header_read] = co_await http::async_read_header(socket, buffer, *parser, kNoThrow);
      header_error = read_error;
    }
    if (header_error) {
      if (header_error == http::error::header_limit) {
        co_await send_error(socket, deadline, http::status::request_header_fields_too_large);
      } else if (is_malformed_request(header_error)) {
        co_await send_error(socket, deadline, http::status::bad_request);
      }
      co_return Http1End::Closed;
    }
    // A transfer coding other than chunked last leaves the body's length unknown: its bytes could not be told
    // from the next request's.
    if (parser->get().count(http::field::transfer_encoding) != 0 && !parser->chunked()) {
      co_await send_error(socket, deadline, http::status::bad_request);
      co_return Http1End::Closed;
    }

    registration.serving_request();
    deadline.expires_never();  // a handler takes the time it needs
    const http::request<http::empty_body>& head = parser->get();
    const unsigned version = head.version();
    const bool expects_continue =
        version >= 11 && beast::iequals(head[http::field::expect], "100-continue");

    Http1RequestBody body(socket, deadline, buffer, parser, expects_continue);
    const ReplyFraming framing{version, head.keep_alive(), head.method() == http::verb::head, expects_continue,
                               &body, &parser};
    HelperRequest request = make_helper_request(head, body);
    request.outlet = &outlet;
    outlet.begin_request(framing);
    Reply reply = co_await routes.handle(request);

    const bool body_pending = framing.body_pending();
    const bool keep_alive = framing.keep_alive();
    const bool head_request = framing.head_request;
    if (outlet.sent()) {
      if (!outlet.unsent().empty()) {
        deadline.expires_after(kWriteTimeout);
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(outlet.unsent()), kNoThrow);
        if (write_error) co_return Http1End::Closed;
      }
    } else if (format_response_head(response_head, reply, version, keep_alive)) {
      const auto bytes = reply_bytes(response_head, reply, head_request);
      // A reply usually fits in the socket's send buffer whole: sent at once, it needs no timed asynchronous
      // write. What is left, or a failure, goes to the asynchronous write.
      const std::size_t sent = platform::send_without_waiting(socket.native_handle(), bytes);
      if (sent < asio::buffer_size(bytes)) {
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bytes);
        rest.consume(sent);
        deadline.expires_after(kWriteTimeout);
        auto [write_error, written] = co_await asio::async_write(socket, rest, kNoThrow);
        if (write_error) co_return Http1End::Closed;
      }
    } else {
      auto response = make_response(std::move(reply), version, keep_alive, head_request);
      deadline.expires_after(kWriteTimeout);
      auto [write_error, written] = co_await http::async_write(socket, response, kNoThrow);
      if (write_error) co_return Http1End::Closed;
    }
    if (!keep_alive) {
      if (body_pending || body.failed()) co_await close_gracefully(socket, deadline);
      co_return Http1End::Closed;
    }
    if (body_pending && !co_await drain_body(socket, deadline, buffer, parser)) co_return Http1End::Closed;
  }
}

}  // namespace varnu
