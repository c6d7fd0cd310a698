#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/helper_api/http/connection.hpp"
#include "service/hub/helper_api/http/connection_dealer.hpp"
#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/routing/route_table.hpp"
#include "support/e2e/raw_http2.hpp"
#include "support/bounded_reads.hpp"
#include "support/eventually.hpp"

namespace varnu {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::eventually;

const std::string kDigest(64, 'a');

// Two I/O contexts, each run by a thread of its own, like the runtime's, and a dealer whose connections'
// bytes arrive on the CPU the test says: CPU 1 unless told otherwise. Two more seats on context 0 make it
// the busier, so that a connection dealt there moves to context 1.
class ConnectionMove : public ::testing::Test {
 protected:
  ConnectionMove() {
    for (asio::io_context& context : contexts_) {
      work_.emplace_back(asio::make_work_guard(context));
      threads_.emplace_back([&context] { context.run(); });
    }
  }

  ~ConnectionMove() override {
    work_.clear();
    for (asio::io_context& context : contexts_) context.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // Accepts one connection on context 0 and serves it there, through the dealer. Returns the client's end.
  tcp::socket connect_served_connection() {
    tcp::acceptor acceptor(contexts_[0], tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(client_context_);
    client.connect(acceptor.local_endpoint());
    tcp::socket served(contexts_[0]);
    acceptor.accept(served);
    asio::co_spawn(contexts_[0], serve_connection(std::move(served), dealer_->seat(0), routes_, registry_),
                   [](std::exception_ptr) {});
    return client;
  }

  bool read_until_seen(tcp::socket& socket, std::string& received, const std::string& text) {
    return testing::read_until_seen(client_context_, socket, received, text);
  }

  std::atomic<unsigned> receiving_cpu_{1};
  std::array<asio::io_context, 2> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::io_context client_context_;
  std::shared_ptr<ConnectionDealer> dealer_ = std::make_shared<ConnectionDealer>(
      std::vector<asio::any_io_executor>{contexts_[0].get_executor(), contexts_[1].get_executor()},
      [this](tcp::socket&) { return std::optional<unsigned>(receiving_cpu_.load()); });
  std::array<ConnectionDealer::Seat, 2> others_on_context_0_{dealer_->seat(0), dealer_->seat(0)};
  std::shared_ptr<const RouteTable> routes_ = std::make_shared<const RouteTable>(kDigest, RouteOperations{}, 1);
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>(16);
};

TEST_F(ConnectionMove, Http1KeepAliveConnectionGoesOnAnsweringOnItsNewThread) {
  tcp::socket client = connect_served_connection();
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // The first request is read before the move and answered after it.
  asio::write(client, asio::buffer(request));
  std::string received;
  ASSERT_TRUE(read_until_seen(client, received, kDigest));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_EQ(dealer_->connections(0), 2u);
  EXPECT_EQ(dealer_->connections(1), 1u);

  received.clear();
  asio::write(client, asio::buffer(request));
  ASSERT_TRUE(read_until_seen(client, received, kDigest));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;

  client.close();
  EXPECT_TRUE(eventually([&] { return dealer_->connections(1) == 0; })) << "the seat leaves with the connection";
  EXPECT_TRUE(eventually([&] { return registry_->open_connections() == 0; }));
}

TEST_F(ConnectionMove, Http1ConnectionFollowsItsClientToAnotherCpuBetweenPipelinedRequests) {
  receiving_cpu_ = 0;
  tcp::socket client = connect_served_connection();
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string received;
  asio::write(client, asio::buffer(request));
  ASSERT_TRUE(read_until_seen(client, received, kDigest));
  EXPECT_EQ(dealer_->connections(0), 3u) << "its bytes arrive on its own thread's CPU";

  // The client now sends from CPU 1, many requests in one write: the move comes between two of them, with
  // the rest already read, and every one is answered.
  receiving_cpu_ = 1;
  constexpr int kRequests = 80;
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i) pipelined += request;
  asio::write(client, asio::buffer(pipelined));
  int replies = 0;
  for (received.clear(); replies < kRequests; ++replies) {
    if (!read_until_seen(client, received, kDigest)) break;
    received.erase(0, received.find(kDigest) + kDigest.size());
  }
  EXPECT_EQ(replies, kRequests);
  EXPECT_EQ(dealer_->connections(0), 2u);
  EXPECT_EQ(dealer_->connections(1), 1u);
}

TEST_F(ConnectionMove, Http2ConnectionKeepsTheFramesReadWithItsPreface) {
  tcp::socket client = connect_served_connection();
  // All in one write: the bytes after the preface are read with it, before the move.
  const std::string opening = std::string(testing::h2::kPreface) + testing::h2::settings_frame() +
                              testing::h2::frame(testing::h2::kHeaders,
                                                 testing::h2::kEndStream | testing::h2::kEndHeaders, 1,
                                                 testing::h2::request_header_block("GET", "/ping"));
  asio::write(client, asio::buffer(opening));
  std::string received;
  ASSERT_TRUE(read_until_seen(client, received, kDigest));
  EXPECT_EQ(dealer_->connections(1), 1u);
  EXPECT_EQ(registry_->open_connections(), 1u) << "registered once, on its new thread";
}

}  // namespace
}  // namespace varnu
