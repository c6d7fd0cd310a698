#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <functional>

#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/routing/route_table.hpp"

namespace varnu {

// Asked now and then between two requests: whether the connection should move to another thread.
using MoveWanted = std::function<bool()>;

enum class Http1End { Closed, MoveWanted };

// Serves HTTP/1.0 and HTTP/1.1 requests on the connection, in order, until either side closes it, or until
// move_wanted says yes between two requests: the connection is then left open, with any bytes of the next
// request in `buffer`. `buffer` may already hold bytes read from the connection.
boost::asio::awaitable<Http1End> serve_http1(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                             const RouteTable& routes, ConnectionRegistry::Entry& registration,
                                             const MoveWanted& move_wanted);

}  // namespace varnu
