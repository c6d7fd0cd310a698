#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "service/hub/helper_api/http/connection_dealer.hpp"
#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/routing/route_table.hpp"

namespace varnu {

// Serves one accepted connection: HTTP/2 when it opens with the HTTP/2 connection preface, else HTTP/1.x.
// Once the first bytes have come, the connection moves to the executor its seat finds better, if any.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ConnectionDealer::Seat seat,
                                              std::shared_ptr<const RouteTable> routes,
                                              std::shared_ptr<ConnectionRegistry> registry);

}  // namespace varnu
