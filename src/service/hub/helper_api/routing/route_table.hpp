#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "service/hub/helper_api/routing/helper_request.hpp"
#include "service/hub/helper_api/routing/reply.hpp"
#include "service/hub/helper_api/start_request/start_params.hpp"

namespace varnu {

// The operations behind the start, stop and logs routes. Each returns the text of its 200 reply.
struct RouteOperations {
  std::function<std::string(const StartParams&)> start;
  std::function<std::string()> stop;
  std::function<std::string()> logs;
};

// The path component of a request target, without the query: /ping?x=1 and http://host/ping both give /ping.
std::string_view request_path(std::string_view target);

// The fixed table of the four routes. Handlers that block (start hashes a file, stop waits for a program to
// end) run off the I/O threads, so those keep serving other connections meanwhile: starts on a pool, stops on
// a thread of their own. A start reads its file for as long as the file has data, which a pipe or a device may
// never stop having; with every pool thread held that way, the program must still be stoppable.
class RouteTable {
 public:
  RouteTable(std::string_view allowed_digest, RouteOperations operations, std::size_t start_threads);

  // The guard against non-local requests, then the routes in table order; the merged rejection when none
  // takes the request.
  boost::asio::awaitable<Reply> handle(HelperRequest& request) const;

 private:
  enum class RouteId { Ping, Start, Stop, Logs };
  struct Route {
    std::string_view method;
    std::string_view literal;
    RouteId id;
  };
  static Route make_route(std::string_view method, std::string_view literal, RouteId id);

  boost::asio::awaitable<Reply> dispatch(HelperRequest& request) const;

  Reply ping_reply_;
  RouteOperations operations_;
  std::array<Route, 4> routes_;
  mutable boost::asio::thread_pool start_pool_;
  mutable boost::asio::thread_pool stop_thread_{1};
};

}  // namespace varnu
