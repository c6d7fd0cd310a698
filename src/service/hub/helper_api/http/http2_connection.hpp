#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>

#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/routing/route_table.hpp"

namespace varnu {

// Serves an HTTP/2 connection whose client preface is at the start of `buffer`, until either side ends it.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<boost::beast::tcp_stream> stream,
                                         boost::beast::flat_buffer buffer, std::shared_ptr<const RouteTable> routes,
                                         std::shared_ptr<ConnectionRegistry::Entry> registration);

}  // namespace varnu
