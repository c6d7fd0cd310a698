#pragma once

#include <boost/asio/awaitable.hpp>

namespace varnu {

// Builds the route table, binds 127.0.0.1:48732 and serves the Helper API on the awaiting coroutine's
// executor, whose io_context is run by the runtime's worker threads. Completes only when the local address
// of an accepted connection cannot be read; a listener that cannot be set up ends the process (fail-fast).
boost::asio::awaitable<void> serve_helper_api();

}  // namespace varnu
