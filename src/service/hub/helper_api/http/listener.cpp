/*
 * Opens the loopback listener and runs the accept loop of the helper API. The socket comes from
 * the platform layer and is bound and put to listening by hand; any setup failure ends the
 * process. Each accepted connection gets an executor chosen by a ConnectionDealer and is served
 * there by serve_connection, with one route table and one connection registry shared by all
 * connections. Accept errors never end the loop: the loop retries at once or after a pause. Only
 * an unreadable local address ends the coroutine.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

#include "service/hub/helper_api/http/connection.hpp"
#include "service/hub/helper_api/http/connection_dealer.hpp"
#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/http/http_limits.hpp"
#include "service/hub/helper_api/http/serve_helper_api.hpp"
#include "service/hub/helper_api/routing/route_table.hpp"
#include "service/hub/launch_control/allowed_digest.hpp"
#include "service/hub/launch_control/start_operation.hpp"
#include "service/hub/platform/fatal.hpp"
#include "service/hub/platform/sockets.hpp"
#include "service/hub/platform/system_error.hpp"
#include "service/hub/program_supervision/logs.hpp"
#include "service/hub/program_supervision/program_slot.hpp"

namespace varnu {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* HELPER_API_ADDRESS = "127.0.0.1";
constexpr unsigned short HELPER_API_PORT = 48732;
constexpr int kListenBacklog = 128;
constexpr std::chrono::seconds kAcceptPause{1};
constexpr std::size_t kConnectionsBetweenTurns = 16;

// fail_fast does not return, which is why every check below can simply continue on success.
[[noreturn]] void fail_listener_setup(std::int32_t code) {
  platform::fail_fast(std::string("error binding to ") + HELPER_API_ADDRESS + ":" + std::to_string(HELPER_API_PORT) +
                      ": error creating server listener: " + platform::system_error_text(code));
}

void check(const boost::system::error_code& error) {
  if (error) fail_listener_setup(error.value());
}

// Open, bind and listen by hand: the acceptor's endpoint constructor would set SO_REUSEADDR.
tcp::acceptor open_listener(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  Result<platform::NativeSocket, std::int32_t> socket = platform::create_listener_socket();
  if (!socket) fail_listener_setup(socket.error());
  boost::system::error_code error;
  acceptor.assign(tcp::v4(), socket.value(), error);
  check(error);
  acceptor.bind(tcp::endpoint(asio::ip::make_address_v4(HELPER_API_ADDRESS), HELPER_API_PORT), error);
  check(error);
  acceptor.listen(kListenBacklog, error);
  check(error);
  acceptor.non_blocking(true, error);
  check(error);
  // The endpoint itself is discarded: the call is made only so that an unreadable bound address
  // fails setup.
  acceptor.local_endpoint(error);
  check(error);
  return acceptor;
}

// These mean the client went away around the accept, not that the listener is in trouble, so the
// loop tries again at once.
bool peer_gave_up(const boost::system::error_code& error) {
  return error == asio::error::connection_refused || error == asio::error::connection_reset ||
         error == asio::error::connection_aborted;
}

}  // namespace

asio::awaitable<void> serve_helper_api(std::vector<asio::any_io_executor> connection_executors) {
  auto routes = std::make_shared<const RouteTable>(
      AllowedDigest, RouteOperations{&start_program, &stop_program, &read_logs}, http_limits::kStartThreads);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor = open_listener(executor);
  auto registry = std::make_shared<ConnectionRegistry>(platform::connection_capacity());

  auto dealer = std::make_shared<ConnectionDealer>(std::move(connection_executors));
  // Captures dealer by reference, which stays valid because dealer lives in this coroutine's frame
  // for as long as the loop runs.
  const platform::ChooseExecutor choose = [&dealer](std::optional<unsigned> receiving_cpu) {
    return dealer->choose(receiving_cpu);
  };

  // taken starts at 1, so with kConnectionsBetweenTurns at 16 the loop yields before the accepts
  // on passes 16, 32, 48 and so on.
  for (std::size_t taken = 1;; ++taken) {
    // A connection waiting is taken at once, without a trip through the context: every so often the listener
    // lets the context run its other work, so that a flood of connections does not hold back the ones its
    // thread serves.
    if (taken % kConnectionsBetweenTurns == 0) co_await asio::post(executor, asio::use_awaitable);
    platform::AcceptedConnection accepted =
        co_await platform::accept_connection(acceptor, dealer->executors(), choose);
    if (accepted.error) {
      // Any other error waits kAcceptPause (one second) before the next try, so a failure that
      // persists does not keep the thread spinning; as_tuple stops a cancelled wait from throwing.
      if (!peer_gave_up(accepted.error)) {
        asio::steady_timer pause(executor, kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    tcp::socket& socket = accepted.socket;
    boost::system::error_code ignored;
    // A failure to disable Nagle is ignored: the connection still works without it.
    socket.set_option(tcp::no_delay(true), ignored);
    boost::system::error_code address_error;
    socket.local_endpoint(address_error);
    if (address_error) {
      // The one way out of serving: the accepted connection's local address cannot be read.
      socket.close(ignored);
      co_return;
    }
    // The completion handler discards any exception, so a connection that fails never reaches the
    // listener or stops the loop.
    asio::co_spawn(dealer->executors()[accepted.executor_index],
                   serve_connection(std::move(socket), dealer->seat(accepted.executor_index), routes, registry),
                   [](std::exception_ptr) {});
  }
}

}  // namespace varnu
