#include "service/hub/helper_api/routing/route_table.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <variant>

#include "service/hub/helper_api/routing/local_request_guard.hpp"
#include "service/hub/helper_api/routing/route_rejection.hpp"
#include "service/hub/helper_api/start_request/decode_start_params.hpp"
#include "service/hub/platform/fatal.hpp"

namespace varnu {
namespace asio = boost::asio;

namespace {

// Runs a blocking call on the pool and resumes the caller on its own executor with its text as the reply.
// Where the request's protocol can send from the pool thread, the reply leaves from there at once: the
// caller's thread may not get a CPU soon, as when the call has just started a program whose loader now
// holds it.
// GCC 12 can destroy a temporary with a destructor twice when it lives across a co_await, so every object
// that crosses one here is a named local.
template <class Function>
asio::awaitable<Reply> run_blocking(asio::thread_pool& pool, ReplyOutlet* outlet, Function function) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto initiation = [&pool, &caller, outlet](auto handler, Function work) {
    asio::post(pool, [handler = std::move(handler), work = std::move(work), caller, outlet]() mutable {
      Reply reply = text_reply(work());
      if (outlet) outlet->send(reply);
      asio::post(caller, [handler = std::move(handler), reply = std::move(reply)]() mutable {
        std::move(handler)(std::move(reply));
      });
    });
  };
  Reply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      initiation, asio::use_awaitable, std::move(function));
  co_return reply;
}

}  // namespace

std::string_view request_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // Absolute form: the path starts after the authority.
    const std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::size_t path_start = target.find_first_of("/?#", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

RouteTable::Route RouteTable::make_route(std::string_view method, std::string_view literal, RouteId id) {
  if (literal.find('/') != std::string_view::npos) {
    platform::fail_fast("exact path segments should not contain a slash: \"" + std::string(literal) + "\"");
  }
  return Route{method, literal, id};
}

RouteTable::RouteTable(std::string_view allowed_digest, RouteOperations operations, std::size_t start_threads)
    : ping_reply_(text_reply(std::string(allowed_digest))),
      operations_(std::move(operations)),
      routes_{make_route("GET", "ping", RouteId::Ping), make_route("POST", "start", RouteId::Start),
              make_route("POST", "stop", RouteId::Stop), make_route("GET", "logs", RouteId::Logs)},
      start_pool_(start_threads) {}

asio::awaitable<Reply> RouteTable::handle(HelperRequest& request) const {
  if (std::optional<Reply> refusal = refuse_non_local_request(request)) co_return std::move(*refusal);
  co_return co_await dispatch(request);
}

asio::awaitable<Reply> RouteTable::dispatch(HelperRequest& request) const {
  const std::string_view path = request_path(request.target);
  const std::size_t cursor = (!path.empty() && path.front() == '/') ? 1 : 0;
  // Only the segment at the cursor is compared: later segments are not examined.
  const std::string_view segment = path.substr(cursor, path.find('/', cursor) - cursor);

  std::optional<RouteRejection> accumulated;
  for (const Route& route : routes_) {
    std::optional<RouteRejection> refusal;
    std::optional<StartParams> start_params;
    if (request.method != route.method) {
      refusal = RouteRejection::single(RejectionKind::MethodMismatch);
    } else if (segment != route.literal) {
      refusal = RouteRejection::single(RejectionKind::NoMatch);
    } else if (route.id == RouteId::Start) {
      Result<StartParams, RouteRejection> decoded = co_await decode_start_params(request);
      if (decoded) {
        start_params = std::move(decoded).value();
      } else {
        refusal = std::move(decoded).error();
      }
    }

    if (!refusal) {
      switch (route.id) {
        case RouteId::Ping: co_return ping_reply_;
        case RouteId::Start: {
          auto start = [this, params = std::move(*start_params)] { return operations_.start(params); };
          Reply reply = co_await run_blocking(start_pool_, request.outlet, std::move(start));
          co_return reply;
        }
        case RouteId::Stop: {
          auto stop = [this] { return operations_.stop(); };
          Reply reply = co_await run_blocking(stop_thread_, request.outlet, std::move(stop));
          co_return reply;
        }
        case RouteId::Logs: co_return Reply{200, kLogsContentType, operations_.logs()};
      }
    }
    accumulated = accumulated ? combine_rejections(std::move(*refusal), std::move(*accumulated)) : std::move(*refusal);
  }
  co_return render_rejection(*accumulated);
}

}  // namespace varnu
