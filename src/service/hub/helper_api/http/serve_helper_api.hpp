#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

namespace varnu {

// Builds the route table, binds 127.0.0.1:48732 and accepts on the awaiting coroutine's executor, whose
// context must be run by one thread. Each accepted connection is served on the one of connection_executors
// (at least one) that a ConnectionDealer chooses, by the CPU that received it where the platform tells that;
// each executor must run its work one handler at a time (an io_context run by one thread, or a strand), as
// the connection has no strand of its own. Completes only when the local address of an accepted connection
// cannot be read; a listener that cannot be set up ends the process (fail-fast).
boost::asio::awaitable<void> serve_helper_api(std::vector<boost::asio::any_io_executor> connection_executors);

}  // namespace varnu
