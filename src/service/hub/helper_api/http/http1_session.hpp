#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/routing/route_table.hpp"

namespace varnu {

// Serves HTTP/1.0 and HTTP/1.1 requests on the connection, in order, until either side closes it.
// `buffer` may already hold bytes read from the connection.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                         const RouteTable& routes, ConnectionRegistry::Entry& registration);

}  // namespace varnu
