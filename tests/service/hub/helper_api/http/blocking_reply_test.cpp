#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service/hub/helper_api/http/connection.hpp"
#include "service/hub/helper_api/http/connection_dealer.hpp"
#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/routing/route_table.hpp"
#include "support/bounded_reads.hpp"
#include "support/eventually.hpp"

namespace varnu {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::eventually;

const std::string kDigest(64, 'a');
const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kStopText = "stopped on its own thread";

// Opened by the test, waited for by another thread.
class Gate {
 public:
  void open() {
    open_ = true;
    open_.notify_all();
  }
  void wait() const { open_.wait(false); }
  // Only once nobody waits any more.
  void close() { open_ = false; }

 private:
  std::atomic<bool> open_{false};
};

// Connections served on one I/O context run by one thread, as each of the runtime's, with a stop route that
// blocks until the test lets it end. While it blocks, the test can hold the I/O thread too: a reply that
// arrives then has left from the handler's own thread.
class BlockingReply : public ::testing::Test {
 protected:
  BlockingReply() : thread_([this] { context_.run(); }) {}

  ~BlockingReply() override {
    stop_may_end_.open();
    io_thread_may_go_on_.open();
    work_.reset();
    context_.stop();
    thread_.join();
  }

  tcp::socket connect_served_connection() {
    tcp::acceptor acceptor(context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(client_context_);
    client.connect(acceptor.local_endpoint());
    tcp::socket served(context_);
    acceptor.accept(served);
    asio::co_spawn(context_, serve_connection(std::move(served), dealer_->seat(0), routes_, registry_),
                   [](std::exception_ptr) {});
    return client;
  }

  // Sends the request, waits until its stop handler runs, then holds the I/O thread and lets the handler end.
  void send_stop_and_hold_the_io_thread(tcp::socket& client, const std::string& request) {
    asio::write(client, asio::buffer(request));
    ASSERT_TRUE(eventually([&] { return stop_entered_.load(); }));
    std::atomic<bool> held{false};
    asio::post(context_, [&] {
      held = true;
      io_thread_may_go_on_.wait();
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    stop_may_end_.open();
  }

  bool read_until_seen(tcp::socket& socket, std::string& received, const std::string& text) {
    return testing::read_until_seen(client_context_, socket, received, text);
  }
  bool read_until_closed(tcp::socket& socket, std::string& received) {
    return testing::read_until_closed(client_context_, socket, received);
  }

  RouteOperations blocking_stop() {
    RouteOperations operations;
    operations.stop = [this] {
      stop_entered_ = true;
      stop_may_end_.wait();
      return std::string(kStopText);
    };
    return operations;
  }

  std::atomic<bool> stop_entered_{false};
  Gate stop_may_end_;
  Gate io_thread_may_go_on_;
  asio::io_context context_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  std::thread thread_;
  asio::io_context client_context_;
  std::shared_ptr<ConnectionDealer> dealer_ = std::make_shared<ConnectionDealer>(
      std::vector<asio::any_io_executor>{context_.get_executor()},
      [](tcp::socket&) { return std::optional<unsigned>(); });
  std::shared_ptr<const RouteTable> routes_ = std::make_shared<const RouteTable>(kDigest, blocking_stop(), 1);
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>(16);
};

TEST_F(BlockingReply, LeavesFromTheHandlersThreadWhileTheConnectionsThreadIsBusy) {
  tcp::socket client = connect_served_connection();
  send_stop_and_hold_the_io_thread(client, "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  std::string received;
  ASSERT_TRUE(read_until_seen(client, received, std::string(kStopText)));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_NE(received.find("\r\nContent-Length: " + std::to_string(kStopText.size()) + "\r\n"), std::string::npos);

  // Once its thread goes on, the connection serves the next request, without sending the reply again.
  io_thread_may_go_on_.open();
  asio::write(client, asio::buffer(kPing));
  ASSERT_TRUE(read_until_seen(client, received, kDigest));
  const std::size_t ping_reply = received.find("HTTP/1.1 200 OK", 1);
  EXPECT_EQ(received.find(kStopText), received.rfind(kStopText)) << received;
  ASSERT_NE(ping_reply, std::string::npos);
  EXPECT_TRUE(received.ends_with(kDigest)) << received;
  EXPECT_EQ(received.find("HTTP/1.1 200 OK", ping_reply + 1), std::string::npos) << received;
}

// The framing of a reply sent from the handler's thread follows the request as the connection's own would.
TEST_F(BlockingReply, IsFramedForItsRequest) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::optional<std::string> connection_header;
    bool stays_open;
  };
  const Case cases[] = {
      {"HTTP/1.1 keep-alive", "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", std::nullopt,
       true},
      {"HTTP/1.1 closing", "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "close", false},
      {"HTTP/1.0", "POST /stop HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.0 200 OK", std::nullopt, false},
      {"HTTP/1.0 keep-alive", "POST /stop HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK", "keep-alive", true},
      // The client holds its body back until a 100 Continue that the route never asks for: the connection
      // cannot go on after the reply.
      {"unread body awaiting 100 Continue",
       "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK", "close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_entered_ = false;
    stop_may_end_.close();
    io_thread_may_go_on_.close();

    tcp::socket client = connect_served_connection();
    send_stop_and_hold_the_io_thread(client, c.request);
    std::string received;
    ASSERT_TRUE(read_until_seen(client, received, std::string(kStopText)));
    EXPECT_TRUE(received.starts_with(c.status_line + "\r\n")) << received;
    const std::size_t connection = received.find("\r\nConnection: ");
    if (c.connection_header) {
      EXPECT_NE(received.find("\r\nConnection: " + *c.connection_header + "\r\n"), std::string::npos) << received;
    } else {
      EXPECT_EQ(connection, std::string::npos) << received;
    }
    io_thread_may_go_on_.open();

    if (c.stays_open) {
      asio::write(client, asio::buffer(kPing));
      EXPECT_TRUE(read_until_seen(client, received, kDigest)) << received;
    } else {
      EXPECT_TRUE(read_until_closed(client, received)) << received;
      EXPECT_TRUE(received.ends_with(kStopText)) << "sent once: " << received;
    }
  }
}

}  // namespace
}  // namespace varnu
